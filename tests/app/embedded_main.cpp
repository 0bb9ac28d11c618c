// The agent with a test module set embedded in place of the vendor modules, so that module
// extraction has something to copy, and with a scripted desktop when TAVRO_TEST_DESKTOP is set:
//   "slow": its windows take 1 s to close after the end begins;
//   "quit": its tray's quit item is chosen 200 ms after the tray starts.
// The scripted desktop logs each call, so that tests can read the interface task's steps from
// the agent's console lines.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/startup.hpp"
#include "log/log.hpp"
#include "platform/embedded.hpp"

namespace tavro::apptest {
std::span<const platform::EmbeddedFile> TestModules();

namespace {

using namespace std::chrono_literals;

class ScriptedDesktop : public app::DesktopRuntime {
  public:
    ScriptedDesktop(ShutdownContext context, bool quitSoon)
        : context_(std::move(context)), quitSoon_(quitSoon) {}

    // No window can be opened through the service.
    std::shared_ptr<Desktop> App() override { return nullptr; }

    void ShowMainWindow() override { log::Info("desktop: main window shown"); }

    void StartTray(std::function<void()>, std::function<void()>,
                   std::function<void()> quit) override {
        log::Info("desktop: tray started");
        if (quitSoon_) {
            quitter_ = std::jthread([quit = std::move(quit)] {
                std::this_thread::sleep_for(200ms);
                log::Info("desktop: quit chosen");
                quit();
            });
        }
    }

    void StopTray() override { log::Info("desktop: tray stopped"); }

    std::vector<std::string> Wait(std::chrono::steady_clock::time_point) override {
        context_.Wait();
        if (!quitSoon_) std::this_thread::sleep_for(1s);
        log::Info("desktop: windows closed");
        return {};
    }

  private:
    ShutdownContext context_;
    bool quitSoon_;
    std::jthread quitter_;
};

}  // namespace
}  // namespace tavro::apptest

int main(int argc, char** argv) {
    tavro::app::RunOptions options;
    options.modules = tavro::apptest::TestModules();
    const char* mode = std::getenv("TAVRO_TEST_DESKTOP");
    if (mode != nullptr && *mode != '\0') {
        const bool quitSoon = std::string_view(mode) == "quit";
        options.desktop = [quitSoon](tavro::ShutdownContext context, std::function<void()>,
                                     tavro::PkService&) {
            return std::make_unique<tavro::apptest::ScriptedDesktop>(std::move(context), quitSoon);
        };
    }
    return tavro::app::Run(argc, argv, options);
}
