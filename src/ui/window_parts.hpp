#pragma once
// Pieces shared by the windows: Escape closes a window, the content widget that fills a secondary
// window, selectable values that wrap anywhere, label/value rows, a label's colour and the
// injected clock.

#include <QTextEdit>
#include <QWidget>
#include <chrono>
#include <functional>

#include "cert/details.hpp"

class QLabel;

namespace tavro::ui {

class Window;

// Escape closes the window whichever of its widgets has the keyboard focus, and also when none
// has: the fields and buttons leave the key to their parents, so a filter on the window's
// top-level widget `host` sees every press.
void CloseOnEscape(QWidget& host, Window& window);

// The whole content of a secondary window: fills `host` with cardBackground; it can take the
// keyboard focus, so that the window has a focused widget before any click.
class SecondaryContent final : public QWidget {
  public:
    explicit SecondaryContent(QWidget& host);
};

// Changes a label's text colour (nothing when it has that colour already).
void setTextColor(QLabel& label, QColor color);

// The current time; an empty function is the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// The clock's time in whole seconds.
std::chrono::sys_seconds nowSeconds(const WallClock& clock);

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
