/*
 * Sets up the application's look and supplies shared widget helpers: a proxy over Fusion that
 * swaps the password mask, fonts built from the application font at a pixel size, string
 * conversions, and TextLabel. TextLabel lays out wrapping plain text itself with QTextLayout, so
 * long words break anywhere. Its size hints, height-for-width and painting all go through layOut,
 * so a label is measured and drawn with the same line breaks. Label and FilledButton build the
 * standard widgets from Font and cssColor.
 */
#include "ui/theme.hpp"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "ui/fonts.hpp"

namespace tavro::ui {

namespace {

// Fusion draws its own mask ("●"); the windows show "*" per typed character.
class MaskStyle final : public QProxyStyle {
  public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // Every other hint is answered by the Fusion style the proxy wraps.
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}  // namespace

void applyTheme() {
    // QApplication takes ownership of the proxy, and the proxy takes ownership of the Fusion style
    // it wraps.
    QApplication::setStyle(new MaskStyle(QStyleFactory::create("Fusion")));
    QFont base = QApplication::font();
    // A pixel size rather than a point size, so 16 sp is 16 logical pixels whatever the screen's
    // DPI setting.
    base.setPixelSize(16);
    QApplication::setFont(base);
    loadFonts();
}

QFont Font(int sp, QFont::Weight weight) {
    // Starts from the application font so its family carries over; only size and weight change.
    QFont f = QApplication::font();
    f.setPixelSize(sp);
    f.setWeight(weight);
    return f;
}

QString toQ(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string fromQ(const QString& text) {
    // QString::toStdString encodes as UTF-8, the inverse of toQ.
    return text.toStdString();
}

QString cssColor(QColor color) {
    // Each component is an integer from 0 to 255, alpha included; half-transparent red gives
    // rgba(255,0,0,128).
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

namespace {

// Line breaks of a plain text as QTextLayout takes them.
QString layoutText(QString text) {
    return text.replace(u'\n', QChar::LineSeparator);
}

// A label that cannot take its preferred width still shows a few characters per line.
constexpr int kMinimumChars = 4;
// Without a width to go by, a wrapping label asks for about this many characters per line, as
// QLabel does.
constexpr int kPreferredChars = 80;

}  // namespace

TextLabel::TextLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
}

bool TextLabel::ownsLayout() const {
    // Selectable text is drawn by QLabel's own text control.
    constexpr Qt::TextInteractionFlags selectable =
        Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    // All three conditions must hold. Rich text, no wrap, or selectable text fall back to QLabel's
    // own sizing and painting.
    return wordWrap() && textFormat() == Qt::PlainText && !(textInteractionFlags() & selectable);
}

bool TextLabel::hasHeightForWidth() const {
    return ownsLayout() || QLabel::hasHeightForWidth();
}

int TextLabel::layOut(QTextLayout& layout, int width) const {
    // Only the horizontal alignment goes to the layout; the vertical one is applied in paintEvent.
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setText(layoutText(text()));
    layout.setFont(font());
    layout.setTextOption(option);
    const qreal leading = fontMetrics().leading();
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Clamped to 1 px so a zero or negative inner width never reaches the layout.
        line.setLineWidth(std::max(width, 1));
        line.setPosition(QPointF(0, y));
        // A negative leading is not subtracted, so lines never overlap.
        y += line.height() + std::max<qreal>(leading, 0);
    }
    layout.endLayout();
    // Rounded up so the reported height never cuts off the last line's fractional pixel.
    return static_cast<int>(std::ceil(y));
}

int TextLabel::naturalWidth() const {
    QTextLayout layout;
    // An unbounded width leaves only the explicit line breaks, so the widest of those lines is the
    // natural width.
    layOut(layout, QWIDGETSIZE_MAX);
    qreal width = 0;
    for (int i = 0; i < layout.lineCount(); ++i)
        width = std::max(width, layout.lineAt(i).naturalTextWidth());
    return static_cast<int>(std::ceil(width));
}

int TextLabel::heightForWidth(int width) const {
    if (!ownsLayout()) return QLabel::heightForWidth(width);
    const QMargins m = contentsMargins();
    // The width left after the contents margins and margin() on both sides.
    const int inner = width - m.left() - m.right() - 2 * margin();
    // An empty text takes no line, only the margins.
    if (text().isEmpty()) return m.top() + m.bottom() + 2 * margin();
    QTextLayout layout;
    return layOut(layout, inner) + m.top() + m.bottom() + 2 * margin();
}

QSize TextLabel::sizeHint() const {
    if (!ownsLayout()) return QLabel::sizeHint();
    const QMargins m = contentsMargins();
    const int extra = m.left() + m.right() + 2 * margin();
    const int natural = naturalWidth();
    // QLabel's choice: about 80 characters, then narrower for a short text, so that a label in
    // a narrow column asks for the lines it will need there.
    int width =
        std::min(fontMetrics().averageCharWidth() * kPreferredChars, maximumWidth() - extra);
    const int line = fontMetrics().lineSpacing();
    // With an average character width of 8 px and a 500 px text, the start is 640. One line there
    // is under four, and 500 > 320, so the width becomes 320. Two lines at 320 are not under two,
    // so it stays 320.
    if (heightForWidth(width + extra) < 4 * line && natural > width / 2) width /= 2;
    if (heightForWidth(width + extra) < 2 * line && natural > width / 4) width /= 4;
    // Never wider than the text's longest line needs.
    width = std::min(width, natural) + extra;
    return {width, heightForWidth(width)};
}

QSize TextLabel::minimumSizeHint() const {
    if (!ownsLayout()) return QLabel::minimumSizeHint();
    const QMargins m = contentsMargins();
    const int extra = m.left() + m.right() + 2 * margin();
    // At most four average characters, and less for a shorter text, so a cramped label keeps a
    // usable width.
    const int width =
        std::min(naturalWidth(), fontMetrics().averageCharWidth() * kMinimumChars) + extra;
    // One line's height; the full height comes from heightForWidth once a width is given.
    const int oneLine = text().isEmpty() ? 0 : fontMetrics().height();
    return {width, oneLine + m.top() + m.bottom() + 2 * margin()};
}

void TextLabel::paintEvent(QPaintEvent* event) {
    if (!ownsLayout()) {
        QLabel::paintEvent(event);
        return;
    }
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QTextLayout layout;
    const int height = layOut(layout, area.width());
    // Squeezed below its height, the label shows where its text begins.
    const int spare = std::max(area.height() - height, 0);
    int top = area.top();
    // Top alignment, the default, leaves the spare space below the text.
    if (alignment() & Qt::AlignVCenter) {
        top += spare / 2;
    } else if (alignment() & Qt::AlignBottom) {
        top += spare;
    }
    QPainter painter(this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    layout.draw(&painter, QPointF(area.left(), top));
}

QLabel* Label(const QString& text, int sp, QColor color, QWidget* parent) {
    // Changing the returned label's format or making it selectable hands its layout back to
    // QLabel, per ownsLayout.
    auto* label = new TextLabel(text, parent);
    label->setFont(Font(sp));
    label->setWordWrap(true);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    return label;
}

QPushButton* FilledButton(const QString& text, QColor background, int sp, QWidget* parent,
                          int insetV, int insetH) {
    auto* button = new QPushButton(text, parent);
    button->setFont(Font(sp));
    button->setCursor(Qt::PointingHandCursor);
    // The pressed state is the background darkened by a factor of 1.15, and the disabled state is
    // a fixed grey whatever the background.
    button->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;"
                                         "border-radius:4px;padding:%2px %3px;}"
                                         "QPushButton:pressed{background:%4;}"
                                         "QPushButton:disabled{background:%5;}")
                              .arg(cssColor(background))
                              .arg(insetV)
                              .arg(insetH)
                              .arg(cssColor(background.darker(115)))
                              .arg(cssColor(QColor(0xBD, 0xBD, 0xBD))));
    return button;
}

}  // namespace tavro::ui
