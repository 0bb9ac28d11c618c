#pragma once
// Pieces of the secondary windows (certificate, about): the content widget that fills the window
// and closes it on Escape, selectable values that wrap anywhere, and label/value rows.

#include <QTextEdit>
#include <QWidget>
#include <functional>

#include "cert/details.hpp"

class QKeyEvent;

namespace tavro::ui {

// The whole content of a secondary window: fills `host` with cardBackground and calls onEscape
// on a press of Escape, both when a widget inside the window has the keyboard focus and, through
// a window shortcut, when none has taken it.
class SecondaryContent final : public QWidget {
  public:
    SecondaryContent(QWidget& host, std::function<void()> onEscape);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::function<void()> onEscape_;
};

// Read-only text that the user can select and copy. Unlike a selectable QLabel it also breaks
// inside long words (digests, distinguished names), and its height follows its width.
class SelectableText final : public QTextEdit {
  public:
    SelectableText(const QString& text, int sp, QColor color, QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

// One label/value row: the label at 14 sp in textSecondary in a column exactly labelWidth dp
// wide (a longer label wraps inside it), then the value at 14 sp in textPrimary as selectable
// text over the rest of the width. Object names: "fieldRow", "fieldLabel", "fieldValue".
QWidget* fieldRow(const cert::certField& field, int labelWidth, QWidget* parent = nullptr);

}  // namespace tavro::ui
