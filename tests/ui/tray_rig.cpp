/*
 * Provides the tray tests' own desktop and plays the part of a tray host on its bus. DesktopRig
 * sets DISPLAY to its Xvfb and exports the private bus address before it creates the QApplication,
 * so Qt sees that setup when it starts. On teardown it drops the application before it stops the
 * bus. SniHost keeps a named connection of its own. Every query goes through Call, which sends
 * asynchronously and runs the event loop, so the item can answer from this same thread. Malformed
 * or error replies come back as nullopt, an empty list or false.
 */
#include "ui/tray_rig.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace tavro::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Settings of the machine or the developer's desktop that would change what Qt does.
void isolateEnvironment(const std::string& display) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Unset so that Qt takes no platform theme or desktop choice from the session the tests were
    // started in.
    for (const char* name :
         {"QT_QPA_PLATFORMTHEME", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
          "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
        ::unsetenv(name);
    }
    // No accessibility bus on the private bus; do not look for one.
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "0", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
}

// QApplication keeps references to argc and argv for its whole life, so they live at namespace
// scope rather than on the constructor's stack.
int argc = 1;
char arg0[] = "tray_test";
char* argv[] = {arg0, nullptr};

}  // namespace

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Wakes the wait below at least this often, so that the deadline is seen without an event.
    QTimer tick;
    // WaitForMoreEvents would block with no event to wake it; the 10 ms tick bounds each wait. For
    // example, with a 300 ms timeout and a `done` that never holds, this returns false after about
    // 300 ms plus at most one tick.
    tick.start(10);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// xvfb_ and bus_ are members, so they already exist here; only the application has to wait for the
// environment.
DesktopRig::DesktopRig() {
    isolateEnvironment(xvfb_.Display());
    bus_.ExportAddress();
    app_ = std::make_unique<QApplication>(argc, argv);
}

DesktopRig::~DesktopRig() {
    // The application, and any bus connection it holds, ends while the bus is still running; the
    // members are then destroyed in reverse order.
    app_.reset();
    bus_.Stop();
}

SniHost::SniHost(const std::string& busAddress)
    : name_(QStringLiteral("tray-test-host")),
      connection_(QDBusConnection::connectToBus(QString::fromStdString(busAddress), name_)) {
    if (!connection_.isConnected()) throw std::runtime_error("the host cannot reach the bus");
}

SniHost::~SniHost() {
    QDBusConnection::disconnectFromBus(name_);
}

QDBusMessage SniHost::Call(const QDBusMessage& call) {
    // The 5 s call time-out is below PumpUntil's 10 s default, so a silent item normally ends the
    // call with a time-out error first.
    QDBusPendingCall pending = connection_.asyncCall(call, 5000);
    PumpUntil([&] { return pending.isFinished(); });
    // This covers a pump that ended without the call finishing.
    if (!pending.isFinished()) return call.createErrorReply(QDBusError::Timeout, "no reply");
    return pending.reply();
}

std::optional<QVariant> SniHost::Property(const QString& service, const QString& path,
                                          const QString& interface, const QString& name) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    get << interface << name;
    const QDBusMessage reply = Call(get);
    // A successful Get carries exactly one variant; an error reply or any other shape gives
    // nullopt.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return std::nullopt;
    return reply.arguments().front().value<QDBusVariant>().variant();
}

// It reads the array to its end, leaving `arg` just after it for whatever follows.
std::vector<IconPixmap> ReadIconPixmaps(const QDBusArgument& arg) {
    std::vector<IconPixmap> pixmaps;
    arg.beginArray();
    while (!arg.atEnd()) {
        IconPixmap p;
        arg.beginStructure();
        arg >> p.width >> p.height >> p.argb;
        arg.endStructure();
        pixmaps.push_back(std::move(p));
    }
    arg.endArray();
    return pixmaps;
}

std::optional<QString> SniHost::ToolTipTitle(const QString& service, const QString& path) {
    const auto value = Property(service, path, "org.kde.StatusNotifierItem", "ToolTip");
    // The struct arrives as a QDBusArgument; any other type means no struct was sent.
    if (!value || value->metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    // (icon name, icon pixmaps a(iiay), title, description)
    const QDBusArgument arg = value->value<QDBusArgument>();
    QString iconName, title, description;
    arg.beginStructure();
    arg >> iconName;
    (void)ReadIconPixmaps(arg);
    arg >> title >> description;
    arg.endStructure();
    return title;
}

std::vector<MenuEntry> SniHost::Menu(const QString& service, const QString& menuPath) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "GetLayout");
    // The arguments are parent 0 (the root), depth -1 (all levels) and an empty property filter.
    // The reply holds a revision and the layout.
    get << 0 << -1 << QStringList();
    const QDBusMessage reply = Call(get);
    std::vector<MenuEntry> entries;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return entries;
    // (revision, layout (id, properties a{sv}, children av))
    const QDBusArgument root = reply.arguments().at(1).value<QDBusArgument>();
    int rootId = 0;
    QVariantMap rootProps;
    root.beginStructure();
    root >> rootId >> rootProps;
    root.beginArray();
    while (!root.atEnd()) {
        QDBusVariant child;
        root >> child;
        const QDBusArgument node = child.variant().value<QDBusArgument>();
        MenuEntry entry;
        QVariantMap props;
        node.beginStructure();
        node >> entry.id >> props;
        node.beginArray();
        // Grandchildren are read and dropped so endArray can close the child; only the root's
        // direct children are returned.
        while (!node.atEnd()) {
            QDBusVariant grandchild;
            node >> grandchild;
        }
        node.endArray();
        node.endStructure();
        entry.type = props.value("type", QStringLiteral("standard")).toString();
        entry.label = props.value("label").toString();
        entries.push_back(entry);
    }
    root.endArray();
    root.endStructure();
    return entries;
}

bool SniHost::MenuClicked(const QString& service, const QString& menuPath, int id) {
    QDBusMessage event =
        QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "Event");
    // The arguments are item id, event name, a data variant and a timestamp.
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    return Call(event).type() == QDBusMessage::ReplyMessage;
}

bool SniHost::Activate(const QString& service, const QString& path, int x, int y) {
    QDBusMessage activate =
        QDBusMessage::createMethodCall(service, path, "org.kde.StatusNotifierItem", "Activate");
    activate << x << y;
    return Call(activate).type() == QDBusMessage::ReplyMessage;
}

bool SniHost::NameHasOwner(const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner");
    call << name;
    const QDBusMessage reply = Call(call);
    // The result is false on an error or time-out as well as when the name has no owner.
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1 &&
           reply.arguments().front().toBool();
}

}  // namespace tavro::test
