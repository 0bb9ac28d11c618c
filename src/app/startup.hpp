#pragma once
// The agent's entry: start-up in its fixed order, the interface task, and the orderly end.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded.hpp"
#include "service/desktop.hpp"
#include "service/pk_service.hpp"
#include "service/shutdown.hpp"

namespace tavro::app {

// Title of the main window and first line of the tray tooltip.
inline constexpr std::string_view kAppTitle = "Тоон гарын үсэг";

// The desktop as the interface task drives it: the window manager and the tray.
class DesktopRuntime {
  public:
    virtual ~DesktopRuntime() = default;
    // The window manager the service opens its windows through (the service's App).
    virtual std::shared_ptr<Desktop> App() = 0;
    // Opens the main window, or raises the open one; may be called from any thread.
    virtual void ShowMainWindow() = 0;
    // Starts the tray with its open, about and quit actions.
    virtual void StartTray(std::function<void()> open, std::function<void()> about,
                           std::function<void()> quit) = 0;
    // Serves the desktop on the calling (main) thread until the context ends; a toolkit that
    // needs the main thread for its event loop runs it here.
    virtual void Run(const ShutdownContext& context) { context.Wait(); }
    // Stops the tray, waiting at most 1 s for it to end.
    virtual void StopTray() = 0;
    // Blocks until every window and window job has ended, or until the deadline; returns the
    // names of those still open then (empty when all have ended).
    virtual std::vector<std::string> Wait(std::chrono::steady_clock::time_point deadline) = 0;
    // False when the toolkit found no display to open windows on (and fell back to none).
    virtual bool HasDisplay() const { return true; }
};

// Builds the desktop over the shutdown context (its windows close when the context ends) and
// the context's cancel function (its quit actions). Null when no desktop can run.
using DesktopFactory = std::function<std::unique_ptr<DesktopRuntime>(
    ShutdownContext context, std::function<void()> shutdown, PkService& service)>;

struct RunOptions {
    // The vendor modules that travel inside the executable.
    std::span<const platform::EmbeddedFile> modules;
    // None: the agent runs without a desktop and its interface task only waits for the end.
    DesktopFactory desktop;
};

// The tray tooltip for an expiry warning text: the title, and the text on a line of its own
// when there is one.
std::string trayTooltip(std::string_view expiryText);

// The module folder that -lbp names: the path joined with "linux", cleaned.
std::string fallbackModuleDir(std::string_view libsPath);

// Ends the agent whose display has gone (the X server or the Wayland compositor ended, or its
// connection broke): one error line "display lost" with the detail to the log, the activation
// socket removed, and exit status 1 at once. The lock goes with the process, so the next start
// runs normally. May be called from any thread.
[[noreturn]] void EndForLostDisplay(std::string_view detail);

// Runs the agent. Returns the exit status of a start that ends early (a second instance: 0;
// platform information or server failure: 1); configuration and command-line failures end the
// process from inside. After a complete start it does not return: the orderly end exits the
// process with status 0 while the service's threads still run.
int Run(int argc, char** argv, const RunOptions& options);

}  // namespace tavro::app
