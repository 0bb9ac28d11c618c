// The PIN change and unblock window against SoftHSM tokens and a virtual ID card, through the
// service's real PIN operation. A counting wrapper around that operation counts (and, when asked,
// holds) what reaches the drivers.
//
// TAVRO_SCREENSHOT_DIR=<folder> saves the window in its entering, busy, blocked and done states as
// PNG files there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "idcard/scard_drive.hpp"
#include "rigs/pcsc/rig_fixture.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "service/no_readers.hpp"
#include "service/pk_service.hpp"
#include "service/pk_service_access.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/pin_action_window.hpp"
#include "ui/ui_fixture.hpp"
#include "util/base64.hpp"

namespace tavro::ui {
namespace {

using uitest::pumpPosted;
using uitest::pumpUntil;

// The window's texts, compared character for character with what its labels show.
constexpr const char* kWait = "Түр хүлээнэ үү…";
constexpr const char* kChanged = "PIN амжилттай солигдлоо.";
constexpr const char* kUnblocked = "PIN-ийн түгжээ тайлагдаж, шинэ PIN тохируулагдлаа.";
constexpr const char* kChangeLastRow = "PIN-ийг хэд хэдэн удаа буруу оруулбал токен түгжигдэнэ.";
constexpr const char* kUnblockLastRow =
    "PUK-ийг хэд хэдэн удаа буруу оруулбал токен бүрмөсөн түгжигдэнэ.";
constexpr const char* kPukLocked =
    "PUK түгжигдсэн тул тайлах боломжгүй. Токеныг олгогч байгууллагад хандана уу.";

// Builds a service that reports linux, takes its PKCS#11 modules from `libs` and its card access
// from `card`. Its notify function is replaced with one that does nothing.
std::shared_ptr<PkService> makeService(std::string libs, SCardDrive card) {
    platform::PlatformInfo gi;
    gi.OSName = "linux";
    PkService::Options options;
    options.sCard = std::move(card);
    auto svc = New(gi, {}, "device", 0, std::make_shared<DeviceList>(), std::move(libs),
                   std::move(options));
    PkServiceTestAccess::notify(*svc) = [](const std::string&, const std::string&) {};
    return svc;
}

// Wraps the service's PIN operation: counts the calls and, while held, keeps each call waiting
// before it reaches the driver.
class CountingRunner {
  public:
    explicit CountingRunner(PkService& service) : service_(service) {}
    // Releasing in the destructor keeps a held call from staying blocked in its wait once the
    // counter goes.
    ~CountingRunner() { release(); }

    // Each call counts itself under the lock, wakes the other waiters, and then waits while held_
    // is set. The lock is dropped before the real operation, so calls() and release() never wait
    // on a driver.
    PinActionRunner runner() {
        return [this](const Device& d, pin::pinAction a, std::string_view secret,
                      std::string_view newPin) {
            {
                std::unique_lock lock(mu_);
                ++calls_;
                changed_.notify_all();
                // The predicate is checked again on every wakeup, so only release() clearing held_
                // lets a held call go on.
                changed_.wait(lock, [this] { return !held_; });
            }
            return service_.runPinAction(d, a, secret, newPin);
        };
    }
    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        held_ = false;
        changed_.notify_all();
    }
    int calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

  private:
    PkService& service_;
    // Mutable so that the const calls() can lock it.
    mutable std::mutex mu_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool held_ = false;
};

// The widgets of an open window, found by name.
struct WindowWidgets {
    QWidget* top = nullptr;

