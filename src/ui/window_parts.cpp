#include "ui/window_parts.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QShortcut>
#include <QTextDocument>
#include <QVBoxLayout>
#include <cmath>
#include <memory>
#include <utility>

#include "ui/palette.hpp"
#include "ui/theme.hpp"

namespace tavro::ui {

SecondaryContent::SecondaryContent(QWidget& host, std::function<void()> onEscape)
    : QWidget(&host), onEscape_(std::move(onEscape)) {
    auto* hostLayout = new QVBoxLayout(&host);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    hostLayout->setSpacing(0);
    hostLayout->addWidget(this);

    QPalette pal = palette();
    pal.setColor(QPalette::Window, cardBackground);
    pal.setColor(QPalette::Base, cardBackground);
    host.setPalette(pal);
    host.setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), &host);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, this, [this] {
        if (onEscape_) onEscape_();
    });
}

void SecondaryContent::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        if (onEscape_) onEscape_();
        return;
    }
    QWidget::keyPressEvent(event);
}

SelectableText::SelectableText(const QString& text, int sp, QColor color, QWidget* parent)
    : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFocusPolicy(Qt::ClickFocus);
    setFont(Font(sp));
    document()->setDocumentMargin(0);
    QPalette pal = palette();
    pal.setColor(QPalette::Text, color);
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    viewport()->setAutoFillBackground(false);
    setPlainText(text);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int SelectableText::heightForWidth(int width) const {
    // Laid out on a copy: the shown document keeps the width of the widget as it is now.
    std::unique_ptr<QTextDocument> doc(document()->clone());
    doc->setDefaultFont(font());
    doc->setTextWidth(width);
    return static_cast<int>(std::ceil(doc->size().height()));
}

QSize SelectableText::sizeHint() const {
    const int width = 200;
    return {width, heightForWidth(width)};
}

QSize SelectableText::minimumSizeHint() const {
    const int width = fontMetrics().averageCharWidth() * 4;
    return {width, fontMetrics().height()};
}

QWidget* fieldRow(const cert::certField& field, int labelWidth, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("fieldRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QLabel* label = Label(toQ(field.Label), 14, textSecondary, row);
    label->setObjectName(QStringLiteral("fieldLabel"));
    label->setFixedWidth(labelWidth);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(label, 0, Qt::AlignTop);

    auto* value = new SelectableText(toQ(field.Value), 14, textPrimary, row);
    value->setObjectName(QStringLiteral("fieldValue"));
    layout->addWidget(value, 1);
    return row;
}

}  // namespace tavro::ui
