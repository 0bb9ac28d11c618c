// The agent's tray as a desktop panel sees it: the real agent on an X server of its own with a
// private session bus, a tray host's watcher on that bus, and a SoftHSM token whose certificate
// ends soon. The item registers, its tooltip carries the poll's expiry warning, a left click
// shows the main window, the menu opens an about window, and "Гарах" ends the agent with 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <QCoreApplication>
#include <QDBusObjectPath>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/child_process.hpp"
#include "rigs/dbus/fake_status_notifier_watcher.hpp"
#include "rigs/dbus/private_bus.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "rigs/xvfb/xvfb.hpp"
#include "ui/tray_rig.hpp"

namespace tavro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kAgent = TAVRO_SIGN_PATH;
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");

int qtArgc = 1;
char qtArg0[] = "tray_process_test";
char* qtArgv[] = {qtArg0, nullptr};

TEST(TrayProcess, TheTrayOfTheRunningAgentServesItsMenu) {
    rig::SoftHsmRig& hsm = rig::sharedRig();
    rig::TokenRecipe token = rig::Token("T562-Tray", {rig::Cert(1)});
    token.certs[0].validDays = 12;
    hsm.AddToken(token);

    TempFolder tmp;
    const fs::path root = tmp.path();
    for (const char* d : {"home", "tmp", "run", "cache", "config", "state", "work", "lbp"}) {
        fs::create_directories(root / d);
    }
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directory_symlink(hsm.LibDir(), root / "lbp" / "linux");
    WriteFile(root / "config.yml", "port: 0\n");

    rig::Xvfb xvfb;
    rig::PrivateBus bus;
    rig::FakeStatusNotifierWatcher watcher(bus.Address());

    ChildLaunch launch;
    launch.argv = {kAgent,  "-c",   (root / "config.yml").string(), "-ll",
                   "debug", "-lbp", (root / "lbp").string()};
    launch.env = {{"HOME", (root / "home").string()},
                  {"TMPDIR", (root / "tmp").string()},
                  {"XDG_RUNTIME_DIR", (root / "run").string()},
                  {"XDG_CACHE_HOME", (root / "cache").string()},
                  {"XDG_CONFIG_HOME", (root / "config").string()},
                  {"XDG_STATE_HOME", (root / "state").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                  {"DISPLAY", xvfb.Display()},
                  {"QT_QPA_PLATFORM", "xcb"},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"XDG_CURRENT_DESKTOP", std::nullopt},
                  {"QT_QPA_PLATFORMTHEME", std::nullopt},
                  {"NO_AT_BRIDGE", "1"},
                  {"PCSCLITE_CSOCK_NAME", (root / "no-pcscd").string()}};
    for (const std::string& e : hsm.Environment()) {
        const auto eq = e.find('=');
        launch.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
    }
    launch.cwd = root / "work";
    Child agent(launch);
    ASSERT_TRUE(agent.WaitForOutput(" started", 60s)) << agent.out();
    ASSERT_TRUE(agent.WaitForCount("window opened\t{\"title\": \"Тоон гарын үсэг\"}", 1, 20s))
        << agent.out();

    QCoreApplication qapp(qtArgc, qtArgv);
    SniHost host(bus.Address());
    ASSERT_TRUE(PumpUntil([&] { return !watcher.Items().empty(); }, 20s)) << agent.out();
    const QString service = QString::fromStdString(watcher.Items()[0].service);
    const QString path = QString::fromStdString(watcher.Items()[0].path);

    // The poll's expiry warning reaches the tooltip.
    std::optional<QString> tip;
    EXPECT_TRUE(PumpUntil(
        [&] {
            tip = host.ToolTipTitle(service, path);
            return tip && tip->contains(QStringLiteral("хоногийн дараа дуусна"));
        },
        20s))
        << (tip ? tip->toStdString() : std::string("no tooltip"));
    if (tip) {
        EXPECT_THAT(tip->toStdString(), StartsWith("Тоон гарын үсэг\n"));
    }

    // A left click shows the main window: it is open, so it is raised.
    ASSERT_TRUE(host.Activate(service, path, 5, 5));
    EXPECT_TRUE(agent.WaitForCount("main window raised", 1, 10s)) << agent.out();

    const auto menuPath = host.Property(service, path, kItemInterface, "Menu");
    ASSERT_TRUE(menuPath.has_value());
    const QString menu = menuPath->value<QDBusObjectPath>().path();
    int about = 0;
    int quit = 0;
    for (const MenuEntry& e : host.Menu(service, menu)) {
        if (e.label == QStringLiteral("Тухай")) about = e.id;
        if (e.label == QStringLiteral("Гарах")) quit = e.id;
    }
    ASSERT_NE(about, 0);
    ASSERT_NE(quit, 0);

    ASSERT_TRUE(host.MenuClicked(service, menu, about));
    EXPECT_TRUE(agent.WaitForCount("window opened\t{\"title\": \"Тухай\"}", 1, 10s)) << agent.out();

    ASSERT_TRUE(host.MenuClicked(service, menu, quit));
    const ChildResult r = agent.Finish(15s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("shutting down"));
}

}  // namespace
}  // namespace tavro::test
