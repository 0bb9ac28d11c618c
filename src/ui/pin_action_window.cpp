#include "ui/pin_action_window.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "cert/expiry.hpp"
#include "service/pk_service.hpp"
#include "ui/application.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/secret_field.hpp"
#include "ui/theme.hpp"
#include "util/secret.hpp"

namespace tavro::ui {

namespace {

constexpr int kFieldCount = 3;

const char* const kWaitText = "Түр хүлээнэ үү…";

std::string warningFor(pin::pinAction action, const PinState& state) {
    if (action == pin::PinActionUnblock) return pin::pukWarning(state);
    if (state.UserLocked)
        return "PIN түгжигдсэн байна. \"PIN түгжээ тайлах (PUK)\"-ыг ашиглана уу.";
    if (state.UserFinalTry) return "Анхаар: PIN-ийг дахин буруу оруулбал токен түгжигдэнэ!";
    return "PIN-ийг хэд хэдэн удаа буруу оруулбал токен түгжигдэнэ.";
}

std::string successText(pin::pinAction action) {
    return action == pin::PinActionUnblock ? "PIN-ийн түгжээ тайлагдаж, шинэ PIN тохируулагдлаа."
                                           : "PIN амжилттай солигдлоо.";
}

// Written by the worker, read by the window; shared so that a worker outliving the window still
// has somewhere to put its result.
struct SharedState {
    std::mutex mu;
    bool busy = false;
    std::string message;
    bool failed = false;
    bool done = false;
};

struct Snapshot {
    bool busy = false;
    bool done = false;
    bool failed = false;
    std::string message;
};

// The three texts of one submit, wiped however they go out of scope.
struct Secrets {
    Secrets() = default;
    Secrets(const Secrets&) = delete;
    Secrets& operator=(const Secrets&) = delete;
    ~Secrets() {
        util::WipeString(current);
        util::WipeString(next);
        util::WipeString(repeat);
    }
    std::string current;
    std::string next;
    std::string repeat;
};

void readField(const SecretField& edit, std::string& out) {
    out.assign(edit.Utf8().view());
}

void wipeField(SecretField& edit) {
    edit.Wipe();
}

// The style of a standard filled button in another colour (the submit button turns grey while
// an operation runs).
QString filledStyle(QColor background) {
    std::unique_ptr<QPushButton> probe(FilledButton(QString(), background));
    return probe->styleSheet();
}

void setTextColor(QLabel& label, QColor color) {
    QPalette pal = label.palette();
    if (pal.color(QPalette::WindowText) == color) return;
    pal.setColor(QPalette::WindowText, color);
    label.setPalette(pal);
}

// GUI thread only. A worker names its window by number: the redraw request it posts holds no
// reference to the window (so the last one is never dropped on the worker), carries nothing but
// that number, and finds nothing once the window is gone.
std::map<std::uint64_t, std::weak_ptr<Window>>& windowsByNumber() {
    static std::map<std::uint64_t, std::weak_ptr<Window>> windows;
    return windows;
}
std::uint64_t lastWindowNumber = 0;

void redrawWindow(std::uint64_t number) {
    postToGui([number] {
        auto& windows = windowsByNumber();
        if (auto it = windows.find(number); it != windows.end()) {
            if (auto w = it->second.lock()) w->Invalidate();
        }
    });
}

class PinActionView;

// Escape and the window's close, seen on the top-level widget.
class WindowEvents final : public QObject {
  public:
    WindowEvents(PinActionView& view, Window& window, QObject* parent)
        : QObject(parent), view_(view), window_(window) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    PinActionView& view_;
    Window& window_;
};

class PinActionView final : public View {
  public:
    PinActionView(PkService& service, std::shared_ptr<const Device> device, pin::pinAction action,
                  PinActionRunner run)
        : s_(service), device_(std::move(device)), action_(action), run_(std::move(run)) {
        if (!run_) {
            run_ = [&service](const Device& d, pin::pinAction a, std::string_view secret,
                              std::string_view newPin) {
                return service.runPinAction(d, a, secret, newPin);
            };
        }
    }