    // The three fields are named field0 to field2. A name outside that range gives nullptr.
    QLineEdit* field(int i) const {
        return top->findChild<QLineEdit*>(QStringLiteral("field%1").arg(i));
    }
    QLabel* label(const char* name) const { return top->findChild<QLabel*>(name); }
    QPushButton* button(const char* name) const { return top->findChild<QPushButton*>(name); }
    // Assumes a label of that name exists, because the result of findChild is used without a
    // check.
    QString text(const char* name) const { return label(name)->text(); }
    QColor color(const char* name) const {
        return label(name)->palette().color(QPalette::WindowText);
    }
    std::vector<QString> fieldTexts() const {
        return {field(0)->text(), field(1)->text(), field(2)->text()};
    }
    bool fieldsShown() const {
        return field(0)->isVisible() && field(1)->isVisible() && field(2)->isVisible();
    }
    bool submitShown() const { return button("submit")->isVisible(); }
    // The fill of a filled button, read beside its text.
    QColor buttonColor(const char* name) const {
        QPushButton* b = button(name);
        // At x = 6 and half the button's height, the pixel lies in the filled area left of the
        // button text.
        return b->grab().toImage().pixelColor(6, b->height() / 2);
    }
    void type(const std::vector<QString>& texts) const {
        // Types texts[i] into field i, so at most three texts can be given.
        for (int i = 0; i < static_cast<int>(texts.size()); ++i)
            QTest::keyClicks(field(i), texts[i]);
    }
};

void screenshot(const WindowWidgets& w, const std::string& name) {
    const char* dir = std::getenv("TAVRO_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    // Creates the folder first, so a screenshot folder that does not exist yet still receives the
    // files.
    std::filesystem::create_directories(dir);
    w.top->grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

std::string describe(QColor c) {
    // Compares colours as #AARRGGBB strings, so a failed EXPECT_COLOR prints two readable hex
    // values.
    return c.name(QColor::HexArgb).toStdString();
}
#define EXPECT_COLOR(actual, expected) EXPECT_EQ(describe(actual), describe(expected))

// Shared by the token and the card fixtures: the window manager, the service, the counter, and
// opening a window the way the main window does.
class WindowHarness {
  protected:
    // The counter holds a reference to the service. Declaring counter_ after svc_ destroys it
    // first.
    void start(std::shared_ptr<PkService> svc) {
        app_ = Application::NewApplication(root_);
        svc_ = std::move(svc);
        counter_ = std::make_unique<CountingRunner>(*svc_);
    }
    // The held operation is released first, then the shutdown context is cancelled, and the test
    // waits for every window to end. Posted deletions are pumped after the application goes.
    void stop() {
        // A test that failed while holding the operation must not leave its window waiting.
        if (counter_) counter_->release();
        root_.Cancel();
        EXPECT_TRUE(pumpUntil([this] { return app_->Active() == 0; }));
        app_.reset();
        pumpPosted();
    }

    // Polls the service's own drives, so deviceList reflects the rig's current token and card
    // state.
    void poll() { svc_->pollDevices(svc_->deviceDrives()); }
    // Returns the first listed device whose name ends with the suffix, or nullptr when no list
    // exists yet or none matches.
    std::shared_ptr<const Device> listed(std::string_view nameSuffix) const {
        if (auto list = svc_->deviceList()->Devices()) {
            for (const auto& d : *list) {
                if (d->Name.ends_with(nameSuffix)) return d;
            }
        }
        return nullptr;
    }

    // Opens a window with the counting operation; the test keeps only a weak handle, as the
    // device list does.
    WindowWidgets open(std::shared_ptr<const Device> device, pin::pinAction action,
                       std::weak_ptr<Window>* handle = nullptr) {
        // The window gets the counting runner in place of the service's operation, at the same 440
        // by 440 size the openers use.
        std::weak_ptr<Window> window = app_->NewWindow(
            pin::title(action),
            newPinActionWindow(*svc_, std::move(device), action, counter_->runner()),
            WindowOptions{440, 480});
        // Waits until the widget exists and is visible. If it never does, the returned top is
        // nullptr and the EXPECT has already failed.
        EXPECT_TRUE(pumpUntil([&] {
            auto w = window.lock();
            return w && w->Widget() && w->Widget()->isVisible();
        }));
        if (handle) *handle = window;
        auto w = window.lock();
        return WindowWidgets{w ? w->Widget() : nullptr};
    }

    ShutdownContext root_;
    std::unique_ptr<Application> app_;
    std::shared_ptr<PkService> svc_;
    std::unique_ptr<CountingRunner> counter_;
};

// One token per test, so that PIN changes never meet; all of type 562.
class TokenWindowTest : public ::testing::Test, protected WindowHarness {
  protected:
    static void SetUpTestSuite() {
        // The static local adds the tokens once per process, even when the suite runs again under
        // repetition. Each test uses its own labelled token, so no test meets another's changed
        // PIN.
        static const bool provisioned = [] {
            // Each token has a key and certificate, so a new PIN can be proven by a signature.
            rig::CertObject cert = rig::Cert(0);
            cert.subject = {{"CN", "Bat Dorj"}};
            std::vector<rig::TokenRecipe> tokens;
            for (const char* label : {"T562-change", "T562-wrong", "T562-refused", "T562-once",
                                      "T562-locked", "T562-flags", "T562-closed"}) {
                tokens.push_back(rig::Token(label, {cert}));
            }
            rig::sharedRig().AddTokens(tokens);
            return true;
        }();
        (void)provisioned;
    }
    void SetUp() override {
        // ResetShim runs before and after each test, as the locked-token test uses it to drop a
        // configured lock, so flags set by one test do not reach the next.
        rig::sharedRig().ResetShim();
        start(makeService(rig::sharedRig().LibDir(),
                          NewSCardDrive(std::make_shared<tavro::testing::NoReaders>())));
        poll();
    }
    void TearDown() override {
        stop();
        rig::sharedRig().ResetShim();
    }

    // The token of `label` as the latest poll listed it.
    std::shared_ptr<const Device> token(const std::string& label) {
        auto d = listed(label);
        EXPECT_TRUE(d) << label << " is not listed";
        return d;
    }
    // Starts from the 562 defaults and sets flags for this one label. A poll must follow before
    // the service lists them.
    void setFlags(const std::string& label, CK_FLAGS flags) {
        rig::ShimSettings s = rig::SoftHsmRig::Defaults(562);
        s.tokenFlags = {{label, flags}};
        rig::sharedRig().Configure(562, s);
    }
    // A signature with the token's first key under `pin`.
    bool signs(const Device& d, const std::string& pin) {
        // Signs through the USB service of the device's type. A signature is produced only if
        // `pin` is the token's current PIN.
        SignatureRequest req;
        req.Type = d.Type;
        req.Slot = d.Slot;
        req.Pin = pin;
        req.Data = util::Base64Encode(std::string_view("signed after the change"));
        return svc_->getUSBService(d.Type).Sign(req).has_value();
    }
};

TEST_F(TokenWindowTest, RightPinChangesItAndLeavesOnlyTheOutcome) {
    auto dev = token("T562-change");
    ASSERT_TRUE(dev);
    WindowWidgets w = open(dev, pin::PinActionChange);
    ASSERT_TRUE(w.top);
    screenshot(w, "pin_change_entering");

    EXPECT_EQ(w.text("heading"), "PIN солих");
    EXPECT_EQ(w.text("deviceLine").toStdString(),
              dev->TypeName + " — " + dev->Name + " (Bat Dorj)");
    EXPECT_EQ(w.text("warning"), kChangeLastRow);
    EXPECT_COLOR(w.color("warning"), warningText);
    EXPECT_EQ(w.text("hint").toStdString(), pin::limitsFor(*dev).hint());
    EXPECT_FALSE(w.label("message")->isVisible());
    EXPECT_EQ(w.label("fieldLabel0")->text(), "Одоогийн PIN");
    EXPECT_EQ(w.label("fieldLabel1")->text(), "Шинэ PIN");
    EXPECT_EQ(w.label("fieldLabel2")->text(), "Шинэ PIN давтах");
    EXPECT_EQ(w.field(0)->echoMode(), QLineEdit::Password);
    // Focus starts in the first field, so the user can type at once.
    EXPECT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == w.field(0); }));

