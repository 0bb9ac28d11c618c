#pragma once
// What the tray tests run on: an X server of their own (Xvfb on a free display), a private
// session bus, the xcb platform, and a tray host's view of the bus (properties, clicks and
// menu events sent to a StatusNotifierItem the way a desktop panel sends them).

#include <sys/types.h>

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rigs/dbus/private_bus.hpp"
#include "rigs/xvfb/xvfb.hpp"

class QApplication;

namespace tavro::test {

using rig::Xvfb;

// Runs the Qt event loop until `done` holds or `timeout` has passed; returns the last `done`.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Xvfb, a private session bus in DBUS_SESSION_BUS_ADDRESS and a QApplication on xcb, made in
// that order and ended in reverse.
class DesktopRig {
  public:
    DesktopRig();
    ~DesktopRig();
    DesktopRig(const DesktopRig&) = delete;
    DesktopRig& operator=(const DesktopRig&) = delete;
    const std::string& BusAddress() const { return bus_.Address(); }

  private:
    Xvfb xvfb_;
    rig::PrivateBus bus_;
    std::unique_ptr<QApplication> app_;
};

// One entry of an icon pixmap list a(iiay): ARGB32 pixels in network byte order.
struct IconPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;
};
// Reads an a(iiay) array at the argument's current position.
std::vector<IconPixmap> ReadIconPixmaps(const QDBusArgument& arg);

// One entry of a com.canonical.dbusmenu layout.
struct MenuEntry {
    int id = 0;
    QString type;  // "standard" or "separator"
    QString label;
};

// The tray host's side: its own bus connection; every call is asynchronous and waited for while
// the Qt event loop runs, since the item answers from this same (GUI) thread.
class SniHost {
  public:
    explicit SniHost(const std::string& busAddress);
    ~SniHost();
    SniHost(const SniHost&) = delete;
    SniHost& operator=(const SniHost&) = delete;

    // The reply (or the error, or a time-out error).
    QDBusMessage Call(const QDBusMessage& call);
    std::optional<QVariant> Property(const QString& service, const QString& path,
                                     const QString& interface, const QString& name);
    // Title of the item's ToolTip property.
    std::optional<QString> ToolTipTitle(const QString& service, const QString& path);
    // The entries directly under the menu's root, in order.
    std::vector<MenuEntry> Menu(const QString& service, const QString& menuPath);
    bool MenuClicked(const QString& service, const QString& menuPath, int id);
    bool Activate(const QString& service, const QString& path, int x, int y);
    bool NameHasOwner(const QString& name);

  private:
    QString name_;
    QDBusConnection connection_;
};

}  // namespace tavro::test
