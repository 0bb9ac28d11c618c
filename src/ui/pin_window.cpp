#include "ui/pin_window.hpp"

#include <QByteArray>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QVariant>
#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "ui/application.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/theme.hpp"
#include "ui/window_parts.hpp"
#include "util/secret.hpp"

namespace tavro::ui {

namespace {

constexpr QColor kValidationColor{208, 14, 55};
constexpr int kColumnMaxWidth = 300;
const QString kEmptyPinMessage = QStringLiteral("Пин кодоо оруулна уу");

// The masked field. Qt answers an input method's questions about the text around the cursor
// with the clear text even in password mode; this field answers with the mask instead.
class PinEdit final : public QLineEdit {
  public:
    using QLineEdit::QLineEdit;

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override {
        const QString masked = displayText();
        const int cursor = cursorPosition();
        switch (query) {
            case Qt::ImSurroundingText:
                return masked;
            case Qt::ImTextBeforeCursor:
                return masked.left(cursor);
            case Qt::ImTextAfterCursor:
                return masked.mid(cursor);
            case Qt::ImCurrentSelection:
                return selectionLength() > 0 ? masked.mid(selectionStart(), selectionLength())
                                             : QString();
            default:
                return QLineEdit::inputMethodQuery(query);
        }
    }
};

// Overwrites the whole storage of a QString in place with zeros, free space included, without
// detaching: every QString sharing that storage (the field's own copy among them) sees the zeros.
void overwriteShared(QString& text) noexcept {
    QString::DataPointer& d = text.data_ptr();
    if (!d.isMutable()) return;  // static text, never typed input
    util::WipeMemory(d.data() - d.freeSpaceAtBegin(),
                     static_cast<std::size_t>(d.constAllocatedCapacity()) * sizeof(QChar));
}

}  // namespace

// ---- WaitGroup ---------------------------------------------------------------------------------

void WaitGroup::Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) zero_.notify_all();
}

void WaitGroup::Done() {
    Add(-1);
}

void WaitGroup::Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ <= 0; });
}

// ---- PinWindow ---------------------------------------------------------------------------------

PinWindow::PinWindow(std::shared_ptr<WaitGroup> wg, std::shared_ptr<tavro::Pin> pin,
                     PinContext context)
    : Pin(std::move(pin)), Wg(std::move(wg)), context(std::move(context)) {
    Wg->Add(1);
}

PinWindow::~PinWindow() {
    // A window that never reached Destroy (it could not open, or the shutdown came first).
    release();
}

std::shared_ptr<PinWindow> NewPinWindow(std::shared_ptr<WaitGroup> wg,
                                        std::shared_ptr<tavro::Pin> pin, PinContext context) {
    return std::make_shared<PinWindow>(std::move(wg), std::move(pin), std::move(context));
}

void PinWindow::release() noexcept {
    if (!released_.exchange(true)) Wg->Done();
}

QWidget* PinWindow::layoutContext(QWidget* parent) const {
    auto* block = new QWidget(parent);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QLabel* action = Label(toQ(context.Action), 20, textPrimary, block);
    action->setFont(Font(20, QFont::Medium));
    action->setObjectName("actionLabel");
    layout->addWidget(action);
    if (!context.System.empty()) {
        QLabel* system =
            Label(QStringLiteral("Систем: ") + toQ(context.System), 14, textSecondary, block);
        system->setObjectName("systemLabel");
        layout->addWidget(system);
    }
    if (!context.Device.empty()) {
        QLabel* device =
            Label(QStringLiteral("Төхөөрөмж: ") + toQ(context.Device), 14, textSecondary, block);
        device->setObjectName("deviceLabel");
        layout->addWidget(device);
    }
    layout->addSpacing(12);
    return block;
}