    // Enter walks through the fields and submits from the last one.
    QTest::keyClicks(w.field(0), "1234");
    QTest::keyClick(w.field(0), Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), w.field(1));
    QTest::keyClicks(w.field(1), "new-pin-1");
    QTest::keyClick(w.field(1), Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), w.field(2));
    QTest::keyClicks(w.field(2), "new-pin-1");
    QTest::keyClick(w.field(2), Qt::Key_Return);

    // After success, only the outcome and the closing button are left. The two signatures then
    // prove on the token itself that the PIN changed.
    ASSERT_TRUE(pumpUntil([&] { return w.text("message") == kChanged; }));
    screenshot(w, "pin_change_done");
    EXPECT_COLOR(w.color("message"), validText);
    EXPECT_FALSE(w.fieldsShown());
    EXPECT_FALSE(w.submitShown());
    EXPECT_TRUE(w.button("close")->isVisible());
    EXPECT_TRUE(w.label("warning")->isVisible());
    EXPECT_TRUE(w.label("hint")->isVisible());
    EXPECT_EQ(counter_->calls(), 1);

    EXPECT_TRUE(signs(*dev, "new-pin-1"));
    EXPECT_FALSE(signs(*dev, "1234"));
}

TEST_F(TokenWindowTest, WrongPinShowsTheDriversTextAndTheEmptiedFieldsAgain) {
    auto dev = token("T562-wrong");
    ASSERT_TRUE(dev);
    // What the driver says to this wrong PIN.
    auto direct = svc_->runPinAction(*dev, pin::PinActionChange, "9999", "5678");
    ASSERT_FALSE(direct);
    ASSERT_FALSE(direct.error().empty());

    WindowWidgets w = open(dev, pin::PinActionChange);
    w.type({"9999", "5678", "5678"});
    QTest::mouseClick(w.button("submit"), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] {
        return w.text("message") == QString::fromStdString(direct.error());
    })) << w.text("message").toStdString();
    EXPECT_COLOR(w.color("message"), errorText);
    EXPECT_TRUE(w.fieldsShown());
    // After a failure, every field is emptied, so no secret stays in the window.
    EXPECT_THAT(w.fieldTexts(), ::testing::Each(QString()));
    EXPECT_TRUE(w.submitShown());
    EXPECT_COLOR(w.buttonColor("submit"), primaryColor);
    EXPECT_EQ(counter_->calls(), 1);

    // The user can try again in the same window.
    w.type({"1234", "5678", "5678"});
    QTest::mouseClick(w.button("submit"), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return w.text("message") == kChanged; }));
    EXPECT_EQ(counter_->calls(), 2);
}

