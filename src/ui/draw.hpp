#pragma once
// Small drawing routines shared by the windows. They paint through a QPainter whose origin is
// the routine's area, in device pixels, and return the size they occupy, so the same call paints
// into a widget (factor 1: Qt's device-pixel ratio scales it) and into a QImage for tests.
// Each routine restores the painter's state before it returns.

#include <QColor>
#include <QSize>
#include <functional>

class QPainter;

namespace tavro::ui {

// Layout context of one routine: where to paint, the pixels-per-dp factor and the size limits.
struct Gtx {
    QPainter& painter;
    double pxPerDp = 1;
    QSize min{0, 0};
    QSize max{0, 0};

    // dp to whole pixels, halves away from zero; a factor of 0 counts as 1.
    int Dp(double dp) const;
};

// A filled circle of 10 dp in col.
QSize drawDot(const Gtx& gtx, QColor col);

// A filled 10 dp triangle in textSecondary: pointing down when expanded, else to the right.
QSize drawChevron(const Gtx& gtx, bool expanded);

// A 1 dp line in dividerColor across the maximum width.
QSize drawDivider(const Gtx& gtx);

// The main window's card over the whole maximum size: cardBackground with 12 px corners and a
// shadow 2 dp down and right, then content on top with the same context (not clipped to the
// card). Returns the content's size.
QSize drawCard(const Gtx& gtx, const std::function<QSize(const Gtx&)>& content);

// The main window's 56 dp header icon: a primaryColor shield with a check mark in
// cardBackground.
QSize drawHeaderIcon(const Gtx& gtx);

// The main window's background: backgroundGradient over the upper half of the maximum size,
// bottomColor below (the lower band takes an odd row). Two flat bands.
void drawGradientBackground(const Gtx& gtx);

}  // namespace tavro::ui
