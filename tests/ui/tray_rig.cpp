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

void terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 2s;
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Settings of the machine or the developer's desktop that would change what Qt does.
void isolateEnvironment(const std::string& display) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    for (const char* name :
         {"QT_QPA_PLATFORMTHEME", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
          "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
        ::unsetenv(name);
    }
    // No accessibility bus on the private bus; do not look for one.
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "0", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
}

int argc = 1;
char arg0[] = "tray_test";
char* argv[] = {arg0, nullptr};

}  // namespace

Xvfb::Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed for Xvfb");
    // The write end moves to a fixed number in the child, without close-on-exec.
    constexpr int kChildFd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(kChildFd),
                                  "-nolisten", "tcp",        "-screen",
                                  "0",         "640x480x24"};
    std::vector<char*> argvX;
    for (auto& a : args) argvX.push_back(a.data());
    argvX.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argvX.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
    }
    // The server writes its display number and a newline once it accepts clients.
    std::string number;
    const auto deadline = Clock::now() + 20s;
    while (number.empty() || number.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        terminate(pid_);
        throw std::runtime_error("Xvfb did not report a display");
    }
    number.pop_back();
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) terminate(pid_);
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Wakes the wait below at least this often, so that the deadline is seen without an event.
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

DesktopRig::DesktopRig() {
    isolateEnvironment(xvfb_.Display());
    bus_.ExportAddress();
    app_ = std::make_unique<QApplication>(argc, argv);
}

DesktopRig::~DesktopRig() {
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
    QDBusPendingCall pending = connection_.asyncCall(call, 5000);
    PumpUntil([&] { return pending.isFinished(); });
    if (!pending.isFinished()) return call.createErrorReply(QDBusError::Timeout, "no reply");
    return pending.reply();
}

std::optional<QVariant> SniHost::Property(const QString& service, const QString& path,
                                          const QString& interface, const QString& name) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    get << interface << name;
    const QDBusMessage reply = Call(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return std::nullopt;
    return reply.arguments().front().value<QDBusVariant>().variant();
}

std::optional<QString> SniHost::ToolTipTitle(const QString& service, const QString& path) {
    const auto value = Property(service, path, "org.kde.StatusNotifierItem", "ToolTip");
    if (!value || value->metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    // (icon name, icon pixmaps a(iiay), title, description)
    const QDBusArgument arg = value->value<QDBusArgument>();
    QString iconName, title, description;
    arg.beginStructure();
    arg >> iconName;
    arg.beginArray();
    while (!arg.atEnd()) {
        int width = 0, height = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> width >> height >> bytes;
        arg.endStructure();
    }
    arg.endArray();
    arg >> title >> description;
    arg.endStructure();
    return title;
}

std::vector<MenuEntry> SniHost::Menu(const QString& service, const QString& menuPath) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "GetLayout");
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
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1 &&
           reply.arguments().front().toBool();
}

}  // namespace tavro::test