TEST_F(TokenWindowTest, RefusedInputKeepsTheFieldsAndStartsNothing) {
    auto dev = token("T562-refused");
    ASSERT_TRUE(dev);
    struct Case {
        pin::pinAction action;
        std::vector<QString> typed;
    };
    // Each case must fail the validator, so none of them may reach the runner.
    const std::vector<Case> cases = {
        {pin::PinActionChange, {"1234", "5678", "5679"}},      // the repetition differs
        {pin::PinActionChange, {"1234", "1234", "1234"}},      // new equals current
        {pin::PinActionChange, {"1234", "56 78", "56 78"}},    // a space
        {pin::PinActionChange, {"123", "5678", "5678"}},       // current too short
        {pin::PinActionUnblock, {"1234567", "5678", "5678"}},  // PUK too short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed[0].toStdString() + " / " + c.typed[1].toStdString() + " / " +
                     c.typed[2].toStdString());
        // The expected message is the validator's own error for the same input and limits, so the
        // window is held to that exact text.
        const auto expected =
            pin::validatePinInput(c.action, c.typed[0].toStdString(), c.typed[1].toStdString(),
                                  c.typed[2].toStdString(), pin::limitsFor(*dev));
        ASSERT_FALSE(expected);

        std::weak_ptr<Window> handle;
        WindowWidgets w = open(dev, c.action, &handle);
        w.type(c.typed);
        QTest::keyClick(w.field(2), Qt::Key_Return);
        ASSERT_TRUE(pumpUntil([&] { return w.label("message")->isVisible(); }));
        EXPECT_EQ(w.text("message").toStdString(), expected.error());
        EXPECT_COLOR(w.color("message"), errorText);
        // Refused input stays in the fields as typed, so the user can correct it.
        EXPECT_EQ(w.fieldTexts(), c.typed);
        EXPECT_COLOR(w.buttonColor("submit"), primaryColor);
        EXPECT_EQ(counter_->calls(), 0);
        if (&c == &cases.front()) screenshot(w, "pin_change_refused");
        // Each window is closed, and its expiry awaited, before the next case opens one.
        handle.lock()->Close();
        ASSERT_TRUE(pumpUntil([&] { return handle.expired(); }));
    }
}

