#include "app/startup.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/server.hpp"
#include "app/request_gate.hpp"
#include "app/self_restart.hpp"
#include "config/config.hpp"
#include "config/flags.hpp"
#include "log/log.hpp"
#include "net/outside_sockets.hpp"
#include "platform/activation.hpp"
#include "platform/extract.hpp"
#include "platform/folders.hpp"
#include "platform/platform_info.hpp"
#include "platform/single_instance.hpp"
#include "service/device_list.hpp"
#include "service/device_poll.hpp"
#include "service/pk_service.hpp"
#include "service/server_link.hpp"
#include "service/shutdown.hpp"
#include "util/driver_calls.hpp"
#include "util/version.hpp"

namespace tavro::app {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kName = platform::kInstanceName;
constexpr auto kUpdateInterval = std::chrono::hours(12);
// From the end of the shutdown context to the exit, whatever is still running: a driver call
// that never returns must not keep the agent, its lock and its socket for good.
constexpr auto kShutdownBound = 4s;
// How long a restart on a new display waits for the local API's calls in flight. A call that
// outlasts it is stuck in a driver and could never finish here; the new image loads the modules
// afresh.
constexpr auto kRestartDrain = 10s;
// How long a restart waits, after the local API's calls, for the driver calls of every other
// thread (the device poll, the server link's signing, a window's PIN change). Any one of them
// takes well under a second; one that outlasts this may be asleep in the kernel.
constexpr auto kDriverDrain = 2s;
// How long closing the API's listener may take (the accept thread closes it).
constexpr auto kListenerClose = 1s;

// The service error while the local API cannot listen on its port.
std::string apiDownText(std::int64_t port) {
    return fmt::format(
        "Гарын үсгийн сервис асахгүй байна: {} порт өөр программд эзлэгдсэн байж магадгүй. "
        "Компьютераа дахин асаагаад оролдоно уу.",
        port);
}

// The activation socket's path while this process listens there.
std::atomic<const std::string*> activationPath{nullptr};

// Removes the activation socket's file while this process listens there.
void removeActivationSocket() {
    if (const std::string* path = activationPath.load()) ::unlink(path->c_str());
}

// Everything the interface task needs; it lives until the process exits.
struct Interface {
    ShutdownContext context;  // the child: desktop quit actions end it, and so does SIGINT
    PkService* service = nullptr;
    std::unique_ptr<DesktopRuntime> desktop;
    std::vector<std::string> argv;  // the process's own, for a restart
    api::Server* server = nullptr;
    std::optional<std::uint16_t> port;  // of the local API, while it listens
    RequestGate requests;
    std::mutex apiMu;     // the listener's close and reopening: restart and shutdown
    bool ending = false;  // under apiMu: the shutdown has closed the listener for good
    // The way out of this image, a restart's or the shutdown's: whichever takes it first goes,
    // the other never does. Guards the lock and the activation listener from then on.
    std::mutex exitMu;
    std::optional<platform::InstanceLock> lock;
    std::optional<platform::ActivationListener> activation;
    std::atomic<bool> handingOver{false};
    std::jthread handOver;  // the hand-over to a new display, one at a time

    void showMain() const {
        if (desktop) desktop->ShowMainWindow();
    }

    // The activation socket, whose connections show the main window or bring a display.
    void listenActivation() {
        auto listening = platform::ListenActivate(kName, [this](const platform::DisplayEnv& d) {
            log::Info("activate");
            activate(d);
        });
        if (!listening) {
            log::Error("activate socket failed", {{"error", listening.error()}});
            return;
        }
        activation.emplace(std::move(*listening));
        static const std::string socketPath = activation->Path();
        activationPath.store(&socketPath);
    }

    // Stops the activation socket's loop, removes its file and closes it: a start from now on
    // finds no instance here.
    void closeActivation() {
        if (!activation) return;
        activation->Stop();
        removeActivationSocket();
        activationPath.store(nullptr);
        activation.reset();
    }

    // An agent that found no display moves to the one a later start brings: the toolkit fixes
    // its platform once per process, so the process starts itself again with that start's
    // display variables.
    bool movesTo(const platform::DisplayEnv& display) const {
        if (!desktop || desktop->HasDisplay()) return false;
        const bool names = std::ranges::any_of(display, [](const auto& e) {
            return (e.first == "DISPLAY" || e.first == "WAYLAND_DISPLAY") && !e.second.empty();
        });
        return names && display != platform::CurrentDisplayEnv();
    }