    // The window closes only once its worker has stored its result (see onClose), so this join
    // waits at most for the worker's last redraw request.
    ~PinActionView() override {
        if (worker_.joinable()) worker_.join();
    }

    void Run(Window& window, QWidget& host) override;
    void Frame(Window& window) override;
    std::optional<std::string> Destroy(Window&) override;

    // From the close event of the top-level widget: false keeps the window (hidden) until the
    // running operation has ended.
    bool onClose();

  private:
    Snapshot snapshot() const;
    // The device list's entry for device_ now, else device_ itself.
    std::shared_ptr<const Device> current() const;
    bool blocked() const;
    void submit();
    void clear();
    void render(const Snapshot& snap);

    PkService& s_;
    const std::shared_ptr<const Device> device_;
    const pin::pinAction action_;
    PinActionRunner run_;
    const std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>();
    std::thread worker_;

    // GUI thread only.
    std::uint64_t number_ = 0;
    bool focused_ = false;
    int submits_ = 0;  // Enter in the last field and submit clicks since the last frame
    bool closing_ = false;
    bool busyStyle_ = false;
    QString primaryStyle_;
    QString busyStyleSheet_;
    QWidget* host_ = nullptr;
    QObject* events_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* fieldBox_ = nullptr;
    std::array<SecretField*, kFieldCount> fields_{};
    QWidget* messageBox_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* submitBtn_ = nullptr;
    QPushButton* closeBtn_ = nullptr;
};

bool WindowEvents::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        window_.Close();
        return true;
    }
    if (event->type() == QEvent::WindowActivate) window_.Invalidate();
    if (event->type() == QEvent::Close && !view_.onClose()) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void PinActionView::Run(Window& window, QWidget& host) {
    host_ = &host;
    number_ = ++lastWindowNumber;
    windowsByNumber()[number_] = window.shared_from_this();
    host.setAutoFillBackground(true);
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, cardBackground);
    host.setPalette(pal);
    events_ = new WindowEvents(*this, window, &host);
    host.installEventFilter(events_);

