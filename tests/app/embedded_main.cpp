// The agent with a test module set embedded in place of the vendor modules, so that module
// extraction has something to copy, and with a scripted desktop when TAVRO_TEST_DESKTOP is set:
//   "slow": its windows take 1 s to close after the end begins;
//   "quit": its tray's quit item is chosen 200 ms after the tray starts;
//   "pin-change": the real desktop, where the first listed device's PIN change window is opened
//   and submitted with "1234" and "5678" as soon as the main window lists it.
// The scripted desktop logs each call, so that tests can read the interface task's steps from
// the agent's console lines.
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/qt_desktop.hpp"
#include "app/startup.hpp"
#include "log/log.hpp"
#include "platform/embedded.hpp"

namespace tavro::apptest {
std::span<const platform::EmbeddedFile> TestModules();

namespace {

using namespace std::chrono_literals;

class ScriptedDesktop : public app::DesktopRuntime {
  public:
    ScriptedDesktop(ShutdownContext context, bool quitSoon)
        : context_(std::move(context)), quitSoon_(quitSoon) {}

    // No window can be opened through the service.
    std::shared_ptr<Desktop> App() override { return nullptr; }

    void ShowMainWindow() override { log::Info("desktop: main window shown"); }

    void StartTray(std::function<void()>, std::function<void()>,
                   std::function<void()> quit) override {
        log::Info("desktop: tray started");
        if (quitSoon_) {
            quitter_ = std::jthread([quit = std::move(quit)] {
                std::this_thread::sleep_for(200ms);
                log::Info("desktop: quit chosen");
                quit();
            });
        }
    }

    void StopTray() override { log::Info("desktop: tray stopped"); }

    std::vector<std::string> Wait(std::chrono::steady_clock::time_point) override {
        context_.Wait();
        if (!quitSoon_) std::this_thread::sleep_for(1s);
        log::Info("desktop: windows closed");
        return {};
    }

  private:
    ShutdownContext context_;
    bool quitSoon_;
    std::jthread quitter_;
};

// GUI thread. One step of the PIN change a user would make: the device's button, then the
// window's fields and its submit. True once submitted.
bool pinChangeStep() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible() || top->windowTitle() != QStringLiteral("PIN солих")) continue;
        const char* texts[] = {"1234", "5678", "5678"};
        for (int i = 0; i < 3; ++i) {
            auto* field = top->findChild<QLineEdit*>(QStringLiteral("field%1").arg(i));
            if (!field) return false;
            field->setText(QString::fromLatin1(texts[i]));
        }
        auto* submit = top->findChild<QPushButton*>(QStringLiteral("submit"));
        if (!submit) return false;
        submit->click();
        log::Info("desktop: PIN change submitted");
        return true;
    }
    // The device's button shows once its box is open: a click on its header opens it.
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() == QStringLiteral("pinAction0") && w->isVisible()) {
            static_cast<QPushButton*>(w)->click();
            return false;
        }
    }
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() == QStringLiteral("deviceHeader") && w->isVisible()) {
            const QPointF at(5, 5);
            QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(w, &press);
            QCoreApplication::sendEvent(w, &release);
            break;
        }
    }
    return false;
}

// The real desktop, with a user who changes a PIN.
class PinChangeDesktop : public app::DesktopRuntime {
  public:
    explicit PinChangeDesktop(std::unique_ptr<app::DesktopRuntime> real) : real_(std::move(real)) {}

    std::shared_ptr<Desktop> App() override { return real_->App(); }
    void ShowMainWindow() override { real_->ShowMainWindow(); }
    void StartTray(std::function<void()> open, std::function<void()> about,
                   std::function<void()> quit) override {
        real_->StartTray(std::move(open), std::move(about), std::move(quit));
        user_ = std::jthread([](std::stop_token stop) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            while (!stop.stop_requested() && !*done) {
                QMetaObject::invokeMethod(
                    qApp, [done] { *done = *done || pinChangeStep(); }, Qt::QueuedConnection);
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    void Run(const ShutdownContext& context) override { real_->Run(context); }
    void StopTray() override { real_->StopTray(); }
    std::vector<std::string> Wait(std::chrono::steady_clock::time_point deadline) override {
        return real_->Wait(deadline);
    }

  private:
    std::unique_ptr<app::DesktopRuntime> real_;
    std::jthread user_;
};

}  // namespace
}  // namespace tavro::apptest

int main(int argc, char** argv) {
    tavro::app::RunOptions options;
    options.modules = tavro::apptest::TestModules();
    const char* mode = std::getenv("TAVRO_TEST_DESKTOP");
    if (mode != nullptr && std::string_view(mode) == "pin-change") {
        options.desktop =
            [](tavro::ShutdownContext context, std::function<void()> shutdown,
               tavro::PkService& service) -> std::unique_ptr<tavro::app::DesktopRuntime> {
            return std::make_unique<tavro::apptest::PinChangeDesktop>(
                tavro::app::MakeQtDesktop(std::move(context), std::move(shutdown), service));
        };
    } else if (mode != nullptr && *mode != '\0') {
        const bool quitSoon = std::string_view(mode) == "quit";
        options.desktop = [quitSoon](tavro::ShutdownContext context, std::function<void()>,
                                     tavro::PkService&) {
            return std::make_unique<tavro::apptest::ScriptedDesktop>(std::move(context), quitSoon);
        };
    }
    return tavro::app::Run(argc, argv, options);
}