    // On the activation loop's thread. The hand-over runs on a thread of its own: it may stop
    // that loop. Activations that come meanwhile find it under way.
    void activate(const platform::DisplayEnv& display) {
        if (!movesTo(display)) return showMain();
        if (handingOver.exchange(true)) return;
        try {
            handOver = std::jthread([this, display] {
                moveTo(display);
                handingOver = false;
            });
        } catch (const std::system_error& e) {
            handingOver = false;
            log::Error("restart failed", {{"error", e.what()}});
        }
    }

    void moveTo(const platform::DisplayEnv& display) {
        const auto value = [&](std::string_view name) {
            const auto it = std::ranges::find(display, name, [](const auto& e) { return e.first; });
            return it == display.end() ? std::string() : it->second;
        };
        log::Info("display came, restarting on it",
                  {{"DISPLAY", value("DISPLAY")}, {"WAYLAND_DISPLAY", value("WAYLAND_DISPLAY")}});
        // Whatever way this ends short of the new image, the agent serves again.
        struct Resume {
            Interface& ui;
            ~Resume() { ui.resumeApi(); }
        } const resume{*this};
        // Pages are refused until the new image listens, and no connection is accepted while
        // the descriptors are marked close-on-exec: one accepted then would pass into the new
        // image, where nothing serves it.
        closeApi(false);
        const auto cut = requests.Close(kRestartDrain);
        // An exec waits for every thread, and one asleep in a driver never ends: the drivers'
        // calls are held back from here on, and those still in flight decide the way. Behind a
        // request cut short the way is decided already.
        const auto inDriver = util::CloseDriverCalls(cut.empty() ? kDriverDrain : 0ms);
        const auto env = RestartEnvironment(CurrentEnvironment(), display, port);
        const std::lock_guard out(exitMu);
        if (context.Done()) return;  // the agent is ending
        if (cut.empty() && inDriver.empty()) {
            log::Info("restart in place");
            const std::string failed = ExecSelf(argv, env);
            log::Error("restart failed", {{"error", failed}});
            return;
        }
        const std::string drivers = fmt::format("{}", fmt::join(inDriver, ", "));
        if (cut.empty()) {
            log::Warning("restart cuts calls in flight short", {{"driver calls", drivers}});
        } else {
            log::Warning(
                "restart cuts calls in flight short",
                {{"calls", fmt::format("{}", fmt::join(cut, ", "))}, {"driver calls", drivers}});
        }
        restartAsNewProcess(env);
    }

    // Behind calls that did not end, an exec would wait for their threads, and one asleep in the
    // kernel (a USB driver's ioctl) never ends. So this image gives up what the next one needs,
    // as the shutdown does, starts it as a process of its own and leaves; the stuck threads go
    // when their driver lets them. Returns only when the new process could not start, with this
    // image back in its place. Under exitMu.
    void restartAsNewProcess(const std::vector<std::string>& env) {
        closeActivation();
        lock.reset();
        const auto spawned = SpawnSelf(argv, env);
        if (spawned) {
            log::Info("restart as a new process", {{"pid", *spawned}});
            leaveToTheOtherAgent();
        }
        log::Error("restart failed", {{"error", spawned.error()}});
        lock = platform::AcquireSingleInstance(kName);
        if (!lock->MayRun()) {
            // Another start became the agent in the moment the lock was free.
            log::Warning("another instance took over, ending");
            leaveToTheOtherAgent();
        }
        listenActivation();
    }

    // The end of this image once another agent has the lock.
    [[noreturn]] void leaveToTheOtherAgent() {
        endConnections();
        std::fflush(nullptr);
        std::_Exit(0);
    }

    // Every connection this image keeps ends now, the pages' and the outside's (the server link,
    // kept HTTPS connections): a thread left behind in a driver keeps the process and its
    // descriptors, and the peers would wait on connections that nobody serves.
    void endConnections() const {
        if (server) server->ShutdownConnections();
        net::EndOutsideConnections();
    }

    // Closes the local API's listener; for good at the shutdown.
    void closeApi(bool forGood) {
        const std::lock_guard guard(apiMu);
        if (forGood) ending = true;
        if (server) server->CloseListener(kListenerClose);
    }