TEST_F(TokenWindowTest, EnterAndClickInOneRefreshStartOneOperationAndBusyIgnoresMore) {
    auto dev = token("T562-once");
    ASSERT_TRUE(dev);
    std::weak_ptr<Window> handle;
    WindowWidgets w = open(dev, pin::PinActionChange, &handle);
    // Held before anything is submitted, so the first operation stays in the runner while the
    // window is busy.
    counter_->hold();

    w.type({"1234", "5678", "5678"});
    // Both reach the window before its next refresh.
    QTest::keyClick(w.field(2), Qt::Key_Return);
    QTest::mouseClick(w.button("submit"), Qt::LeftButton);
    // One operation reached the driver; the other submit found the window busy (had it been
    // taken, the fields it found empty would have replaced the waiting text with a refusal).
    ASSERT_TRUE(pumpUntil([&] { return counter_->calls() == 1; }));
    pumpPosted();
    EXPECT_EQ(w.text("message"), kWait);
    screenshot(w, "pin_change_busy");
    EXPECT_COLOR(w.color("message"), textSecondary);
    EXPECT_COLOR(w.buttonColor("submit"), cancelBackground);
    // The fields are emptied at the moment of submitting, which is why a second accepted submit
    // would have found them empty.
    EXPECT_THAT(w.fieldTexts(), ::testing::Each(QString()));

    // While the operation waits, the window goes on refreshing, and submits take nothing: what
    // was typed meanwhile stays in the fields.
    const std::vector<QString> typed = {"1234", "5678", "5678"};
    w.type(typed);
    QTest::mouseClick(w.button("submit"), Qt::LeftButton);
    QTest::keyClick(w.field(2), Qt::Key_Return);
    // Frames must grow, which proves at least one refresh happened while busy, with the typed text
    // and the submits already delivered.
    const int frames = handle.lock()->Frames();
    ASSERT_TRUE(pumpUntil([&] { return handle.lock()->Frames() > frames; }));
    pumpPosted();
    EXPECT_EQ(w.text("message"), kWait);
    EXPECT_EQ(w.fieldTexts(), typed);
    EXPECT_EQ(counter_->calls(), 1);

    // Released, the one held call changes the PIN to 5678. No second call follows.
    counter_->release();
    ASSERT_TRUE(pumpUntil([&] { return w.text("message") == kChanged; }));
    EXPECT_EQ(counter_->calls(), 1);
    EXPECT_TRUE(signs(*dev, "5678"));
}

TEST_F(TokenWindowTest, UnblockOfAnSoLockedTokenOffersNothingUntilThePollClearsIt) {
    // After the poll, the SO-locked flag shows up as the record's Pin.SOLocked.
    setFlags("T562-locked", CKF_SO_PIN_LOCKED);
    poll();
    auto dev = token("T562-locked");
    ASSERT_TRUE(dev);
    ASSERT_TRUE(dev->Pin.SOLocked);

    // Opened the way the device list opens it: each call a new window of its own.
    const QString title = "PIN түгжээ тайлах";
    openPinActionWindow(*app_, *svc_, dev, pin::PinActionUnblock);
    openPinActionWindow(*app_, *svc_, dev, pin::PinActionUnblock);
    std::vector<QWidget*> opened;
    ASSERT_TRUE(pumpUntil([&] {
        opened.clear();
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->isVisible() && top->windowTitle() == title) opened.push_back(top);
        }
        return opened.size() == 2;
    }));
    // Two opens give two windows, not one window brought forward.
    EXPECT_NE(opened[0], opened[1]);
    for (QWidget* top : opened) {
        WindowWidgets w{top};
        EXPECT_EQ(top->size(), QSize(440, 480));
        EXPECT_EQ(w.text("warning"), kPukLocked);
        EXPECT_COLOR(w.color("warning"), errorText);
        EXPECT_FALSE(w.fieldsShown());
        EXPECT_FALSE(w.submitShown());
        EXPECT_TRUE(w.button("close")->isVisible());
        EXPECT_FALSE(w.label("message")->isVisible());
    }
    screenshot(WindowWidgets{opened[0]}, "pin_unblock_blocked");
    // "Хаах" closes one of them.
    QTest::mouseClick(WindowWidgets{opened[0]}.button("close"), Qt::LeftButton);
    // Active counts the windows still open, so closing one leaves one.
    ASSERT_TRUE(pumpUntil([&] { return app_->Active() == 1; }));

    // A window whose record is still the locked one follows the next poll, which no longer
    // reports the lock: it offers the PUK entry.
    std::weak_ptr<Window> handle;
    // `dev` is still the record from the locked poll, so the window opens without fields.
    WindowWidgets w = open(dev, pin::PinActionUnblock, &handle);
    ASSERT_FALSE(w.fieldsShown());
    rig::sharedRig().ResetShim();
    poll();
    ASSERT_FALSE(token("T562-locked")->Pin.SOLocked);
    // Invalidate makes the window refresh. It then reads the state from the latest poll rather
    // than from the record it was opened with.
    handle.lock()->Invalidate();
    ASSERT_TRUE(pumpUntil([&] { return w.text("warning") == kUnblockLastRow; }));
    EXPECT_COLOR(w.color("warning"), warningText);
    EXPECT_TRUE(w.fieldsShown());
    EXPECT_TRUE(w.submitShown());
    EXPECT_EQ(w.label("fieldLabel0")->text(), "PUK");

    // Escape closes it.
    QTest::keyClick(w.field(0), Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return handle.expired(); }));
    EXPECT_EQ(app_->Active(), 1);
}

