#pragma once
// The windows' common look: the base text size of 16 sp (1 sp = one font pixel in Qt logical
// pixels), Fusion with "*" as the password mask, and the standard labels and filled buttons.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <string_view>

class QPushButton;
class QTextLayout;
class QWidget;

namespace tavro::ui {

// Applies the style, the base font and the system font to the running QApplication. Once per
// process, on the GUI thread, before the first window opens.
void applyTheme();

// The theme's font at `sp` text pixels.
QFont Font(int sp, QFont::Weight weight = QFont::Normal);

QString toQ(std::string_view text);
std::string fromQ(const QString& text);

// A label whose text is shown as typed: many of them carry texts from outside (device and
// certificate fields, configuration values, the update feed, paths), which must never be read
// as markup. With word wrap on, a word longer than the line breaks anywhere, so no text makes the
// label, or the window around it, wider than it is given; the height follows the width.
// A label with selectable text is drawn by QLabel itself and wraps at spaces only.
class TextLabel : public QLabel {
  public:
    explicit TextLabel(const QString& text, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // Whether this class lays the text out (plain, wrapping, not selectable), not QLabel.
    bool ownsLayout() const;
    // Lays the text out in lines of `width` px; returns the height taken.
    int layOut(QTextLayout& layout, int width) const;
    // The text's width on one line per line break.
    int naturalWidth() const;
};

// A wrapping plain-text label at `sp` in `color`. A label that needs markup sets its format
// where it is made.
QLabel* Label(const QString& text, int sp, QColor color, QWidget* parent = nullptr);

// A standard filled button: corner radius 4 dp, white text at `sp`, `background`, and the given
// inset around the text (10 dp top and bottom, 12 dp left and right unless said otherwise).
QPushButton* FilledButton(const QString& text, QColor background, int sp = 14,
                          QWidget* parent = nullptr, int insetV = 10, int insetH = 12);

// The colour as a style-sheet value.
QString cssColor(QColor color);

}  // namespace tavro::ui
