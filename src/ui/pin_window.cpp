#include "ui/pin_window.hpp"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <optional>
#include <stop_token>
#include <utility>

#include "log/log.hpp"
#include "ui/application.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/secret_field.hpp"
#include "ui/theme.hpp"
#include "ui/window_parts.hpp"
#include "util/secret.hpp"

namespace tavro::ui {

namespace {

constexpr QColor kValidationColor{208, 14, 55};
constexpr int kColumnMaxWidth = 300;
constexpr int kHeadingGap = 12;
constexpr int kWindowEdge = 12;
const QString kEmptyPinMessage = QStringLiteral("Пин кодоо оруулна уу");

// PIN windows open now, across every Application of the process.
std::atomic<int> openPinWindows{0};

// One of the kMaxPinWindows places, held while a prompt's window is open.
class PinWindowPlace {
  public:
    static std::optional<PinWindowPlace> Take() {
        int open = openPinWindows.load();
        do {
            if (open >= kMaxPinWindows) return std::nullopt;
        } while (!openPinWindows.compare_exchange_weak(open, open + 1));
        return PinWindowPlace();
    }
    PinWindowPlace(PinWindowPlace&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    PinWindowPlace& operator=(PinWindowPlace&&) = delete;
    ~PinWindowPlace() {
        if (held_) openPinWindows.fetch_sub(1);
    }

  private:
    PinWindowPlace() = default;
    bool held_ = true;
};

// The heading block in a scroll area. Its texts come from outside (the calling system's host, the
// device's name), and the window has one fixed size, so very long ones would push the field and
// the buttons out of it: the area is never taller than the room the window leaves beside them,
// and scrolls its lines there. Below that it is exactly as tall as the block's lines.
class HeadingScroll final : public QScrollArea {
  public:
    HeadingScroll(QWidget* block, QWidget* parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWidgetResizable(true);
        setWidget(block);
        viewport()->setAutoFillBackground(false);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        // The keyboard reaches it only when there is something to scroll.
        setFocusPolicy(Qt::NoFocus);
        QObject::connect(
            verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this](int, int max) { setFocusPolicy(max > 0 ? Qt::TabFocus : Qt::NoFocus); });
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return widget()->heightForWidth(width); }
    QSize sizeHint() const override { return widget()->sizeHint(); }
    QSize minimumSizeHint() const override { return {widget()->minimumSizeHint().width(), 0}; }
};

}  // namespace

// ---- the native window's end -------------------------------------------------------------------

// Another X client may destroy the window (XDestroyWindow). Qt 6.4 only sees its window unmapped
// and keeps the widget as if it were still shown, so the request would wait for good. The
// destroy notice of the window's own id closes it as "Хаах" would.
class PinWindow::NativeWatch final : public QAbstractNativeEventFilter {
  public:
    NativeWatch(QWidget& host, Window& window) : host_(&host), window_(window) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~NativeWatch() override {
        if (QCoreApplication* app = QCoreApplication::instance())
            app->removeNativeEventFilter(this);
    }
    NativeWatch(const NativeWatch&) = delete;
    NativeWatch& operator=(const NativeWatch&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
        const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
        if (!host_ || host_->internalWinId() == 0 || destroyed->window != host_->internalWinId()) {
            return false;
        }
        log::Warning("PIN window destroyed by another program; the request gets no PIN");
        window_.Close();
        return false;
    }

  private:
    QPointer<QWidget> host_;
    Window& window_;
};

// ---- PinWindow ---------------------------------------------------------------------------------

PinWindow::PinWindow(std::shared_ptr<util::WaitGroup> wg, std::shared_ptr<tavro::Pin> pin,
                     PinContext context)
    : pin_(std::move(pin)), wg_(std::move(wg)), context_(std::move(context)) {
    wg_->Add(1);
}

PinWindow::~PinWindow() {
    // A window that never reached Destroy (it could not open, or the shutdown came first).
    release();
}

std::shared_ptr<PinWindow> NewPinWindow(std::shared_ptr<util::WaitGroup> wg,
                                        std::shared_ptr<tavro::Pin> pin, PinContext context) {
    return std::make_shared<PinWindow>(std::move(wg), std::move(pin), std::move(context));
}

void PinWindow::release() noexcept {
    if (!released_.exchange(true)) wg_->Done();
}

QWidget* PinWindow::layoutContext(QWidget* parent) const {
    auto* block = new QWidget(parent);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QLabel* action = Label(toQ(context_.Action), 20, textPrimary, block);
    action->setFont(Font(20, QFont::Medium));
    action->setObjectName("actionLabel");
    layout->addWidget(action);
    if (!context_.System.empty()) {
        QLabel* system =
            Label(QStringLiteral("Систем: ") + toQ(context_.System), 14, textSecondary, block);
        system->setObjectName("systemLabel");
        layout->addWidget(system);
    }
    if (!context_.Device.empty()) {
        QLabel* device =
            Label(QStringLiteral("Төхөөрөмж: ") + toQ(context_.Device), 14, textSecondary, block);
        device->setObjectName("deviceLabel");
        layout->addWidget(device);
    }
    return block;
}

void PinWindow::Run(Window& window, QWidget& host) {
    window_ = &window;

    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, cardBackground);
    host.setPalette(pal);
    host.setAutoFillBackground(true);
    CloseOnEscape(host, window);
    nativeWatch_ = std::make_unique<NativeWatch>(host, window);

