#include "ui/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

#include <mutex>
#include <utility>

namespace tavro::ui {

namespace {

constexpr const char* kDefaultTooltip = "Тоон гарын үсэг";
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");

// The bus daemon answers at once; this only bounds a daemon that hangs.
constexpr int kBusTimeoutMs = 1000;

template <typename T>
bool holds(const QVariant& v) {
    return v.metaType() == QMetaType::fromType<T>();
}

}  // namespace

bool Available() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    call << kWatcherService;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kBusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return false;
    const QList<QVariant> args = reply.arguments();
    return args.size() == 1 && holds<bool>(args.front()) && args.front().toBool();
}

struct TrayShared {
    std::mutex mu;  // guards the fields below
    std::string tooltip = kDefaultTooltip;
    bool ready = false;         // the icon is shown and takes tooltips
    bool applyPending = false;  // a tooltip update is posted to the GUI thread
    TrayHost* host = nullptr;   // set while ready
    // Called on the GUI thread after the icon was shown or taken away; set before Start.
    std::function<void()> onShownChanged;
};

// The GUI-thread side of the tray. Touches no QSystemTrayIcon API before a tray host is known
// to be there: Qt decides once per process whether the desktop has a tray, and a "no" sticks.
class TrayHost : public QObject {
    Q_OBJECT

  public:
    TrayHost(std::shared_ptr<TrayShared> shared, QByteArray png, std::function<void()> onOpen,
             std::function<void()> onAbout, std::function<void()> onQuit)
        : shared_(std::move(shared)),
          png_(std::move(png)),
          onOpen_(std::move(onOpen)),
          onAbout_(std::move(onAbout)),
          onQuit_(std::move(onQuit)) {}

    ~TrayHost() override { end(); }

