/*
 * Builds the PIN change or unblock window and carries one submit through it. Enter in the last
 * field and the submit button only count a submit; Frame handles them, checks the three texts with
 * pin::validatePinInput, and then hands the device operation to a window job off the GUI thread.
 * The job's result comes back through finished into outcome_. render then redraws from outcome_
 * and from the device list's current entry, so a lock reported by a later poll shows without
 * reopening. Destroy wipes the fields and cuts every connection and the event filter.
 */
#include "ui/pin_action_window.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <array>
#include <exception>
#include <initializer_list>
#include <optional>
#include <utility>

#include "cert/expiry.hpp"
#include "service/pk_service.hpp"
#include "ui/application.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/secret_field.hpp"
#include "ui/theme.hpp"
#include "ui/window_job.hpp"
#include "ui/window_parts.hpp"
#include "util/secret.hpp"

namespace tavro::ui {

namespace {

// Sizes fields_ and the captions; Destroy's disconnect list names fields 0 to 2 directly, so it
// holds exactly three.
constexpr int kFieldCount = 3;

const char* const kWaitText = "Түр хүлээнэ үү…";

// Unblock uses the PUK warning alone. For a change, UserLocked is tested first, so a device that
// is both locked and on its final try shows the lock text.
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

// The outcome shown: the operation's state as the window last heard of it.
struct Outcome {
    // Starts all false with no message. busy lasts while a job runs, and done (success) stops any
    // further submit.
    bool busy = false;
    // Once set, render hides the fields and the submit button for good, since nothing clears it.
    bool done = false;
    // Marks the message as an error, for a rejected input as well as a failed operation.
    bool failed = false;
    std::string message;
};

// The three texts of one submit, wiped however they go out of scope.
struct Secrets {
    // Not copyable, so only the one shared owner in submit wipes the texts. That happens when
    // submit returns on rejected input, when the job resets it, or when the job's function is
    // destroyed.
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
    // assign reuses the Secrets string, so the copy is wiped by that struct's destructor.
    out.assign(edit.Utf8().view());
}

void wipeField(SecretField& edit) {
    edit.Wipe();
}

// The style of a standard filled button in another colour (the submit button turns grey while
// an operation runs).
QString filledStyle(QColor background) {
    // FilledButton builds the sheet from the colour, so a throwaway button yields the grey
    // variant; unique_ptr deletes it on return.
    std::unique_ptr<QPushButton> probe(FilledButton(QString(), background));
    return probe->styleSheet();
}

// The window's activation refreshes it, so a lock the latest poll reported shows at once.
class RefreshOnActivate final : public QObject {
  public:
    RefreshOnActivate(Window& window, QObject* parent) : QObject(parent), window_(window) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returns the base result, so the activation still reaches the window.
        if (event->type() == QEvent::WindowActivate) window_.Invalidate();
        return QObject::eventFilter(watched, event);
    }

  private:
    Window& window_;
};

class PinActionView final : public View {
  public:
    PinActionView(PkService& service, std::shared_ptr<const Device> device, pin::pinAction action,
                  PinActionRunner run)
        : s_(service), device_(std::move(device)), action_(action), run_(std::move(run)) {
        // The default runner captures the service by reference, which is why the service must
        // outlive the window.
        if (!run_) {
            run_ = [&service](const Device& d, pin::pinAction a, std::string_view secret,
                              std::string_view newPin) {
                return service.runPinAction(d, a, secret, newPin);
            };
        }
    }

    void Run(Window& window, QWidget& host) override;
    void Frame(Window& window) override;
    std::optional<std::string> Destroy(Window&) override;

  private:
    // The device list's entry for device_ now, else device_ itself.
    std::shared_ptr<const Device> current() const;
    bool blocked() const;
    void submit(Window& window);
    void finished(std::expected<void, std::string> result);
    void clear();
    void render();

    PkService& s_;
    const std::shared_ptr<const Device> device_;
    const pin::pinAction action_;
    PinActionRunner run_;

