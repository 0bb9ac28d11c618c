#pragma once
// Small widgets the main window and its device list are built from: a surface that paints one
// drawing routine, a rounded box behind its children, a clickable area, and a label's text colour.
// GUI thread only.

#include <QColor>
#include <QMargins>
#include <QWidget>
#include <functional>

#include "ui/draw.hpp"

class QLabel;

namespace tavro::ui {

// Paints one drawing routine over its whole area (factor 1: Qt's device-pixel ratio scales it).
class Painted : public QWidget {
  public:
    using Routine = std::function<void(const Gtx&)>;
    explicit Painted(Routine routine, QWidget* parent = nullptr);
    // Replaces the routine and repaints.
    void setRoutine(Routine routine);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Routine routine_;
};

// A rounded rectangle of one colour behind the children, `outer` inside the widget's edges.
class RoundedBox : public QWidget {
  public:
    RoundedBox(QColor fill, int radius, QMargins outer = {}, QWidget* parent = nullptr);
    void setFill(QColor fill);
    QColor fill() const { return fill_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor fill_;
    int radius_;
    QMargins outer_;
};

// Reports a left click (pressed and released inside it), on itself or on a child that does not
// take the mouse (labels, painted shapes).
class ClickArea : public QWidget {
  public:
    explicit ClickArea(QWidget* parent = nullptr);
    std::function<void()> onClick;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    bool pressed_ = false;
};

}  // namespace tavro::ui