    // After a restart that did not happen: the listener on its port again, the held calls in,
    // the main window.
    void resumeApi() {
        {
            const std::lock_guard guard(apiMu);
            if (server && port && !ending) {
                if (auto listened = server->Listen(*port); !listened) {
                    log::Error("api listen failed", {{"error", listened.error()}});
                    service->SetServiceError(apiDownText(*port));
                    port.reset();
                }
            }
        }
        util::OpenDriverCalls();
        requests.Open();
        showMain();
    }
};

// The way out: the API's listener, the activation socket's file and the lock go first, so that a
// new start works at once even while threads left behind keep this process from ending at once
// (a thread in an uninterruptible sleep, as in a USB ioctl, keeps every descriptor open); then
// every connection ends, for the same reason. Then the exit, which runs no destructor: the poll,
// the update check, the server link and any work left behind end with the process. The log writes
// each line as it comes, so there is nothing left to flush but the standard streams.
[[noreturn]] void leave(Interface& ui) {
    ui.exitMu.lock();  // for good: a restart under way goes first, or never
    ui.closeApi(true);
    removeActivationSocket();
    ui.lock.reset();
    ui.endConnections();
    std::fflush(nullptr);
    std::_Exit(0);
}

// Runs on the calling (main) thread, where a desktop toolkit wants its event loop.
[[noreturn]] void runInterface(Interface& ui, const std::string& notice) {
    ui.showMain();
    ui.listenActivation();

    if (ui.desktop) {
        PkService* svc = ui.service;
        ShutdownContext ctx = ui.context;
        ui.desktop->StartTray([&ui] { ui.showMain(); }, [svc] { svc->ShowAbout(); },
                              [ctx] { ctx.Cancel(); });
    }

    std::fputs(notice.c_str(), stdout);
    std::fflush(stdout);

    if (ui.desktop) {
        ui.desktop->Run(ui.context);
    } else {
        ui.context.Wait();
    }
    log::Info("shutting down");
    const auto deadline = std::chrono::steady_clock::now() + kShutdownBound;

    if (ui.desktop) ui.desktop->StopTray();
    ui.context.Cancel();
    if (ui.desktop) {
        if (const auto left = ui.desktop->Wait(deadline); !left.empty()) {
            log::Warning("shutdown leaves unfinished work behind",
                         {{"open", fmt::format("{}", fmt::join(left, ", "))}});
        }
    }
    leave(ui);
}

}  // namespace

void EndForLostDisplay(std::string_view detail) {
    log::Error("display lost", {{"error", detail}});
    removeActivationSocket();
    std::fflush(nullptr);
    // At once: the toolkit's own exit would run static destructors under the feet of the
    // service's threads.
    std::_Exit(1);
}

std::string trayTooltip(std::string_view expiryText) {
    std::string tip(kAppTitle);
    if (!expiryText.empty()) {
        tip += '\n';
        tip += expiryText;
    }
    return tip;
}

std::string fallbackModuleDir(std::string_view libsPath) {
    return (std::filesystem::path(libsPath) / "linux").lexically_normal().string();
}

