#pragma once
// The desktop as the service sees it (its App): PIN prompts, the about window and the tray
// tooltip, over the window manager.

#include <functional>
#include <string>

#include "service/desktop.hpp"

namespace tavro {
class PkService;
}

namespace tavro::ui {

class Application;

class ServiceDesktop final : public Desktop {
  public:
    // `tooltip` receives the tray tooltip texts; may be empty.
    ServiceDesktop(Application& app, PkService& service,
                   std::function<void(const std::string&)> tooltip);

    std::string PromptPin(const PinContext& context, std::stop_token cancel) override;
    void ShowAbout() override;
    void SetTooltip(const std::string& text) override;

  private:
    Application& app_;
    PkService& service_;
    std::function<void(const std::string&)> tooltip_;
};

}  // namespace tavro::ui
