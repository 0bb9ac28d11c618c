/*
 * Implements the shared drawing routines: each public routine sizes its shapes through Gtx::Dp,
 * paints filled shapes from the painter's origin and returns the area it occupies. Rounded shapes
 * go through fillRoundedRect, which opens a ShapeScope so antialiasing, the empty pen and the
 * brush apply to that shape alone and the painter is restored when the scope ends. Flat rectangles
 * use QPainter::fillRect, which takes the colour directly and changes no painter state. Both
 * fillers paint nothing for an empty or inverted rectangle, and limit clamps a negative maximum
 * size to zero so such rectangles come out empty.
 */
#include "ui/draw.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QRect>
#include <cmath>

#include "ui/palette.hpp"

namespace tavro::ui {
namespace {

// Keeps the caller's pen, brush, hints and clip whatever the shape sets.
class ShapeScope {
  public:
    ShapeScope(QPainter& p, QColor col) : p_(p) {
        // Saving first means the destructor's restore undoes these settings and anything the shape
        // itself changes.
        p_.save();
        p_.setRenderHint(QPainter::Antialiasing, true);
        p_.setPen(Qt::NoPen);
        p_.setBrush(col);
    }
    ~ShapeScope() { p_.restore(); }
    // Copying is deleted so one save is never restored twice.
    ShapeScope(const ShapeScope&) = delete;
    ShapeScope& operator=(const ShapeScope&) = delete;

  private:
    QPainter& p_;
};

// Rectangle from (x0, y0) to (x1, y1) with the same radius at all four corners.
void fillRoundedRect(QPainter& p, int x0, int y0, int x1, int y1, int radius, QColor col) {
    // A zero or negative width or height paints nothing and skips the save and restore entirely.
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    ShapeScope scope(p, col);
    // AbsoluteSize makes the radius a pixel count rather than a percentage of the rectangle's
    // size.
    p.drawRoundedRect(QRectF(x0, y0, x1 - x0, y1 - y0), radius, radius, Qt::AbsoluteSize);
}

void fillRect(QPainter& p, int x0, int y0, int x1, int y1, QColor col) {
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    p.fillRect(QRect(x0, y0, x1 - x0, y1 - y0), col);
}

// QSize() is (-1, -1); a context built without limits paints nothing rather than garbage.
QSize limit(const QSize& s) {
    // expandedTo takes the larger of each component: (-1, -1) becomes (0, 0) and (300, -1) becomes
    // (300, 0).
    return s.expandedTo(QSize(0, 0));
}

}  // namespace

int Gtx::Dp(double dp) const {
    const double factor = pxPerDp == 0 ? 1.0 : pxPerDp;
    // At a factor of 1.5, Dp(10) is 15 and Dp(1) is 2, because 1.5 rounds away from zero.
    return static_cast<int>(std::lround(dp * factor));
}

QSize drawDot(const Gtx& gtx, QColor col) {
    const int size = gtx.Dp(10);
    // A radius of half the size rounds the square into a circle. At odd sizes the integer halving
    // leaves a one-pixel flat edge, so 15 px gives a radius of 7.
    fillRoundedRect(gtx.painter, 0, 0, size, size, size / 2, col);
    return {size, size};
}

QSize drawChevron(const Gtx& gtx, bool expanded) {
    const int px = gtx.Dp(10);
    const double s = px;
    QPainterPath path;
    if (expanded) {
        // The points are fractions of the side s. The expanded shape spans the full width at a
        // quarter height, with its tip at (0.5 s, 0.85 s).
        path.moveTo(0, 0.25 * s);
        path.lineTo(s, 0.25 * s);
        path.lineTo(0.5 * s, 0.85 * s);
    } else {
        path.moveTo(0.25 * s, 0);
        path.lineTo(0.85 * s, 0.5 * s);
        path.lineTo(0.25 * s, s);
    }
    path.closeSubpath();
    {
        // The inner block restores the painter before the size is returned.
        ShapeScope scope(gtx.painter, textSecondary);
        gtx.painter.drawPath(path);
    }
    return {px, px};
}

QSize drawDivider(const Gtx& gtx) {
    // With no maximum set, the width is 0, so nothing is painted, but the 1 dp height is still
    // returned.
    const int width = limit(gtx.max).width();
    const int height = gtx.Dp(1);
    fillRect(gtx.painter, 0, 0, width, height, dividerColor);
    return {width, height};
}

QSize drawCard(const Gtx& gtx, const std::function<QSize(const Gtx&)>& content) {
    // The corner radius is a fixed pixel count; only the shadow follows the density.
    constexpr int radius = 12;
    const int shadowOffset = gtx.Dp(2);
    const QSize max = limit(gtx.max);
    const int w = max.width();
    const int h = max.height();
    // The shadow is painted first so the card covers all of it except a band shadowOffset wide on
    // the right and bottom. That band lies outside max, so the caller has to leave room for it.
    fillRoundedRect(gtx.painter, shadowOffset, shadowOffset, w + shadowOffset, h + shadowOffset,
                    radius, cardShadow);
    fillRoundedRect(gtx.painter, 0, 0, w, h, radius, cardBackground);
    return content ? content(gtx) : QSize(0, 0);
}

QSize drawHeaderIcon(const Gtx& gtx) {
    const int size = gtx.Dp(56);
    // Single precision and truncation keep the shield on the same pixels at every density the
    // layout was tuned for.
    const int shieldWidth = static_cast<int>(static_cast<float>(size) * 0.8F);
    // At factor 1, size 56 gives a 44 by 50 shield (44.8 and 50.4 truncated), offsetX 6 and a
    // corner radius of 7.
    const int shieldHeight = static_cast<int>(static_cast<float>(size) * 0.9F);
    const int offsetX = (size - shieldWidth) / 2;
    fillRoundedRect(gtx.painter, offsetX, 0, offsetX + shieldWidth, shieldHeight, shieldWidth / 6,
                    primaryColor);

    constexpr int barRadius = 2;
    const int checkSize = gtx.Dp(20);
    // At factor 1, checkX is 18 and checkY is 15, so the two bars fill (18,21)-(24,35) and
    // (23,15)-(38,21).
    const int checkX = (size - checkSize) / 2;
    const int checkY = (shieldHeight - checkSize) / 2;
    fillRoundedRect(gtx.painter, checkX, checkY + checkSize / 3, checkX + checkSize / 3,
                    checkY + checkSize, barRadius, cardBackground);
    fillRoundedRect(gtx.painter, checkX + checkSize / 4, checkY, checkX + checkSize,
                    checkY + checkSize / 3, barRadius, cardBackground);
    return {size, size};
}

void drawGradientBackground(const Gtx& gtx) {
    const QSize max = limit(gtx.max);
    const int halfHeight = max.height() / 2;
    fillRect(gtx.painter, 0, 0, max.width(), halfHeight, backgroundGradient);
    fillRect(gtx.painter, 0, halfHeight, max.width(), max.height(), bottomColor);
}

}  // namespace tavro::ui