    // GUI thread only.
    Outcome outcome_;
    bool focused_ = false;
    int submits_ = 0;  // Enter in the last field and submit clicks since the last frame
    // Remembers which sheet is applied, so render calls setStyleSheet only when busy changes.
    bool busyStyle_ = false;
    QString primaryStyle_;
    QString busyStyleSheet_;
    QWidget* host_ = nullptr;
    QObject* refresh_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* fieldBox_ = nullptr;
    std::array<SecretField*, kFieldCount> fields_{};
    QWidget* messageBox_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* submitBtn_ = nullptr;
    QPushButton* closeBtn_ = nullptr;
};

void PinActionView::Run(Window& window, QWidget& host) {
    host_ = &host;
    host.setAutoFillBackground(true);
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, cardBackground);
    host.setPalette(pal);
    CloseOnEscape(host, window);
    // Parented to host, so Qt deletes it with the widgets; Destroy removes it from host first.
    refresh_ = new RefreshOnActivate(window, &host);
    host.installEventFilter(refresh_);

    const bool unblock = action_ == pin::PinActionUnblock;
    auto* column = new QVBoxLayout(&host);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);

    QLabel* heading = Label(toQ(pin::title(action_)), 20, textPrimary);
    heading->setObjectName("heading");
    heading->setFont(Font(20, QFont::Medium));
    column->addWidget(heading);

    // Uses device_ as it was when the window opened. The holder is named from the first
    // certificate, and only when that entry is non-null.
    std::string line = device_->TypeName + " — " + device_->Name;
    if (!device_->Certs.empty() && device_->Certs.front()) {
        line += " (" + cert::holderName(*device_->Certs.front()) + ")";
    }
    QLabel* deviceLine = Label(toQ(line), 14, textSecondary);
    deviceLine->setObjectName("deviceLine");
    column->addWidget(deviceLine);

    column->addSpacing(8);
    warning_ = Label(QString(), 12, warningText);
    warning_->setObjectName("warning");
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
    messageColumn->addWidget(message_);
    // Stays hidden until render finds a non-empty message.
    messageBox_->hide();
    column->addWidget(messageBox_);

    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    submitBtn_ = FilledButton(unblock ? QStringLiteral("Тайлах") : QStringLiteral("Солих"),
                              primaryColor, 14);
    submitBtn_->setObjectName("submit");
    // Taken before any render can swap sheets, so it holds the primary colour's sheet.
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
    // Captures window by reference. That is valid only until Destroy disconnects these senders.
    auto recordSubmit = [this, &window] {
        ++submits_;
        window.Invalidate();
    };
    // Example: Enter and then a click before the next frame leave submits_ at 2. Frame calls
    // submit twice; the first sets busy, so the second returns at the guard.
    QObject::connect(fields_[kFieldCount - 1], &QLineEdit::returnPressed, submitBtn_, recordSubmit);
    QObject::connect(submitBtn_, &QPushButton::clicked, submitBtn_, recordSubmit);
    QObject::connect(closeBtn_, &QPushButton::clicked, closeBtn_, [&window] { window.Close(); });
    // Typing refreshes too, so a lock that the latest poll reported shows while the user types.
    for (QLineEdit* f : fields_) {
        QObject::connect(f, &QLineEdit::textEdited, f, [&window] { window.Invalidate(); });
    }
}

// The fields are wiped first. Removing the filter and disconnecting the fields and buttons then
// stop activation, typing, Enter and clicks from touching this view after it is gone.
std::optional<std::string> PinActionView::Destroy(Window&) {
    clear();
    // The window record goes before the child widgets do: nothing may reach this view any more.
    host_->removeEventFilter(refresh_);
    for (QObject* o : std::initializer_list<QObject*>{fields_[0], fields_[1], fields_[2],
                                                      submitBtn_, closeBtn_}) {
        o->disconnect();
    }
    return std::nullopt;
}

void PinActionView::Frame(Window& window) {
    // Only the first frame focuses the first field and raises the window.
    if (!focused_) {
        fields_[0]->setFocus(Qt::ActiveWindowFocusReason);
        window.Raise();
        focused_ = true;
    }
    // exchange resets the count before handling, so submits queued while these run wait for the
    // next frame.
    for (int n = std::exchange(submits_, 0); n > 0; --n) submit(window);
    // Last, so it shows what these submits just decided.
    render();
}

// Searches the list's current snapshot by Key() and skips null entries. With no list or no
// matching entry it falls back to device_.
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
    // Only an unblock can be blocked, and only by the live entry's SOLocked. A change window's
    // UserLocked changes only the warning text.
    return action_ == pin::PinActionUnblock && current()->Pin.SOLocked;
}

