/*
 * Adapts the service's Desktop interface to the windows. PIN prompts and the about window go to
 * the openers with the Application, and tooltip texts go to the callback.
 */
#include "ui/service_desktop.hpp"

#include <utility>

#include "ui/openers.hpp"

namespace tavro::ui {

ServiceDesktop::ServiceDesktop(Application& app, PkService& service,
                               std::function<void(const std::string&)> tooltip)
    : app_(app), service_(service), tooltip_(std::move(tooltip)) {}

std::string ServiceDesktop::PromptPin(const PinContext& context, std::stop_token cancel) {
    return promptPin(app_, context, std::move(cancel));
}

void ServiceDesktop::ShowAbout() {
    openAboutWindow(app_, service_);
}

void ServiceDesktop::SetTooltip(const std::string& text) {
    // An empty callback drops the text.
    if (tooltip_) tooltip_(text);
}

}  // namespace tavro::ui
