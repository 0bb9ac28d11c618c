/*
 * Small widget pieces that the windows build on. CloseOnEscape installs a filter on a window's
 * top-level widget that holds the Window only weakly, so a key press after the window is gone is
 * simply swallowed. SecondaryContent lays itself into its host and paints it in the card colour.
 * SelectableText is a read-only QTextEdit whose height is measured on a copy of its document for
 * any width. fieldRow pairs a fixed-width label with such a text.
 */
#include "ui/window_parts.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTextDocument>
#include <QVBoxLayout>
#include <cmath>
#include <memory>
#include <utility>

#include "ui/palette.hpp"
#include "ui/theme.hpp"
#include "ui/window.hpp"

namespace tavro::ui {

namespace {

// Parented to the host widget, so the filter is deleted with it and never outlives what it
// watches.
class EscapeCloses final : public QObject {
  public:
    EscapeCloses(QObject* parent, std::weak_ptr<Window> window)
        : QObject(parent), window_(std::move(window)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            if (auto window = window_.lock()) window->Close();
            // Escape is consumed even when the Window has already expired, so it never reaches
            // anything else.
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::weak_ptr<Window> window_;
};

}  // namespace

void CloseOnEscape(QWidget& host, Window& window) {
    // weak_from_this is empty for a Window not owned by a shared_ptr; the filter then only
    // swallows Escape.
    host.installEventFilter(new EscapeCloses(&host, window.weak_from_this()));
}

SecondaryContent::SecondaryContent(QWidget& host) : QWidget(&host) {
    auto* hostLayout = new QVBoxLayout(&host);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    hostLayout->setSpacing(0);
    hostLayout->addWidget(this);

    // Set on the host, so this child inherits the palette and the filled host shows
    // cardBackground.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, cardBackground);
    pal.setColor(QPalette::Base, cardBackground);
    host.setPalette(pal);
    host.setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
}

void setTextColor(QLabel& label, QColor color) {
    QPalette pal = label.palette();
    // Skips setPalette when the colour already matches, so repeated calls with the same colour
    // change nothing.
    if (pal.color(QPalette::WindowText) == color) return;
    pal.setColor(QPalette::WindowText, color);
    label.setPalette(pal);
}

std::chrono::sys_seconds nowSeconds(const WallClock& clock) {
    // floor rounds toward the past, so 12:00:05.9 becomes 12:00:05.
    return std::chrono::floor<std::chrono::seconds>(clock ? clock()
                                                          : std::chrono::system_clock::now());
}

SelectableText::SelectableText(const QString& text, int sp, QColor color, QWidget* parent)
    : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // Lets digests and distinguished names without spaces break at any character.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFocusPolicy(Qt::ClickFocus);
    setFont(Font(sp));
    document()->setDocumentMargin(0);
    QPalette pal = palette();
    pal.setColor(QPalette::Text, color);
    // A transparent base and a viewport that does not fill itself let the card background show
    // through.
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
    // The copy is measured with the widget's current font, so the height matches what is drawn.
    doc->setDefaultFont(font());
    doc->setTextWidth(width);
    // Rounded up, so a 41.2 px document asks for 42 px and its last line is not clipped.
    return static_cast<int>(std::ceil(doc->size().height()));
}

QSize SelectableText::sizeHint() const {
    // The preferred size is the height the text needs at a fixed width of 200.
    const int width = 200;
    return {width, heightForWidth(width)};
}

QSize SelectableText::minimumSizeHint() const {
    // At least four average characters wide and one line tall; heightForWidth decides the real
    // height.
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
    // Stretch 0 and a fixed width keep every label column equally wide; the value's stretch of 1
    // takes what is left.
    layout->addWidget(label, 0, Qt::AlignTop);

    auto* value = new SelectableText(toQ(field.Value), 14, textPrimary, row);
    value->setObjectName(QStringLiteral("fieldValue"));
    layout->addWidget(value, 1);
    return row;
}

}  // namespace tavro::ui