    const bool unblock = action_ == pin::PinActionUnblock;
    auto* column = new QVBoxLayout(&host);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);

    QLabel* heading = Label(toQ(pin::title(action_)), 20, textPrimary);
    heading->setObjectName("heading");
    heading->setFont(Font(20, QFont::Medium));
    column->addWidget(heading);

    std::string line = device_->TypeName + " — " + device_->Name;
    if (!device_->Certs.empty() && device_->Certs.front()) {
        line += " (" + cert::holderName(*device_->Certs.front()) + ")";
    }
    QLabel* deviceLine = Label(toQ(line), 14, textSecondary);
    deviceLine->setObjectName("deviceLine");
    // Device names and driver texts come from outside: never read them as markup.
    deviceLine->setTextFormat(Qt::PlainText);
    column->addWidget(deviceLine);

    column->addSpacing(8);
    warning_ = Label(QString(), 12, warningText);
    warning_->setObjectName("warning");
    warning_->setTextFormat(Qt::PlainText);
    column->addWidget(warning_);
    hint_ = Label(QString(), 12, textSecondary);
    hint_->setObjectName("hint");
    column->addWidget(hint_);
    column->addSpacing(4);

    fieldBox_ = new QWidget;
    fieldBox_->setObjectName("fields");
    auto* fieldColumn = new QVBoxLayout(fieldBox_);
    fieldColumn->setContentsMargins(0, 0, 0, 0);
    fieldColumn->setSpacing(0);
    const std::array<QString, kFieldCount> captions = {
        unblock ? QStringLiteral("PUK") : QStringLiteral("Одоогийн PIN"),
        QStringLiteral("Шинэ PIN"), QStringLiteral("Шинэ PIN давтах")};
    for (int i = 0; i < kFieldCount; ++i) {
        fieldColumn->addSpacing(4);
        QLabel* caption = Label(captions[i], 12, textSecondary);
        caption->setObjectName(QStringLiteral("fieldLabel%1").arg(i));
        fieldColumn->addWidget(caption);
        auto* edit = new SecretField;
        edit->setObjectName(QStringLiteral("field%1").arg(i));
        edit->setFont(Font(14));
        caption->setBuddy(edit);
        fieldColumn->addWidget(edit);
        fields_[i] = edit;
    }
    column->addWidget(fieldBox_);

    messageBox_ = new QWidget;
    auto* messageColumn = new QVBoxLayout(messageBox_);
    messageColumn->setContentsMargins(0, 10, 0, 0);
    message_ = Label(QString(), 14, validText);
    message_->setObjectName("message");
    message_->setTextFormat(Qt::PlainText);
    messageColumn->addWidget(message_);
    messageBox_->hide();
    column->addWidget(messageBox_);

    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    submitBtn_ = FilledButton(unblock ? QStringLiteral("Тайлах") : QStringLiteral("Солих"),
                              primaryColor, 14);
    submitBtn_->setObjectName("submit");
    primaryStyle_ = submitBtn_->styleSheet();
    busyStyleSheet_ = filledStyle(cancelBackground);
    closeBtn_ = FilledButton(QStringLiteral("Хаах"), cancelBackground, 14);
    closeBtn_->setObjectName("close");
    buttons->addWidget(submitBtn_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(closeBtn_, 0, Qt::AlignVCenter);
    column->addLayout(buttons);

    // Enter moves on to the next field; in the last one it submits like the button. Submits are
    // counted and handled by the next frame, so Enter and a click between two frames meet the
    // same busy test.
    for (int i = 0; i + 1 < kFieldCount; ++i) {
        QObject::connect(fields_[i], &QLineEdit::returnPressed, fields_[i + 1],
                         [next = fields_[i + 1]] { next->setFocus(Qt::TabFocusReason); });
    }
    auto recordSubmit = [this, &window] {
        ++submits_;
        window.Invalidate();
    };
    QObject::connect(fields_[kFieldCount - 1], &QLineEdit::returnPressed, submitBtn_, recordSubmit);
    QObject::connect(submitBtn_, &QPushButton::clicked, submitBtn_, recordSubmit);
    QObject::connect(closeBtn_, &QPushButton::clicked, closeBtn_, [&window] { window.Close(); });
    // Typing refreshes too, so a lock that the latest poll reported shows while the user types.
    for (QLineEdit* f : fields_) {
        QObject::connect(f, &QLineEdit::textEdited, f, [&window] { window.Invalidate(); });
    }
}

std::optional<std::string> PinActionView::Destroy(Window&) {
    clear();
    windowsByNumber().erase(number_);
    // The window record goes before the child widgets do: nothing may reach this view any more.
    host_->removeEventFilter(events_);
    for (QObject* o : std::initializer_list<QObject*>{fields_[0], fields_[1], fields_[2],
                                                      submitBtn_, closeBtn_}) {
        o->disconnect();
    }
    return std::nullopt;
}

void PinActionView::Frame(Window& window) {
    if (!focused_) {
        fields_[0]->setFocus(Qt::ActiveWindowFocusReason);
        window.Raise();
        focused_ = true;
    }
    if (closing_) {
        // Hidden, waiting for the operation to end before the window really goes.
        if (!snapshot().busy) host_->close();
        return;
    }
    for (int n = std::exchange(submits_, 0); n > 0; --n) submit();
    render(snapshot());
}

Snapshot PinActionView::snapshot() const {
    std::lock_guard lock(state_->mu);
    return Snapshot{state_->busy, state_->done, state_->failed, state_->message};
}

std::shared_ptr<const Device> PinActionView::current() const {
    const std::string key = device_->Key();
    if (const SharedDevices list = s_.deviceList() ? s_.deviceList()->Devices() : nullptr) {
        for (const auto& d : *list) {
            if (d && d->Key() == key) return d;
        }
    }
    return device_;
}