void PinWindow::Run(Window& window, QWidget& host) {
    window_ = &window;
    App = &window.App();

    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, cardBackground);
    host.setPalette(pal);
    host.setAutoFillBackground(true);
    CloseOnEscape(host, window);

    // The column: at most 300 dp wide, centred both ways, its parts at their natural heights.
    auto* column = new QWidget(&host);
    column->setObjectName("pinColumn");
    column->setMaximumWidth(kColumnMaxWidth);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    rows->addWidget(layoutContext(column));

    QLabel* fieldLabel = Label(QStringLiteral("Пин код"), 12, textSecondary, column);
    fieldLabel->setObjectName("pinLabel");
    rows->addWidget(fieldLabel);
    rows->addSpacing(4);

    pinEditor = new PinEdit(column);
    pinEditor->setObjectName("pinEditor");
    pinEditor->setEchoMode(QLineEdit::Password);
    pinEditor->setAccessibleName(QStringLiteral("Пин код"));
    pinEditor->setContextMenuPolicy(Qt::NoContextMenu);
    pinEditor->clear();
    QObject::connect(pinEditor, &QLineEdit::returnPressed, column, [this] { submit(); });
    QObject::connect(pinEditor, &QLineEdit::textEdited, column,
                     [this](const QString& text) { noteEdit(text); });
    rows->addWidget(pinEditor);

    rows->addSpacing(2);

    validLabelState = Label(QString(), 12, kValidationColor, column);
    validLabelState->setObjectName("validLabel");
    validLabelState->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // One line is kept for the message, so the buttons do not move when it appears.
    validLabelState->setMinimumHeight(validLabelState->fontMetrics().height());
    rows->addWidget(validLabelState);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    pinButton = FilledButton(QStringLiteral("Пин код оруулах"), primaryColor, 14, column);
    pinButton->setObjectName("pinButton");
    QObject::connect(pinButton, &QPushButton::clicked, column, [this] { submit(); });
    buttons->addWidget(pinButton, 0, Qt::AlignVCenter);
    auto* closeInset = new QWidget(column);
    auto* closeLayout = new QHBoxLayout(closeInset);
    closeLayout->setContentsMargins(8, 8, 8, 8);
    closeButton = FilledButton(QStringLiteral("Хаах"), cancelBackground, 14, closeInset);
    closeButton->setObjectName("closeButton");
    QObject::connect(closeButton, &QPushButton::clicked, column, [this] { window_->Close(); });
    closeLayout->addWidget(closeButton);
    buttons->addWidget(closeInset, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    rows->addLayout(buttons);

    auto* across = new QHBoxLayout();
    across->setContentsMargins(0, 0, 0, 0);
    across->addStretch(1);
    across->addWidget(column, 1000);
    across->addStretch(1);
    auto* outer = new QVBoxLayout(&host);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch(1);
    outer->addLayout(across);
    outer->addStretch(1);
}

void PinWindow::Frame(Window& window) {
    if (!focused) {
        pinEditor->setFocus(Qt::OtherFocusReason);
        window.Raise();
        focused = true;
    }
    if (validLabelState->text() != validLabel) validLabelState->setText(validLabel);
}

void PinWindow::submit() {
    if (pinEditor->text().isEmpty()) {
        validLabel = kEmptyPinMessage;
        window_->Invalidate();
        return;
    }
    validLabel.clear();
    storePin();
    window_->Invalidate();
    window_->Close();
}

void PinWindow::storePin() {
    QByteArray utf8 = pinEditor->text().toUtf8();
    util::WipeString(Pin->PinCode);
    Pin->PinCode.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    util::WipeMemory(utf8.data(), static_cast<std::size_t>(utf8.size()));
}

void PinWindow::noteEdit(const QString& text) {
    // One edit adds at most one entry per removed and per inserted character, plus a selection
    // and a separator entry.
    constexpr qsizetype kCap = qsizetype{1} << 16;
    historyBound_ = std::min(kCap, historyBound_ + lastLength_ + text.size() + 2);
    lastLength_ = text.size();
}

void PinWindow::wipeEditor() {
    const QSignalBlocker quiet(pinEditor);
    qsizetype length = 0;
    {
        // Shares the field's storage, so the field's own text is overwritten, not a copy.
        QString text = pinEditor->text();
        length = text.size();
        overwriteShared(text);
    }
    // setText also empties the undo history, in which Qt keeps every edit with its characters
    // (password mode only hides undo). The emptied history keeps its storage and fills it again
    // from the start, so inserting and removing as many zeros as it can hold entries overwrites
    // the old ones.
    pinEditor->setText(QString(length, u'0'));
    pinEditor->insert(QString(historyBound_, u'0'));
    pinEditor->clear();
    pinEditor->setText(QString());
}

std::optional<std::string> PinWindow::Destroy(Window& window) {
    (void)window;
    if (pinEditor) wipeEditor();
    validLabel.clear();
    if (validLabelState) validLabelState->clear();
    release();
    return std::nullopt;
}

// ---- the prompt --------------------------------------------------------------------------------

std::string promptPin(Application& app, const PinContext& context) {
    if (onGuiThread()) {
        // The window needs this thread to run; waiting here would never end.
        log::Error("PIN prompt asked for on the GUI thread");
        return {};
    }
    auto wg = std::make_shared<WaitGroup>();
    auto pin = std::make_shared<tavro::Pin>();
    // No reference to the window is kept: the window owns the view, and a view whose window
    // never opens releases the waiter when the window record goes away.
    app.NewWindow(kPinWindowTitle, NewPinWindow(wg, pin, context), kPinWindowSize);
    wg->Wait();
    std::string typed = pin->PinCode;
    pin->Clear();
    return typed;
}

}  // namespace tavro::ui
