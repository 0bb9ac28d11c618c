// Entry of the widget test programs: the offscreen platform, one QApplication with the windows'
// theme, then the tests on the GUI thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "ui/theme.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    tavro::ui::applyTheme();
    return RUN_ALL_TESTS();
}