bool PinActionView::blocked() const {
    return action_ == pin::PinActionUnblock && current()->Pin.SOLocked;
}

void PinActionView::submit() {
    auto secrets = std::make_unique<Secrets>();
    {
        // Held across the device list read: the window's lock first, the list's second.
        std::lock_guard lock(state_->mu);
        if (state_->busy || state_->done || blocked()) return;
        readField(*fields_[0], secrets->current);
        readField(*fields_[1], secrets->next);
        readField(*fields_[2], secrets->repeat);
        auto checked = pin::validatePinInput(action_, secrets->current, secrets->next,
                                             secrets->repeat, pin::limitsFor(*current()));
        if (!checked) {
            state_->message = std::move(checked.error());
            state_->failed = true;
            return;
        }
        state_->busy = true;
        state_->message = kWaitText;
        state_->failed = false;
    }
    util::WipeString(secrets->repeat);
    clear();

    // The previous worker stored its result before busy could be seen false: this join is short.
    if (worker_.joinable()) worker_.join();
    try {
        worker_ = std::thread([state = state_, run = run_, device = device_, action = action_,
                               secrets = std::move(secrets), number = number_]() mutable {
            std::expected<void, std::string> result;
            try {
                result = run(*device, action, secrets->current, secrets->next);
            } catch (const std::exception& e) {
                result = std::unexpected(std::string(e.what()));
            }
            secrets.reset();
            {
                std::lock_guard lock(state->mu);
                state->busy = false;
                if (result) {
                    state->failed = false;
                    state->done = true;
                    state->message = successText(action);
                } else {
                    state->failed = true;
                    state->message = std::move(result.error());
                }
            }
            redrawWindow(number);
        });
    } catch (const std::system_error& e) {
        // At the process limit: the window says so, and the user may try again.
        std::lock_guard lock(state_->mu);
        state_->busy = false;
        state_->failed = true;
        state_->message = e.what();
    }
}

void PinActionView::clear() {
    for (SecretField* f : fields_) {
        if (f) wipeField(*f);
    }
}

bool PinActionView::onClose() {
    clear();
    if (!snapshot().busy) return true;
    closing_ = true;
    host_->hide();
    return false;
}

void PinActionView::render(const Snapshot& snap) {
    const std::shared_ptr<const Device> cur = current();
    const bool isBlocked = blocked();

    warning_->setText(toQ(warningFor(action_, cur->Pin)));
    setTextColor(*warning_, isBlocked ? errorText : warningText);
    hint_->setText(toQ(pin::limitsFor(*cur).hint()));

    const bool entering = !snap.done && !isBlocked;
    fieldBox_->setVisible(entering);

    messageBox_->setVisible(!snap.message.empty());
    message_->setText(toQ(snap.message));
    setTextColor(*message_, snap.failed ? errorText : snap.busy ? textSecondary : validText);

    submitBtn_->setVisible(entering);
    if (busyStyle_ != snap.busy) {
        busyStyle_ = snap.busy;
        submitBtn_->setStyleSheet(snap.busy ? busyStyleSheet_ : primaryStyle_);
    }
    if (!entering && !closeBtn_->hasFocus()) closeBtn_->setFocus(Qt::OtherFocusReason);
}

}  // namespace

std::shared_ptr<View> newPinActionWindow(PkService& service, std::shared_ptr<const Device> device,
                                         pin::pinAction action, PinActionRunner run) {
    return std::make_shared<PinActionView>(service, std::move(device), action, std::move(run));
}

void openPinActionWindow(Application& app, PkService& service, std::shared_ptr<const Device> device,
                         pin::pinAction action) {
    if (!device) return;
    app.NewWindow(pin::title(action), newPinActionWindow(service, std::move(device), action),
                  WindowOptions{440, 480});
}

}  // namespace tavro::ui
