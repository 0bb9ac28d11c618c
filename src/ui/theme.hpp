#pragma once
// The windows' common look: the base text size of 16 sp (1 sp = one font pixel in Qt logical
// pixels), Fusion with "*" as the password mask, and the standard labels and filled buttons.

#include <QColor>
#include <QFont>
#include <QString>
#include <string_view>

class QLabel;
class QPushButton;
class QWidget;

namespace tavro::ui {

// Applies the style, the base font and the system font to the running QApplication. Once per
// process, on the GUI thread, before the first window opens.
void applyTheme();

// The theme's font at `sp` text pixels.
QFont Font(int sp, QFont::Weight weight = QFont::Normal);

QString toQ(std::string_view text);
std::string fromQ(const QString& text);

// A wrapping label at `sp` in `color`.
QLabel* Label(const QString& text, int sp, QColor color, QWidget* parent = nullptr);

// A standard filled button: corner radius 4 dp, white text at `sp`, `background`, and the given
// inset around the text (10 dp top and bottom, 12 dp left and right unless said otherwise).
QPushButton* FilledButton(const QString& text, QColor background, int sp = 14,
                          QWidget* parent = nullptr, int insetV = 10, int insetH = 12);

// The colour as a style-sheet value.
QString cssColor(QColor color);

}  // namespace tavro::ui
