/*
 * Implements the small widgets. Painted gives each paint event a fresh QPainter wrapped in a Gtx
 * with factor 1 and the widget's current size as maximum. RoundedBox fills its rectangle minus the
 * outer margins. ClickArea turns a left press followed by a left release inside its rectangle into
 * one onClick call.
 */
#include "ui/main_parts.hpp"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <utility>

#include "ui/theme.hpp"

namespace tavro::ui {

Painted::Painted(Routine routine, QWidget* parent)
    : QWidget(parent), routine_(std::move(routine)) {}

void Painted::setRoutine(Routine routine) {
    routine_ = std::move(routine);
    update();
}

void Painted::paintEvent(QPaintEvent*) {
    if (!routine_) return;
    QPainter painter(this);
    routine_(Gtx{painter, 1, QSize(0, 0), size()});
}

RoundedBox::RoundedBox(QColor fill, int radius, QMargins outer, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius), outer_(outer) {}

void RoundedBox::setFill(QColor fill) {
    // An unchanged colour requests no repaint.
    if (fill == fill_) return;
    fill_ = fill;
    update();
}

void RoundedBox::paintEvent(QPaintEvent*) {
    const QRect area = rect().marginsRemoved(outer_);
    // Margins as large as the widget leave an empty area and nothing is painted.
    if (area.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(QRectF(area), radius_, radius_);
}

ClickArea::ClickArea(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
}

void ClickArea::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    pressed_ = true;
    event->accept();
}

void ClickArea::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const bool inside = rect().contains(event->position().toPoint());
    // A press that starts elsewhere, or a release outside the rectangle, is not a click. pressed_
    // is cleared either way, so a later release without a new press does not count.
    const bool click = pressed_ && inside;
    pressed_ = false;
    event->accept();
    if (click && onClick) onClick();
}

}  // namespace tavro::ui
