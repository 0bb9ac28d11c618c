/*
 * Builds the agent's Qt desktop. makeQApplication routes Qt's diagnostics to the log and starts Qt
 * on a platform list of its own unless QT_QPA_PLATFORM names one. QtDesktop then applies the theme
 * and icon, wraps everything in ui::Application, and marks the desktop as having no display when
 * that list fell through to offscreen. Run spins a local event loop until the shutdown context's
 * done callback queues its quit.
 */
#include "app/qt_desktop.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "ui/application.hpp"
#include "ui/assets.hpp"
#include "ui/device_list.hpp"
#include "ui/main_window.hpp"
#include "ui/png_icon.hpp"
#include "ui/service_desktop.hpp"
#include "ui/theme.hpp"
#include "ui/thread_pools.hpp"
#include "ui/tray.hpp"

namespace tavro::app {

namespace {

// Qt keeps argc and argv for the life of the QApplication.
int qtArgc = 0;
// Points into the static strings of makeQApplication and ends with a null pointer; qtArgc counts
// the entries before it.
std::vector<char*> qtArgv;

// Qt's own diagnostics (a platform plugin that cannot start, a display that is gone) go to the
// process log: standard error carries only the agent's own lines.
// Qt's platform plugins say so just before they exit the process when the display server has
// gone.
bool displayLost(const QString& text) {
    return text.startsWith(QLatin1String("The X11 connection broke")) ||
           text.startsWith(QLatin1String("The Wayland connection broke")) ||
           text.startsWith(QLatin1String("The Wayland connection experienced a fatal error"));
}

void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const std::string msg = text.toStdString();
    // Checked before logging, so a lost display reaches EndForLostDisplay with Qt's own text.
    if (displayLost(text)) EndForLostDisplay(msg);
    // Qt may pass no category; "qt" stands in then.
    const std::string category = context.category ? context.category : "qt";
    switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
            log::Debug("qt", {{"category", category}, {"message", msg}});
            break;
        case QtWarningMsg:
            log::Warning("qt", {{"category", category}, {"message", msg}});
            break;
        case QtCriticalMsg:
        // For a fatal message Qt itself aborts the process once this handler returns.
        case QtFatalMsg:
            log::Error("qt", {{"category", category}, {"message", msg}});
            break;
    }
}

// True when WAYLAND_DISPLAY is non-empty, or the runtime directory holds a "wayland-0" socket; a
// filesystem error counts as no socket.
bool waylandPossible() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display && *display) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime &&
           std::filesystem::exists(std::filesystem::path(runtime) / "wayland-0", ec);
}

std::unique_ptr<QApplication> makeQApplication(bool& platformChosen) {
    qInstallMessageHandler(qtMessage);
    // Static so the argv pointers outlive this call; the platform list is worked out on the first
    // call only.
    static std::string program = "tavro-sign";
    static std::string platformFlag = "-platform";
    // Wayland first where a compositor can be there at all; without one, its plugin would only
    // print libwayland's complaint on standard error before X11 is tried.
    static std::string platforms = waylandPossible() ? "wayland;xcb;offscreen" : "xcb;offscreen";
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    // An empty QT_QPA_PLATFORM counts as unset, so the built-in list applies.
    platformChosen = chosen && *chosen;
    // Rebuilt from scratch, so the vector holds only this call's arguments.
    qtArgv = {program.data()};
    if (!platformChosen) {
        qtArgv.push_back(platformFlag.data());
        qtArgv.push_back(platforms.data());
    }
    qtArgc = static_cast<int>(qtArgv.size());
    qtArgv.push_back(nullptr);
    return std::make_unique<QApplication>(qtArgc, qtArgv.data());
}

class QtDesktop final : public DesktopRuntime {
  public:
    QtDesktop(ShutdownContext context, std::function<void()> shutdown, PkService& service)
        : service_(service) {
        bool platformChosen = false;
        qapp_ = makeQApplication(platformChosen);
        ui::ReserveDrawingThread();
        // Closing the last window leaves the agent running.
        QApplication::setQuitOnLastWindowClosed(false);
        ui::applyTheme();
        QApplication::setWindowIcon(
            QIcon(QPixmap::fromImage(QImage::fromData(ui::windowIconPng()))));
        app_ = ui::Application::WithContext(std::move(context), std::move(shutdown));
        // Only the fallback counts as no display: a user who sets QT_QPA_PLATFORM=offscreen keeps
        // hasDisplay_ true.
        if (!platformChosen && QGuiApplication::platformName() == QStringLiteral("offscreen")) {
            hasDisplay_ = false;
            app_->SetUnavailable("no display: neither Wayland nor X11 could be reached");
        }
        // "Гарах" leaves the main window only while the tray's own menu can end the agent.
        app_->HasTray = [this] { return tray_.Shown(); };
        // The main window is redrawn whenever the tray appears or goes, since HasTray changes what
        // it shows.
        tray_.OnShownChanged([this] {
            if (auto main = app_->MainWindow()) main->Invalidate();
        });
        list_ = ui::NewDeviceList();
        // The service desktop reports its status text through the tray's tooltip.
        desktop_ = std::make_shared<ui::ServiceDesktop>(
            *app_, service_, [this](const std::string& text) { tray_.SetTooltip(text); });
    }

    std::shared_ptr<Desktop> App() override { return desktop_; }

    void ShowMainWindow() override {
        ui::Application& app = *app_;
        PkService& svc = service_;
        ui::DeviceListView& list = *list_;
        app.ShowMainWindow(std::string(kAppTitle),
                           [&] { return ui::NewMainWindow(svc, app, list); });
    }

    void StartTray(std::function<void()> open, std::function<void()> about,
                   std::function<void()> quit) override {
        tray_.Start(trayIcon(), std::move(open), std::move(about), std::move(quit));
    }

    void Run(const ShutdownContext& context) override {
        QEventLoop loop;
        // Queued, so the quit is posted to the loop's thread and is processed once exec runs, even
        // when the context is done from another thread or before exec starts; the returned
        // registration lives until Run returns.
        auto quit = context.OnDone(
            [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
        loop.exec();
    }

    void StopTray() override { tray_.Stop(); }

    // Delegates to ui::Application, returning what it reports as still open at the deadline.
    std::vector<std::string> Wait(std::chrono::steady_clock::time_point deadline) override {
        return app_->Wait(deadline);
    }

    bool HasDisplay() const override { return hasDisplay_; }

  private:
    PkService& service_;
    // Cleared only by the offscreen fallback in the constructor.
    bool hasDisplay_ = true;
    std::unique_ptr<QApplication> qapp_;
    std::unique_ptr<ui::Application> app_;
    std::shared_ptr<ui::DeviceListView> list_;
    std::shared_ptr<ui::ServiceDesktop> desktop_;
    ui::Tray tray_;
};

}  // namespace

QByteArray trayIcon() {
    return ui::PNGIcon(ui::windowIconPng(), 64);
}

// The constructor must run on the main thread, since it creates the QApplication there.
std::unique_ptr<DesktopRuntime> MakeQtDesktop(ShutdownContext context,
                                              std::function<void()> shutdown, PkService& service) {
    return std::make_unique<QtDesktop>(std::move(context), std::move(shutdown), service);
}

}  // namespace tavro::app