    void begin() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        // Watch before the first probe so that a watcher arriving in between is not missed.
        watcher_ = new QDBusServiceWatcher(
            kWatcherService, bus,
            QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
            this);
        connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayHost::probe);
        // The watcher gone: no host can show the icon, and a new watcher starts without one.
        connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &TrayHost::hide);
        // A watcher may come up before any host has registered with it, and its host may leave
        // while it stays (a panel that quits).
        for (const QString& signal : hostSignals()) {
            bus.connect(kWatcherService, kWatcherPath, kWatcherInterface, signal, this,
                        SLOT(probe()));
        }
        probe();
    }

    // Takes the icon off the bus. Runs without an event loop.
    void end() {
        {
            std::lock_guard lock(shared_->mu);
            shared_->ready = false;
            shared_->host = nullptr;
        }
        if (watcher_ != nullptr) {
            for (const QString& signal : hostSignals()) {
                QDBusConnection::sessionBus().disconnect(
                    kWatcherService, kWatcherPath, kWatcherInterface, signal, this, SLOT(probe()));
            }
        }
        delete watcher_;
        watcher_ = nullptr;
        removeIcon();
    }

    // Runs on the GUI thread after SetTooltip posted it; takes the latest text.
    void applyTooltip() {
        std::lock_guard lock(shared_->mu);
        shared_->applyPending = false;
        if (shared_->ready && icon_ != nullptr)
            icon_->setToolTip(QString::fromStdString(shared_->tooltip));
    }

  public slots:
    // Asks the watcher whether a host is registered; shows the icon when one is, and takes it
    // away when none is any longer.
    void probe() {
        QDBusMessage get = QDBusMessage::createMethodCall(
            kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
        // Asynchronous: a watcher that does not answer must not hold up the GUI thread.
        auto* pending =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* call) {
                    call->deleteLater();
                    const QDBusMessage reply = call->reply();
                    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
                        return;
                    const QVariant value =
                        reply.arguments().front().value<QDBusVariant>().variant();
                    if (!holds<bool>(value)) return;
                    if (value.toBool()) {
                        show();
                    } else {
                        hide();
                    }
                });
    }

    // No host shows the icon any more: it goes, and the desktop falls back to the main window's
    // quit button.
    void hide() {
        if (icon_ == nullptr) return;
        {
            std::lock_guard lock(shared_->mu);
            shared_->ready = false;
            shared_->host = nullptr;
        }
        removeIcon();
        if (shared_->onShownChanged) shared_->onShownChanged();
    }

  private:
    void show() {
        if (icon_ != nullptr ||
            qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
            return;
        QPixmap pixmap;
        pixmap.loadFromData(png_, "PNG");
        icon_ = new QSystemTrayIcon(QIcon(pixmap), this);

        menu_ = new QMenu();
        connect(menu_->addAction(QStringLiteral("Цонх нээх")), &QAction::triggered, this,
                [this] { post(onOpen_); });
        connect(menu_->addAction(QStringLiteral("Тухай")), &QAction::triggered, this,
                [this] { post(onAbout_); });
        menu_->addSeparator();
        connect(menu_->addAction(QStringLiteral("Гарах")), &QAction::triggered, this,
                [this] { post(onQuit_); });
        icon_->setContextMenu(menu_);

        connect(icon_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) post(onOpen_);
                });

        std::string tooltip;
        {
            std::lock_guard lock(shared_->mu);
            tooltip = shared_->tooltip;
        }
        icon_->setToolTip(QString::fromStdString(tooltip));
        // Not under the lock: publishing makes blocking calls on the bus, and SetTooltip must
        // not wait for them.
        icon_->show();
        {
            std::lock_guard lock(shared_->mu);
            if (shared_->tooltip != tooltip)
                icon_->setToolTip(QString::fromStdString(shared_->tooltip));
            shared_->ready = true;
            shared_->host = this;
        }
        if (shared_->onShownChanged) shared_->onShownChanged();
    }

    static QStringList hostSignals() {
        return {QStringLiteral("StatusNotifierHostRegistered"),
                QStringLiteral("StatusNotifierHostUnregistered")};
    }

    void removeIcon() {
        // The icon refers to the menu's platform menu: the icon goes first.
        delete icon_;
        icon_ = nullptr;
        delete menu_;
        menu_ = nullptr;
    }

    // Clicks run from the application's event queue, one after another, outside the menu's and
    // the bus's own handlers and outside this object, since an action may end the tray. Clicks
    // still queued when the tray has ended are dropped.
    void post(const std::function<void()>& action) {
        if (!action) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = QPointer<TrayHost>(this), action] {
                if (self) action();
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<TrayShared> shared_;
    QByteArray png_;
    std::function<void()> onOpen_;
    std::function<void()> onAbout_;
    std::function<void()> onQuit_;
    QDBusServiceWatcher* watcher_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;  // a top-level widget: owned here, not by a parent
};

Tray::Tray() : shared_(std::make_shared<TrayShared>()) {}

Tray::~Tray() {
    // Qt objects cannot be deleted once the application is gone; the process is ending then.
    if (QCoreApplication::instance() != nullptr) Stop();
}

void Tray::Start(const QByteArray& iconPng, std::function<void()> onOpen,
                 std::function<void()> onAbout, std::function<void()> onQuit) {
    if (started_) return;
    started_ = true;
    if (QCoreApplication::instance() == nullptr) return;
    host_ =
        new TrayHost(shared_, iconPng, std::move(onOpen), std::move(onAbout), std::move(onQuit));
    host_->begin();
}

void Tray::OnShownChanged(std::function<void()> changed) {
    shared_->onShownChanged = std::move(changed);
}

bool Tray::Shown() const {
    std::lock_guard lock(shared_->mu);
    return shared_->ready;
}

void Tray::SetTooltip(const std::string& text) {
    std::lock_guard lock(shared_->mu);
    shared_->tooltip = text;
    if (!shared_->ready || shared_->applyPending) return;
    shared_->applyPending = true;
    // The host stays alive while ready is set: Stop clears ready under this lock first.
    TrayHost* host = shared_->host;
    QMetaObject::invokeMethod(
        host, [host] { host->applyTooltip(); }, Qt::QueuedConnection);
}

void Tray::Stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    // Unregistering the icon talks only to the bus daemon, never to the tray host, so this returns
    // promptly whether or not the host answers.
    delete host_;
    host_ = nullptr;
}

}  // namespace tavro::ui

#include "tray.moc"