int Run(int argc, char** argv, const RunOptions& options) {
    // A write to a pipe whose reader has gone (a closed terminal, a launcher that ended) must
    // fail with EPIPE, not end the agent. Before any thread exists, so that none can take it.
    ::signal(SIGPIPE, SIG_IGN);
    // Before any thread exists, so that every thread inherits the mask and only the watcher
    // takes the signal.
    if (auto blocked = BlockInterrupt(); !blocked) log::PrintStderr(blocked.error());

    // One instance per user, taken before the log and the modules are touched: a second start
    // asks the running one to show its window and ends.
    platform::InstanceLock lock = platform::AcquireSingleInstance(kName);
    if (!lock.MayRun()) {
        if (auto signalled = platform::SignalActivate(kName, platform::CurrentDisplayEnv());
            !signalled) {
            log::PrintStderr(fmt::format("tavro-sign is already running: {}", signalled.error()));
        }
        return 0;
    }

    // Command-line flags; a bad flag or -h prints its text and ends the process.
    config::FlagDefaults defaults;
    defaults.workDir = platform::GetWorkDir();
    auto parsed = config::ParseArgs(argc, argv, defaults);
    if (!parsed) config::ExitWith(parsed.error());
    const config::Flags& flags = *parsed;
    std::string logPath = flags.logPath;

    // The configuration file with its environment overrides; a failure ends the process.
    auto loaded = config::InitConfig(flags.confName, platform::GetResourceDir());
    if (!loaded) config::ExitWith(loaded.error());
    config::Configuration& cfg = *loaded;

    // The log goes to the user's log folder unless -lp names the file.
    if (!flags.flagSet("lp")) {
        if (std::string userPath = platform::userLogPath(kName); !userPath.empty()) {
            logPath = std::move(userPath);
        }
    }
    // A failure leaves the process without a log; the agent runs on.
    (void)log::InitLogger(flags.logLevel, logPath);

    // The embedded vendor modules are extracted into the user's folder unless -lbp is given;
    // with -lbp, or when the extraction fails, they load from the libs path's own folder.
    std::string moduleDir = fallbackModuleDir(flags.libsPath);
    if (!flags.flagSet("lbp")) {
        if (auto extracted = platform::Dir(kName, options.modules)) {
            moduleDir = std::move(*extracted);
        } else {
            log::PrintStderr(
                fmt::format("extracting the token modules failed, loading them from {}: {}",
                            moduleDir, extracted.error()));
        }
    }
    log::Info("token modules", {{"path", moduleDir}});

    // The system facts the service reports (and that choose the modules' file extension).
    auto gi = platform::ReadPlatformInfo();
    if (!gi) {
        log::PrintStderr(gi.error());
        return 1;
    }

    // The local API server; it starts listening once the service can answer.
    auto made = api::NewServer();
    if (!made) {
        log::PrintStderr(made.error());
        return 1;
    }
    std::unique_ptr<api::Server> server = std::move(*made);

    // The device list, which the poll fills and the API and the windows read, and the service.
    auto devices = std::make_shared<DeviceList>();
    std::shared_ptr<PkService> svc =
        New(std::move(*gi), cfg.ApiBase, cfg.DeviceID, cfg.CustomerID, devices, moduleDir);
    svc->SetLogPath(logPath);
    // The service lives until the process exits.
    PkService* service = svc.get();
    svc->SetOnExpiry([service](const std::string& text) {
        if (const auto& desktop = service->desktop()) desktop->SetTooltip(trayTooltip(text));
    });

    // Shutdown context: the first SIGINT ends the root; the desktop's quit ends the child.
    ShutdownContext root;
    InterruptWatcher watcher(root);
    Interface ui;
    ui.context = root.Child();
    ui.service = service;
    ui.argv.assign(argv, argv + argc);
    ui.server = server.get();
    if (options.desktop) {
        ShutdownContext child = ui.context;
        ui.desktop = options.desktop(
            child, [child] { child.Cancel(); }, *svc);
        if (ui.desktop) svc->SetDesktop(ui.desktop->App());
    }

    // Server-link mode. Both loops end with the shutdown context, so that no new signing
    // for the server starts while the agent is ending.
    if (cfg.Client.Type == 1) log::Info("server link mode", {{"url", cfg.ApiBase.Ws}});
    const std::unique_ptr<ServerLink> link = StartServerLink(*svc, cfg, ui.context.Token());
    // The service holds its own copies now.
    cfg.WipeSecrets();

    // The device poll runs on its own thread for the life of the process.
    std::jthread poll(
        [svc](std::stop_token stop) { svc->GetAllDeviceList(stop, kDevicePollPause); });

    // The update check, only when a feed is configured.
    std::jthread updates;
    if (!cfg.UpdateURL.empty()) {
        log::Info("update check", {{"url", cfg.UpdateURL}});
        updates = std::jthread([svc, url = cfg.UpdateURL](std::stop_token stop) {
            svc->CheckUpdates(stop, url, kUpdateInterval);
        });
    }

    // Requests of the local API go to the service. A port that cannot be bound leaves the agent
    // running, with a service error for the main window to show.
    // Each call in flight is named by its type and step, for a restart that has to cut it short.
    server->ResigerWs(ui.requests.Counted(
        [svc](RequestGate::Call& call, std::string_view message, util::Cancellation cancelled) {
            return svc->Handler(message, cancelled,
                                [&call](RequestType type, Step step) { call.Name(type, step); });
        }));
    bool listening = true;
    if (auto listened = server->Listen(cfg.Port); !listened) {
        listening = false;
        log::Error("api listen failed", {{"error", listened.error()}});
        svc->SetServiceError(apiDownText(cfg.Port));
    }

    // The start-up line on standard output, for whoever started the agent. It goes out once the
    // interface has its threads too, so the agent has started every thread it keeps by then.
    std::string notice;
    if (listening) {
        ui.port = server->Port();
        notice = fmt::format("tavro-sign {} started: local API on ws://127.0.0.1:{}/ws\n",
                             util::Version, server->Port());
    } else {
        const auto err = svc->serviceError();
        notice = fmt::format("tavro-sign {} started without its local API: {}\n", util::Version,
                             err ? *err : std::string());
    }

    // The main thread becomes the interface task, which ends the process.
    ui.lock.emplace(std::move(lock));
    runInterface(ui, notice);
}

}  // namespace tavro::app
