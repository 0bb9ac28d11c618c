#pragma once
// The main window over a real service object (no readers, tokens only where a test adds them),
// opened through the window manager, with a clock the test sets for the device list and a
// desktop that counts about requests. Refreshes go through the service's own redraw request.

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "service/desktop.hpp"
#include "service/pk_service.hpp"
#include "service/poll_fakes.hpp"
#include "ui/device_list.hpp"
#include "ui/main_window.hpp"
#include "ui/ui_fixture.hpp"

namespace tavro::uitest {

inline const QString kMainTitle = QStringLiteral("Тоон гарын үсэг");

class CountingDesktop final : public Desktop {
  public:
    std::string PromptPin(const PinContext&, std::stop_token) override { return {}; }
    void ShowAbout() override { ++abouts; }
    void SetTooltip(const std::string&) override {}
    std::atomic<int> abouts{0};
};

inline QColor textColor(const QLabel* label) {
    return label->palette().color(QPalette::WindowText);
}

// The colour painted at p inside w.
inline QColor pixelAt(QWidget* w, QPoint p) {
    return w->grab().toImage().pixelColor(p);
}

class MainWindowTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        svc = testing::MakeService(libsPath());
        svc->SetDesktop(desktop);
        list->clock = clock.Fn();
    }

    virtual std::string libsPath() const { return "/nonexistent"; }

    // Opens (or raises) the main window as the tray and the activation socket do.
    QWidget* open() {
        app->ShowMainWindow(kMainTitle.toStdString(),
                            [this] { return ui::NewMainWindow(*svc, *app, *list); });
        EXPECT_TRUE(pumpUntil([] { return windowTitled(kMainTitle) != nullptr; }));
        pumpPosted();
        return windowTitled(kMainTitle);
    }

    // One refresh, asked for the way the poll and the update check ask for it.
    void refresh() {
        auto w = app->MainWindow();
        ASSERT_TRUE(w);
        const int before = w->Frames();
        svc->requestRedraw();
        ASSERT_TRUE(pumpUntil([&] { return w->Frames() > before; }));
        pumpPosted();
    }

    void showDevices(std::vector<std::shared_ptr<const Device>> devices) {
        svc->deviceList()->Update(std::move(devices));
        refresh();
    }

    template <class T = QWidget>
    T* child(const char* name) const {
        QWidget* w = windowTitled(kMainTitle);
        return w ? w->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

    static bool shown(const QWidget* w) { return w && w->isVisible(); }

    // The visible widgets of this name under root, top to bottom.
    static std::vector<QWidget*> visibleNamed(QWidget* root, const char* name) {
        std::vector<QWidget*> out;
        if (!root) return out;
        for (QWidget* w : root->findChildren<QWidget*>(QString::fromLatin1(name))) {
            if (w->isVisible()) out.push_back(w);
        }
        std::sort(out.begin(), out.end(), [root](QWidget* a, QWidget* b) {
            return a->mapTo(root, QPoint(0, 0)).y() < b->mapTo(root, QPoint(0, 0)).y();
        });
        return out;
    }

    // The visible box of the device with this name, or null.
    QWidget* box(const std::string& name) const {
        for (QWidget* b : visibleNamed(windowTitled(kMainTitle), "deviceBox")) {
            auto* label = b->findChild<QLabel*>(QStringLiteral("deviceName"));
            if (label && label->text() == QString::fromStdString(name)) return b;
        }
        return nullptr;
    }

    static QLabel* labelIn(QWidget* root, const char* name) {
        return root ? root->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    }

    std::shared_ptr<ui::DeviceListView> list = ui::NewDeviceList();
    testing::TestClock clock{testing::At(2026, 5, 1, 10)};
    std::shared_ptr<CountingDesktop> desktop = std::make_shared<CountingDesktop>();
    std::shared_ptr<PkService> svc;
};

}  // namespace tavro::uitest