TEST_F(TokenWindowTest, WarningFollowsThePinStateOfTheLatestPoll) {
    auto dev = token("T562-flags");
    ASSERT_TRUE(dev);
    std::weak_ptr<Window> change, unblock;
    WindowWidgets c = open(dev, pin::PinActionChange, &change);
    WindowWidgets u = open(dev, pin::PinActionUnblock, &unblock);

    struct Row {
        CK_FLAGS flags;
        const char* change;
        const char* unblock;
    };
    // Each row pairs token flags with the warning the change window and the unblock window must
    // show after the next poll.
    const std::vector<Row> rows = {
        {CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY,
         "PIN түгжигдсэн байна. \"PIN түгжээ тайлах (PUK)\"-ыг ашиглана уу.", kUnblockLastRow},
        {CKF_USER_PIN_FINAL_TRY | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW,
         "Анхаар: PIN-ийг дахин буруу оруулбал токен түгжигдэнэ!",
         "Анхаар: PUK-ийг дахин буруу оруулбал токен бүрмөсөн түгжигдэнэ!"},
        {CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_COUNT_LOW, kChangeLastRow,
         "Анхаар: PUK-ийг өмнө нь буруу оруулсан байна. Сайн шалгаж оруулна уу."},
        {0, kChangeLastRow, kUnblockLastRow},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.flags);
        setFlags("T562-flags", r.flags);
        poll();
        // Both windows are made to refresh after each poll, so they read the new flags.
        change.lock()->Invalidate();
        unblock.lock()->Invalidate();
        ASSERT_TRUE(pumpUntil([&] { return c.text("warning") == r.change; }))
            << c.text("warning").toStdString();
        ASSERT_TRUE(pumpUntil([&] { return u.text("warning") == r.unblock; }))
            << u.text("warning").toStdString();
        EXPECT_COLOR(c.color("warning"), warningText);
        EXPECT_COLOR(u.color("warning"), warningText);
        EXPECT_TRUE(c.fieldsShown());
        EXPECT_TRUE(u.fieldsShown());
    }
}