void PinActionView::submit(Window& window) {
    // Rejected input leaves busy and done false and keeps the typed texts, so the user can correct
    // them and submit again.
    if (outcome_.busy || outcome_.done || blocked()) return;
    auto secrets = std::make_shared<Secrets>();
    readField(*fields_[0], secrets->current);
    readField(*fields_[1], secrets->next);
    readField(*fields_[2], secrets->repeat);
    auto checked = pin::validatePinInput(action_, secrets->current, secrets->next, secrets->repeat,
                                         pin::limitsFor(*current()));
    if (!checked) {
        outcome_.message = std::move(checked.error());
        outcome_.failed = true;
        return;
    }
    // The repeat text is not needed by the operation, so it is wiped at once. The fields are
    // cleared before the job starts, leaving the only copies in secrets.
    outcome_ = Outcome{true, false, false, kWaitText};
    util::WipeString(secrets->repeat);
    clear();

    StartWindowJob(
        window, action_ == pin::PinActionUnblock ? "PIN unblock" : "PIN change",
        [secrets = std::move(secrets), run = run_, device = device_,
         action = action_]() mutable -> std::expected<void, std::string> {
            std::expected<void, std::string> result;
            try {
                // Exceptions become error text, so a throwing runner still ends in failed and not
                // in an escaped exception on the worker.
                result = run(*device, action, secrets->current, secrets->next);
            } catch (const std::exception& e) {
                result = std::unexpected(std::string(e.what()));
            }
            // Drops the texts on the worker as soon as the operation ends, rather than when the
            // job's function is destroyed.
            secrets.reset();
            return result;
        },
        [this](Window& w, std::expected<void, std::string> result) {
            // Captures this; the pin_action_window header says the result reaches the window only
            // while it is open.
            finished(std::move(result));
            w.Invalidate();
        });
}

// Either way busy ends. On failure another submit is allowed, but the fields were wiped at
// acceptance, so everything must be retyped.
void PinActionView::finished(std::expected<void, std::string> result) {
    if (result) {
        outcome_ = Outcome{false, true, false, successText(action_)};
    } else {
        outcome_ = Outcome{false, false, true, std::move(result.error())};
    }
}

void PinActionView::clear() {
    for (SecretField* f : fields_) {
        // The null test covers a view whose Run never built the fields, since fields_ starts all
        // null.
        if (f) wipeField(*f);
    }
}

void PinActionView::render() {
    const Outcome& snap = outcome_;
    const std::shared_ptr<const Device> cur = current();
    const bool isBlocked = blocked();

    warning_->setText(toQ(warningFor(action_, cur->Pin)));
    setTextColor(*warning_, isBlocked ? errorText : warningText);
    hint_->setText(toQ(pin::limitsFor(*cur).hint()));

    // Example: an unblock whose device reports SOLocked hides the fields and submit even before
    // any attempt, and the warning turns to the error colour.
    const bool entering = !snap.done && !isBlocked;
    fieldBox_->setVisible(entering);

    messageBox_->setVisible(!snap.message.empty());
    message_->setText(toQ(snap.message));
    // failed wins over busy; a message in neither state is the success text, shown in green.
    setTextColor(*message_, snap.failed ? errorText : snap.busy ? textSecondary : validText);

    submitBtn_->setVisible(entering);
    if (busyStyle_ != snap.busy) {
        busyStyle_ = snap.busy;
        submitBtn_->setStyleSheet(snap.busy ? busyStyleSheet_ : primaryStyle_);
    }
    // Checks hasFocus first, so the close button is not refocused on every frame.
    if (!entering && !closeBtn_->hasFocus()) closeBtn_->setFocus(Qt::OtherFocusReason);
}

}  // namespace

std::shared_ptr<View> newPinActionWindow(PkService& service, std::shared_ptr<const Device> device,
                                         pin::pinAction action, PinActionRunner run) {
    return std::make_shared<PinActionView>(service, std::move(device), action, std::move(run));
}

void openPinActionWindow(Application& app, PkService& service, std::shared_ptr<const Device> device,
                         pin::pinAction action) {
    // A null device opens no window.
    if (!device) return;
    app.NewWindow(pin::title(action), newPinActionWindow(service, std::move(device), action),
                  WindowOptions{440, 480, true});
}

}  // namespace tavro::ui
