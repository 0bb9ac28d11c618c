// The tray with a desktop's watcher already on the bus that takes the icon's registration and
// never answers it: the icon is still published, and Stop still ends the tray at once.

#include "ui/tray.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <chrono>

#include "rigs/dbus/fake_status_notifier_watcher.hpp"
#include "ui/tray_rig.hpp"

namespace tavro::ui {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;

QByteArray solidPng() {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::darkBlue);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

TEST(TrayHungHostTest, PublishesWithTheDefaultTooltipAndStopsWithinASecond) {
    test::DesktopRig desktop;
    rig::FakeStatusNotifierWatcher watcher(desktop.BusAddress(), {.answerRegistrations = false});
    ASSERT_TRUE(Available());

    Tray tray;
    tray.Start(
        solidPng(), [] {}, [] {}, [] {});
    ASSERT_TRUE(PumpUntil([&] { return watcher.Registrations() > 0; }))
        << "the icon never registered";
    ASSERT_EQ(watcher.Items().size(), 1u);
    const QString service = QString::fromStdString(watcher.Items()[0].service);
    const QString path = QString::fromStdString(watcher.Items()[0].path);

    test::SniHost host(desktop.BusAddress());
    EXPECT_EQ(host.ToolTipTitle(service, path), QStringLiteral("Тоон гарын үсэг"));

    const auto begin = std::chrono::steady_clock::now();
    tray.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_FALSE(host.NameHasOwner(service));
    tray.Stop();  // the second time does nothing
}

}  // namespace
}  // namespace tavro::ui
