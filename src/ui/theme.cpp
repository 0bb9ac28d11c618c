#include "ui/theme.hpp"

#include <QApplication>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>

#include "ui/fonts.hpp"

namespace tavro::ui {

namespace {

// Fusion draws its own mask ("●"); the windows show "*" per typed character.
class MaskStyle final : public QProxyStyle {
  public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}  // namespace

void applyTheme() {
    QApplication::setStyle(new MaskStyle(QStyleFactory::create("Fusion")));
    QFont base = QApplication::font();
    base.setPixelSize(16);
    QApplication::setFont(base);
    loadFonts();
}

QFont Font(int sp, QFont::Weight weight) {
    QFont f = QApplication::font();
    f.setPixelSize(sp);
    f.setWeight(weight);
    return f;
}

QString toQ(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string fromQ(const QString& text) {
    return text.toStdString();
}

QString cssColor(QColor color) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QLabel* Label(const QString& text, int sp, QColor color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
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
