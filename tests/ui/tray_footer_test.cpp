// The main window's footer beside the real tray on an X server and a private session bus, wired
// as the agent wires them: "Гарах" and the one-sentence hint while no icon is shown (a watcher
// that never reports a host, as a watcher service without a panel does), the tray sentence once
// a host shows the icon, and "Гарах" again when the host leaves or the watcher goes.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <memory>
#include <optional>

#include "rigs/dbus/fake_status_notifier_watcher.hpp"
#include "service/poll_fakes.hpp"
#include "service/shutdown.hpp"
#include "ui/application.hpp"
#include "ui/assets.hpp"
#include "ui/device_list.hpp"
#include "ui/main_window.hpp"
#include "ui/tray.hpp"
#include "ui/tray_rig.hpp"

namespace tavro::ui {
namespace {

using test::PumpUntil;

const QString kTitle = QStringLiteral("Тоон гарын үсэг");
const QString kHint = QStringLiteral("Цонхыг хаасан ч гарын үсгийн сервис ажилласаар байна.");
const QString kTrayHint = QStringLiteral(" Tray icon-оос дахин нээж, гарч болно.");

TEST(TrayFooterTest, QuitIsShownWheneverTheTrayIconIsNot) {
    test::DesktopRig desktop;
    ShutdownContext root;
    std::unique_ptr<Application> app = Application::NewApplication(root);
    Tray tray;
    app->HasTray = [&tray] { return tray.Shown(); };
    tray.OnShownChanged([&app] {
        if (auto main = app->MainWindow()) main->Invalidate();
    });
    auto watcher = std::make_optional<rig::FakeStatusNotifierWatcher>(
        desktop.BusAddress(), rig::FakeStatusNotifierWatcher::Options{.hostRegistered = false});
    tray.Start(
        windowIconPng(), [] {}, [] {}, [] {});

    std::shared_ptr<PkService> service = testing::MakeService();
    std::shared_ptr<DeviceListView> list = NewDeviceList();
    app->ShowMainWindow(kTitle.toStdString(), [&] { return NewMainWindow(*service, *app, *list); });
    ASSERT_TRUE(PumpUntil([&] {
        auto w = app->MainWindow();
        return w && w->Widget() && w->Widget()->isVisible();
    }));
    QWidget* main = app->MainWindow()->Widget();
    auto* hint = main->findChild<QLabel*>(QStringLiteral("hint"));
    auto* quit = main->findChild<QPushButton*>(QStringLiteral("quitButton"));
    ASSERT_TRUE(hint && quit);
    auto footerWithoutTray = [&] { return quit->isVisible() && hint->text() == kHint; };
    auto footerWithTray = [&] { return !quit->isVisible() && hint->text() == kHint + kTrayHint; };

    // The watcher owns its name but reports no host: no icon, so the window keeps "Гарах".
    ASSERT_TRUE(PumpUntil([&] { return watcher->HostQueries() > 0; }));
    ASSERT_TRUE(Available()) << "the watcher is on the bus";
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(tray.Shown());
    EXPECT_TRUE(watcher->Items().empty());
    EXPECT_TRUE(footerWithoutTray());

    // A host registers: the icon is published, and the open window follows without any other
    // refresh.
    watcher->RegisterHost();
    ASSERT_TRUE(PumpUntil([&] { return watcher->Items().size() == 1 && footerWithTray(); }))
        << "items " << watcher->Items().size() << ", quit shown " << quit->isVisible();
    EXPECT_TRUE(tray.Shown());

    // The host leaves, the watcher stays: the icon goes and "Гарах" comes back.
    watcher->UnregisterHost();
    ASSERT_TRUE(PumpUntil([&] { return watcher->Items().empty() && footerWithoutTray(); }));
    EXPECT_FALSE(tray.Shown());

    // A host again, then the watcher itself goes away.
    watcher->RegisterHost();
    ASSERT_TRUE(PumpUntil([&] { return watcher->Items().size() == 1 && footerWithTray(); }));
    watcher.reset();
    ASSERT_TRUE(PumpUntil(footerWithoutTray));
    EXPECT_FALSE(tray.Shown());

    app->MainWindow()->Close();
    ASSERT_TRUE(PumpUntil([&] { return app->Active() == 0; }));
    tray.Stop();
    root.Cancel();
    app.reset();
}

}  // namespace
}  // namespace tavro::ui
