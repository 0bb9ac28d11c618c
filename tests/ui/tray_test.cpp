// The tray on a real X server and a private session bus, with a desktop's watcher and host that
// come up only after the tray has started: the icon must wait for them, then publish the icon,
// the tooltip, the left click and the menu.

#include "ui/tray.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QImage>
#include <QThread>

#include <chrono>
#include <optional>
#include <thread>

#include "rigs/dbus/fake_status_notifier_watcher.hpp"
#include "ui/tray_rig.hpp"

namespace tavro::ui {
namespace {

using namespace std::chrono_literals;
using test::MenuEntry;
using test::PumpUntil;

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");

QByteArray solidPng(QColor colour) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The first pixel of the 64 x 64 entry of an IconPixmap value a(iiay) (ARGB, network order).
std::optional<QRgb> firstPixelOf64(const QVariant& value) {
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    std::optional<QRgb> found;
    for (const test::IconPixmap& p : test::ReadIconPixmaps(value.value<QDBusArgument>())) {
        if (p.width == 64 && p.height == 64 && p.argb.size() >= 4) {
            const auto* b = reinterpret_cast<const uchar*>(p.argb.constData());
            found = qRgba(b[1], b[2], b[3], b[0]);
        }
    }
    return found;
}

struct Clicks {
    int open = 0;
    int about = 0;
    int quit = 0;
    bool offGuiThread = false;
};

TEST(TrayTest, WaitsForTheHostThenPublishesIconTooltipClickAndMenu) {
    test::DesktopRig desktop;
    QThread* gui = QThread::currentThread();
    Clicks clicks;
    auto count = [&](int& n) {
        return [&clicks, &n, gui] {
            if (QThread::currentThread() != gui) clicks.offGuiThread = true;
            ++n;
        };
    };

    Tray neverStarted;
    neverStarted.Stop();  // nothing to end

    // No watcher on the bus: no tray host.
    EXPECT_FALSE(Available());

    Tray tray;
    tray.Start(solidPng(QColor(200, 40, 10)), count(clicks.open), count(clicks.about),
               count(clicks.quit));
    // Set before the icon can exist, from another thread, as the device poll does.
    std::thread([&] { tray.SetTooltip("Тоон гарын үсэг\nэхний анхааруулга"); }).join();

    // A watcher comes up before any host has registered with it: the tray asks, and must not
    // publish yet (Qt would decide for good that the desktop has no tray).
    rig::FakeStatusNotifierWatcher watcher(desktop.BusAddress(), {.hostRegistered = false});
    EXPECT_TRUE(Available());
    ASSERT_TRUE(PumpUntil([&] { return watcher.HostQueries() > 0; }))
        << "the tray never asked for a host";
    test::SniHost host(desktop.BusAddress());
    // The answer has to come in and be acted on before a registration made on it could show.
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(watcher.Registrations(), 0u);

    watcher.RegisterHost();
    ASSERT_TRUE(PumpUntil([&] { return !watcher.Items().empty(); })) << "the icon never registered";
    ASSERT_EQ(watcher.Items().size(), 1u);
    const QString service = QString::fromStdString(watcher.Items()[0].service);
    const QString path = QString::fromStdString(watcher.Items()[0].path);

    // The tooltip set before the icon existed, and the icon made from the given PNG.
    EXPECT_EQ(host.ToolTipTitle(service, path),
              QStringLiteral("Тоон гарын үсэг\nэхний анхааруулга"));
    const auto pixmaps = host.Property(service, path, kItemInterface, "IconPixmap");
    ASSERT_TRUE(pixmaps.has_value());
    EXPECT_EQ(firstPixelOf64(*pixmaps), std::optional<QRgb>(qRgba(200, 40, 10, 255)));

    // A later tooltip follows, also from another thread.
    std::thread([&] { tray.SetTooltip("Тоон гарын үсэг\nдараагийн анхааруулга"); }).join();
    EXPECT_TRUE(PumpUntil([&] {
        return host.ToolTipTitle(service, path) ==
               QStringLiteral("Тоон гарын үсэг\nдараагийн анхааруулга");
    }));

    // A left click opens the window.
    ASSERT_TRUE(host.Activate(service, path, 10, 10));
    EXPECT_TRUE(PumpUntil([&] { return clicks.open == 1; }));

    // The menu as the host sees it, entries found by label.
    const auto menuPath = host.Property(service, path, kItemInterface, "Menu");
    ASSERT_TRUE(menuPath.has_value());
    const QString menu = menuPath->value<QDBusObjectPath>().path();
    const std::vector<MenuEntry> entries = host.Menu(service, menu);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].label, QStringLiteral("Цонх нээх"));
    EXPECT_EQ(entries[1].label, QStringLiteral("Тухай"));
    EXPECT_EQ(entries[2].type, QStringLiteral("separator"));
    EXPECT_EQ(entries[3].label, QStringLiteral("Гарах"));

    ASSERT_TRUE(host.MenuClicked(service, menu, entries[0].id));
    EXPECT_TRUE(PumpUntil([&] { return clicks.open == 2; }));
    ASSERT_TRUE(host.MenuClicked(service, menu, entries[1].id));
    EXPECT_TRUE(PumpUntil([&] { return clicks.about == 1; }));
    ASSERT_TRUE(host.MenuClicked(service, menu, entries[3].id));
    EXPECT_TRUE(PumpUntil([&] { return clicks.quit == 1; }));
    EXPECT_EQ(clicks.open, 2);
    EXPECT_EQ(clicks.about, 1);
    EXPECT_FALSE(clicks.offGuiThread);

    // Stop takes the icon off the bus.
    tray.Stop();
    EXPECT_FALSE(host.NameHasOwner(service));
    EXPECT_TRUE(PumpUntil([&] { return watcher.Items().empty(); }));
    tray.SetTooltip("after stop");  // only stored
}

}  // namespace
}  // namespace tavro::ui