    // The column: at most 300 dp wide, centred both ways, its parts at their natural heights.
    // Its height is the one its lines need at the width it gets: a bound from its size hint would
    // take the lines' height at the width they would like, which is more than the column has.
    auto* column = new QWidget(&host);
    column->setObjectName("pinColumn");
    column->setMaximumWidth(kColumnMaxWidth);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    auto* heading = new HeadingScroll(layoutContext(column), column);
    heading->setObjectName("headingScroll");
    rows->addWidget(heading);
    // Outside the scroll area, so the field's label keeps its distance from a scrolled heading.
    rows->addSpacing(kHeadingGap);

    QLabel* fieldLabel = Label(QStringLiteral("Пин код"), 12, textSecondary, column);
    fieldLabel->setObjectName("pinLabel");
    rows->addWidget(fieldLabel);
    rows->addSpacing(4);

    pinEditor_ = new SecretField(column);
    pinEditor_->setObjectName("pinEditor");
    pinEditor_->setAccessibleName(QStringLiteral("Пин код"));
    QObject::connect(pinEditor_, &QLineEdit::returnPressed, column, [this] { submit(); });
    rows->addWidget(pinEditor_);

    rows->addSpacing(2);

    validLabelState_ = Label(QString(), 12, kValidationColor, column);
    validLabelState_->setObjectName("validLabel");
    validLabelState_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // One line is kept for the message, so the buttons do not move when it appears.
    validLabelState_->setMinimumHeight(validLabelState_->fontMetrics().height());
    rows->addWidget(validLabelState_);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    pinButton_ = FilledButton(QStringLiteral("Пин код оруулах"), primaryColor, 14, column);
    pinButton_->setObjectName("pinButton");
    QObject::connect(pinButton_, &QPushButton::clicked, column, [this] { submit(); });
    buttons->addWidget(pinButton_, 0, Qt::AlignVCenter);
    auto* closeInset = new QWidget(column);
    auto* closeLayout = new QHBoxLayout(closeInset);
    closeLayout->setContentsMargins(8, 8, 8, 8);
    closeButton_ = FilledButton(QStringLiteral("Хаах"), cancelBackground, 14, closeInset);
    closeButton_->setObjectName("closeButton");
    QObject::connect(closeButton_, &QPushButton::clicked, column, [this] { window_->Close(); });
    closeLayout->addWidget(closeButton_);
    buttons->addWidget(closeInset, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    rows->addLayout(buttons);

    auto* across = new QHBoxLayout();
    across->setContentsMargins(0, 0, 0, 0);
    across->addStretch(1);
    across->addWidget(column, 1000);
    across->addStretch(1);
    auto* outer = new QVBoxLayout(&host);
    // Only a column that fills the window's height reaches these edges.
    outer->setContentsMargins(0, kWindowEdge, 0, kWindowEdge);
    outer->addStretch(1);
    outer->addLayout(across);
    outer->addStretch(1);

    // The room the window leaves for the heading: its height less its edges and the rest of the
    // column at the column's width. A layout gives every part the height its lines need at that
    // width, so without this bound a long heading would make the column taller than the window.
    host.ensurePolished();
    const int width = std::min(kColumnMaxWidth, host.width());
    const int others = column->heightForWidth(width) - heading->heightForWidth(width);
    heading->setMaximumHeight(std::max(host.height() - 2 * kWindowEdge - others, 0));
}

void PinWindow::Frame(Window& window) {
    if (!focused_) {
        pinEditor_->setFocus(Qt::OtherFocusReason);
        window.Raise();
        focused_ = true;
    }
    if (validLabelState_->text() != validLabel_) validLabelState_->setText(validLabel_);
}

void PinWindow::submit() {
    if (pinEditor_->text().isEmpty()) {
        validLabel_ = kEmptyPinMessage;
        window_->Invalidate();
        return;
    }
    validLabel_.clear();
    storePin();
    window_->Invalidate();
    window_->Close();
}

void PinWindow::storePin() {
    const util::SecretBuffer typed = pinEditor_->Utf8();
    util::WipeString(pin_->PinCode);
    pin_->PinCode.assign(typed.view());
}

std::optional<std::string> PinWindow::Destroy(Window& window) {
    (void)window;
    nativeWatch_.reset();
    if (pinEditor_) pinEditor_->Wipe();
    validLabel_.clear();
    if (validLabelState_) validLabelState_->clear();
    release();
    return std::nullopt;
}

// ---- the prompt --------------------------------------------------------------------------------

std::string promptPin(Application& app, const PinContext& context, std::stop_token cancel) {
    if (onGuiThread()) {
        // The window needs this thread to run; waiting here would never end.
        log::Error("PIN prompt asked for on the GUI thread");
        return {};
    }
    if (cancel.stop_requested()) return {};
    std::optional<PinWindowPlace> place = PinWindowPlace::Take();
    if (!place) {
        log::Warning("PIN window not opened: too many PIN windows are open",
                     {{"open", kMaxPinWindows}});
        return {};
    }
    auto wg = std::make_shared<util::WaitGroup>();
    auto pin = std::make_shared<tavro::Pin>();
    // Only a weak reference to the window is kept: the window owns the view, and a view whose
    // window never opens releases the waiter when the window record goes away.
    const std::weak_ptr<Window> window =
        app.NewWindow(kPinWindowTitle, NewPinWindow(wg, pin, context), kPinWindowSize);
    {
        // The request is gone (its page closed the connection): the window closes as "Хаах"
        // would, and the waiter is released by its end as by any other.
        const std::stop_callback closeOnCancel(cancel, [&window] {
            if (const auto w = window.lock()) w->Close();
        });
        wg->Wait();
    }
    std::string typed;
    if (!cancel.stop_requested()) typed = pin->PinCode;
    pin->Clear();
    return typed;
}

}  // namespace tavro::ui
