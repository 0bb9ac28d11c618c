#pragma once
// Widget tests: one QApplication on the offscreen platform for the whole test program (made by
// ui_main.cpp, which takes the place of gtest_main), and a window manager per test over a
// shutdown context of its own.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "service/shutdown.hpp"
#include "ui/application.hpp"

namespace tavro::uitest {

using namespace std::chrono_literals;

// Serves Qt events until pred holds or the time is up; returns pred's last value.
inline bool pumpUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Serves the events already posted (and the deletions they cause).
inline void pumpPosted() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The top-level widget of the open window with this title, or null.
inline QWidget* windowTitled(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle() == title) return w;
    }
    return nullptr;
}

// How many open windows have this title.
inline int windowsTitled(const QString& title) {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        n += w->isVisible() && w->windowTitle() == title ? 1 : 0;
    }
    return n;
}

// A label under `root` whose text equals `text`, or null.
inline QLabel* labelWithText(QWidget* root, const QString& text) {
    if (!root) return nullptr;
    for (QLabel* l : root->findChildren<QLabel*>()) {
        if (l->text() == text) return l;
    }
    return nullptr;
}

class UiTest : public ::testing::Test {
  protected:
    void SetUp() override { app = ui::Application::NewApplication(root); }
    void TearDown() override {
        // Every window the test opened closes with the context.
        root.Cancel();
        EXPECT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
        app.reset();
        pumpPosted();
    }

    ShutdownContext root;
    std::unique_ptr<ui::Application> app;
};

}  // namespace tavro::uitest