TEST_F(TokenWindowTest, WindowClosedWhileBusyLetsTheOperationFinish) {
    auto dev = token("T562-closed");
    ASSERT_TRUE(dev);
    std::weak_ptr<Window> handle;
    WindowWidgets w = open(dev, pin::PinActionChange, &handle);
    counter_->hold();
    w.type({"1234", "5678", "5678"});
    QTest::keyClick(w.field(2), Qt::Key_Return);
    // Waits until the operation is held in the runner and the window shows its waiting text.
    ASSERT_TRUE(pumpUntil([&] { return counter_->calls() == 1 && w.text("message") == kWait; }));

    // Typed while busy, then Escape: the window goes at once, its widgets and record included,
    // and its text is overwritten where it lies (a copy that shares the field's buffer reads as
    // zeros afterwards).
    QTest::keyClicks(w.field(0), "typed-meanwhile");
    const QString shared = w.field(0)->text();
    ASSERT_EQ(shared, QStringLiteral("typed-meanwhile")) << "an empty copy would read as wiped";
    const QPointer<QWidget> top = w.top;
    QTest::keyClick(w.field(0), Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return top.isNull() && handle.expired(); }));
    // The copy now holds as many characters as before, every one of them zero, which shows that
    // the shared buffer was overwritten in place.
    EXPECT_EQ(shared, QString(shared.size(), QChar(0)));
    // The closed window is still counted while its operation runs. Wait, given a deadline that has
    // already passed, lists the name of what is still running.
    EXPECT_EQ(app_->Active(), 1) << "counted until its operation ends";
    EXPECT_THAT(app_->Wait(std::chrono::steady_clock::now()), ::testing::ElementsAre("PIN change"));

    // Once released, the operation finishes with no window left, and Active drops to zero.
    counter_->release();
    ASSERT_TRUE(pumpUntil([&] { return app_->Active() == 0; }));
    // The operation ran to its end.
    EXPECT_TRUE(signs(*dev, "5678"));
    EXPECT_EQ(counter_->calls(), 1);
}

// ID cards in a private pcscd.
class CardWindowTest : public rig::PcscRigTest, protected WindowHarness {
  protected:
    void SetUp() override {
        rig::PcscRigTest::SetUp();
        // A skipped rig leaves app_ unset, which is why TearDown checks it before calling stop().
        if (IsSkipped()) return;
        card_ = &InsertCard(rig::ProfileFor(rig::kAtr20a, Identity()), 0);
        // A module folder that does not exist gives no PKCS#11 tokens, so the card is the only
        // device listed.
        start(makeService("/nonexistent", NewSCardDrive()));
        poll();
    }
    void TearDown() override {
        if (app_) stop();
        rig::PcscRigTest::TearDown();
    }

    rig::VirtualCard* card_ = nullptr;
};

TEST_F(CardWindowTest, BothWindowsShowTheLastRowAndTheCardsRange) {
    // The card is listed under a name ending with its reader's name.
    auto dev = listed(card_->Reader());
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->Type, kTypeIdCard);
    const QString hint = "Шинэ PIN: 4–8 тэмдэгт (латин үсэг, тоо)";

    WindowWidgets u = open(dev, pin::PinActionUnblock);
    EXPECT_EQ(u.text("heading"), "PIN түгжээ тайлах");
    EXPECT_EQ(u.text("warning"), kUnblockLastRow);
    EXPECT_EQ(u.text("hint"), hint);
    EXPECT_EQ(u.label("fieldLabel0")->text(), "PUK");
    EXPECT_EQ(u.button("submit")->text(), "Тайлах");

    WindowWidgets c = open(dev, pin::PinActionChange);
    EXPECT_EQ(c.text("warning"), kChangeLastRow);
    EXPECT_EQ(c.text("hint"), hint);
    EXPECT_EQ(c.label("fieldLabel0")->text(), "Одоогийн PIN");

    // The card's range holds: nine characters are refused, four reach the card.
    c.type({"1234", "123456789", "123456789"});
    QTest::keyClick(c.field(2), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return c.label("message")->isVisible(); }));
    EXPECT_EQ(c.text("message"), "Шинэ PIN хамгийн ихдээ 8 тэмдэгт байна");
    for (int i = 0; i < 3; ++i) c.field(i)->clear();
    c.type({"1234", "4321", "4321"});
    QTest::keyClick(c.field(2), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return c.text("message") == kChanged; }));
    // The card now holds the four-character PIN, padded to eight places as the expected value
    // shows.
    EXPECT_EQ(card_->WithApp([](rig::CardApp& app) { return app.Pin(); }), "43210000");

    // The unblock window was opened before the change and still works afterwards.
    u.type({"12345678", "5555", "5555"});
    QTest::keyClick(u.field(2), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return u.text("message") == kUnblocked; }));
    EXPECT_EQ(card_->WithApp([](rig::CardApp& app) { return app.Pin(); }), "55550000");
    // Two calls: the change and the unblock. The refused nine-character attempt never reached the
    // runner.
    EXPECT_EQ(counter_->calls(), 2);
}

}  // namespace
}  // namespace tavro::ui
