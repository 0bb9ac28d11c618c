// The PIN entry window over the whole road: a local API request without a PIN opens it, the PIN
// typed into it signs on a SoftHSM token, and every other way out answers "no PIN" with the field
// wiped. Requests run on client threads; the test thread serves the GUI.
//
// With TAVRO_SCREENSHOT_DIR set, the window is saved there as pin_window.png, showing the
// validation message as pin_window_message.png, and with a heading of three 300-character lines
// as pin_window_long_heading.png.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethod>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/freed_blocks.hpp"

#include "model/errors.hpp"
#include "model/records.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "service/agent_fixture.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/pin_action_window.hpp"
#include "ui/pin_window.hpp"
#include "ui/secret_field.hpp"
#include "ui/service_desktop.hpp"
#include "ui/theme.hpp"
#include "ui_fixture.hpp"
#include "util/base64.hpp"
#include "util/secret.hpp"

namespace tavro::uitest {
namespace {

using nlohmann::json;

const QString kTitle = QStringLiteral("Пин код");
const QString kEmptyPinMessage = QStringLiteral("Пин кодоо оруулна уу");

struct TestToken {
    RequestType type;
    std::string label;
    std::string pin;
};
const TestToken kFirst{562, "T562-pinwin", "4711"};
const TestToken kSecond{818, "T818-pinwin", "86420"};

std::vector<std::uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

std::vector<std::uint8_t> unb64(const json& text) {
    auto decoded = util::Base64DecodeStd(text.get<std::string>());
    return decoded ? *decoded : std::vector<std::uint8_t>{};
}

// The open PIN windows, in no particular order.
std::vector<QWidget*> pinWindows() {
    std::vector<QWidget*> found;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle() == kTitle) found.push_back(w);
    }
    return found;
}

std::vector<QWidget*> waitForPinWindows(std::size_t n) {
    pumpUntil([n] { return pinWindows().size() >= n; });
    return pinWindows();
}

QLineEdit* editorOf(QWidget* w) {
    return w->findChild<QLineEdit*>("pinEditor");
}

// The texts of the heading block, top to bottom.
std::vector<QString> heading(QWidget* w) {
    std::vector<QString> texts;
    for (const char* name : {"actionLabel", "systemLabel", "deviceLabel"}) {
        if (auto* l = w->findChild<QLabel*>(name)) texts.push_back(l->text());
    }
    return texts;
}

// Every character of a copy that shared the field's storage is zero once the window is gone.
bool wiped(const QString& held) {
    return !held.isEmpty() && held == QString(held.size(), QChar(0));
}

bool liveEditorHolds(const std::string& pin) {
    for (QWidget* w : QApplication::allWidgets()) {
        auto* e = qobject_cast<QLineEdit*>(w);
        if (e && e->text().contains(QString::fromStdString(pin))) return true;
    }
    return false;
}

void screenshot(QWidget* w, const char* name) {
    const char* dir = std::getenv("TAVRO_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    pumpPosted();
    EXPECT_TRUE(w->grab().save(QString::fromUtf8(dir) + "/" + name));
}

class PinWindowTest : public UiTest {
  protected:
    static void SetUpTestSuite() {
        rig::TokenRecipe first = rig::Token(kFirst.label, {rig::Cert(1)});
        first.pin = kFirst.pin;
        rig::TokenRecipe second = rig::Token(kSecond.label, {rig::Cert(2)});
        second.pin = kSecond.pin;
        rig::sharedRig().AddTokens({first, second});
        servicetest::AgentOptions options;
        options.libsPath = rig::sharedRig().LibDir();
        agent_ = new servicetest::Agent(options);
        // Signing relies on a listing having initialised each token module.
        auto ws = agent_->connect();
        for (const TestToken* t : {&kFirst, &kSecond}) {
            const json list = json::parse(
                ws.Request(json{{"token", "t"}, {"type", t->type}, {"step", 0}}.dump()));
            ASSERT_EQ(list["code"], 200) << list.dump();
        }
    }
    static void TearDownTestSuite() {
        delete agent_;
        agent_ = nullptr;
    }
    void SetUp() override {
        UiTest::SetUp();
        agent_->service->SetDesktop(
            std::make_shared<ui::ServiceDesktop>(*app, *agent_->service, nullptr));
    }
    void TearDown() override {
        agent_->service->SetDesktop(nullptr);
        UiTest::TearDown();
    }

    // Sends one request from a client thread of its own.
    static std::future<json> send(json request) {
        request["token"] = "t";
        return std::async(std::launch::async, [port = agent_->port(), text = request.dump()] {
            apitest::WsTestClient ws(port);
            ws.SendText(text);
            return json::parse(ws.Read(std::chrono::seconds(60)).data);
        });
    }
    static std::future<json> sign(const TestToken& t, const std::string& data) {
        return send({{"type", t.type},
                     {"step", 2},
                     {"slot", 0},
                     {"index", 0},
                     {"data", util::Base64Encode(data)}});
    }
    // The reply, serving the GUI meanwhile.
    static json reply(std::future<json>& f) {
        EXPECT_TRUE(pumpUntil([&] { return f.wait_for(0s) == std::future_status::ready; }, 60s));
        return f.get();
    }

    static void expectSigned(const json& r, const TestToken& t, const std::string& data) {
        ASSERT_EQ(r["code"], 200) << r.dump();
        const auto cert = unb64(r["result"]["cert"]);
        EXPECT_EQ(cert, rig::sharedRig().Token(t.label).certs[0].der);
        EXPECT_TRUE(rig::SoftHsmRig::Verify(cert, bytesOf(data), unb64(r["result"]["signature"])));
    }
    // The dispatcher's answer when the window hands back no PIN (not a token's refusal).
    static void expectNoPin(const json& r) {
        EXPECT_EQ(r["code"], 1003) << r.dump();
        EXPECT_EQ(r["message"], InvalidPin{}.Error());
    }

    static std::string systemHost() {
        const std::string url = agent_->stub.Url("/z");
        const auto start = url.find("://") + 3;
        return url.substr(start, url.find('/', start) - start);
    }

    static servicetest::Agent* agent_;
};
servicetest::Agent* PinWindowTest::agent_ = nullptr;

TEST_F(PinWindowTest, TypedPinSignsAndNoWidgetKeepsIt) {
    const std::string data = "signed through the window";
    auto answer = sign(kFirst, data);

    auto windows = waitForPinWindows(1);
    ASSERT_EQ(windows.size(), 1u);
    QWidget* w = windows[0];
    EXPECT_EQ(heading(w), (std::vector<QString>{
                              QStringLiteral("Гарын үсэг зурах"),
                              QString::fromStdString("Систем: " + systemHost()),
                              QString::fromStdString("Төхөөрөмж: " + requestTypeName(kFirst.type)),
                          }));
    EXPECT_EQ(w->size(), QSize(400, 330));

    QLineEdit* editor = editorOf(w);
    ASSERT_NE(editor, nullptr);
    // The first frame gives the field the focus and raises the window.
    EXPECT_EQ(w->focusWidget(), editor);
    EXPECT_TRUE(pumpUntil([w] { return w->isActiveWindow(); }, 5s));

    QTest::keyClicks(editor, QString::fromStdString(kFirst.pin));
    EXPECT_EQ(editor->displayText(), QString(static_cast<qsizetype>(kFirst.pin.size()), u'*'));
    EXPECT_EQ(editor->text().toStdString(), kFirst.pin);
    // An input method asking about the text around the cursor learns only the mask.
    QInputMethodQueryEvent query(Qt::ImSurroundingText | Qt::ImTextBeforeCursor);
    QApplication::sendEvent(editor, &query);
    EXPECT_EQ(query.value(Qt::ImSurroundingText).toString(), editor->displayText());
    EXPECT_EQ(query.value(Qt::ImTextBeforeCursor).toString(), editor->displayText());
    const QString held = editor->text();
    screenshot(w, "pin_window.png");

    QTest::keyClick(editor, Qt::Key_Return);
    expectSigned(reply(answer), kFirst, data);
    EXPECT_TRUE(wiped(held)) << "the field's text was not overwritten in place";
    EXPECT_TRUE(pumpUntil([] { return pinWindows().empty(); }));
    EXPECT_FALSE(liveEditorHolds(kFirst.pin));
}

TEST_F(PinWindowTest, EveryOtherWayOutAnswersNoPinAndWipesTheField) {
    const struct {
        const char* way;
        std::function<void(QWidget*)> close;
    } cases[] = {
        {"Escape in the field", [](QWidget* w) { QTest::keyClick(editorOf(w), Qt::Key_Escape); }},
        {"Escape on a button",
         [](QWidget* w) {
             QTest::keyClick(w->findChild<QPushButton*>("pinButton"), Qt::Key_Escape);
         }},
        {"Хаах",
         [](QWidget* w) {
             QTest::mouseClick(w->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
         }},
        // What the platform delivers when the window manager closes the window.
        {"window manager", [](QWidget* w) { w->windowHandle()->close(); }},
        // Code that deletes the widget without closing it first.
        {"widget deleted", [](QWidget* w) { delete w; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        auto answer = sign(kFirst, "never signed");
        auto windows = waitForPinWindows(1);
        ASSERT_EQ(windows.size(), 1u);
        QLineEdit* editor = editorOf(windows[0]);
        QTest::keyClicks(editor, QStringLiteral("1234"));
        const QString held = editor->text();

        c.close(windows[0]);
        expectNoPin(reply(answer));
        EXPECT_TRUE(wiped(held));
        EXPECT_TRUE(pumpUntil([] { return pinWindows().empty(); }));
    }
}

TEST_F(PinWindowTest, EmptyPinShowsTheMessageAndTheWindowStays) {
    const std::string data = "after a first empty submit";
    auto answer = sign(kFirst, data);
    auto windows = waitForPinWindows(1);
    ASSERT_EQ(windows.size(), 1u);
    QWidget* w = windows[0];
    auto* message = w->findChild<QLabel*>("validLabel");
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->text().isEmpty());

    QTest::keyClick(editorOf(w), Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return message->text() == kEmptyPinMessage; }));
    EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The message is drawn in its colour, not only told so.
    const QImage pixels = message->grab().toImage();
    bool drawn = false;
    for (int y = 0; y < pixels.height() && !drawn; ++y) {
        for (int x = 0; x < pixels.width() && !drawn; ++x) {
            drawn = QColor(pixels.pixel(x, y)) == QColor(208, 14, 55);
        }
    }
    EXPECT_TRUE(drawn);
    screenshot(w, "pin_window_message.png");

    // The button with an empty field does the same, and neither closes the window.
    QTest::mouseClick(w->findChild<QPushButton*>("pinButton"), Qt::LeftButton);
    pumpUntil([] { return false; }, 300ms);
    ASSERT_EQ(pinWindows().size(), 1u);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(message->text(), kEmptyPinMessage);

    QTest::keyClicks(editorOf(w), QString::fromStdString(kFirst.pin));
    QTest::mouseClick(w->findChild<QPushButton*>("pinButton"), Qt::LeftButton);
    expectSigned(reply(answer), kFirst, data);
}

TEST_F(PinWindowTest, TwoRequestsAtOnceEachGetTheirOwnWindowAndPin) {
    auto first = sign(kFirst, "first document");
    auto second = sign(kSecond, "second document");
    auto windows = waitForPinWindows(2);
    ASSERT_EQ(windows.size(), 2u);

    // Each window names its own device, one window each; type that device's PIN into it, then
    // submit both.
    const auto names = [](const TestToken& t) {
        return QString::fromStdString(requestTypeName(t.type));
    };
    std::vector<const TestToken*> named;
    for (QWidget* w : windows) {
        const QString device = w->findChild<QLabel*>("deviceLabel")->text();
        const TestToken* t = device.endsWith(names(kFirst))    ? &kFirst
                             : device.endsWith(names(kSecond)) ? &kSecond
                                                               : nullptr;
        ASSERT_NE(t, nullptr) << device.toStdString();
        named.push_back(t);
        QTest::keyClicks(editorOf(w), QString::fromStdString(t->pin));
    }
    EXPECT_NE(named[0], named[1]) << "both windows name the same device";
    for (QWidget* w : windows) QTest::keyClick(editorOf(w), Qt::Key_Return);

    expectSigned(reply(first), kFirst, "first document");
    expectSigned(reply(second), kSecond, "second document");
}

TEST_F(PinWindowTest, ShutdownClosesTheWindowAndReleasesTheRequest) {
    auto answer = sign(kFirst, "never signed");
    auto windows = waitForPinWindows(1);
    ASSERT_EQ(windows.size(), 1u);
    QTest::keyClicks(editorOf(windows[0]), QString::fromStdString(kFirst.pin));
    const QString held = editorOf(windows[0])->text();

    root.Cancel();
    app->Wait();
    EXPECT_EQ(app->Active(), 0);
    expectNoPin(reply(answer));
    EXPECT_TRUE(wiped(held));
}

TEST_F(PinWindowTest, NoWindowThatCanOpenAnswersNoPinAtOnce) {
    const struct {
        const char* why;
        std::function<void(ui::Application&, ShutdownContext&)> prepare;
    } cases[] = {
        {"no display",
         [](ui::Application& a, ShutdownContext&) { a.SetUnavailable("no display"); }},
        {"shutdown under way", [](ui::Application&, ShutdownContext& ctx) { ctx.Cancel(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ShutdownContext ctx;
        auto local = ui::Application::NewApplication(ctx);
        c.prepare(*local, ctx);
        agent_->service->SetDesktop(
            std::make_shared<ui::ServiceDesktop>(*local, *agent_->service, nullptr));
        auto answer = sign(kFirst, "never signed");
        expectNoPin(reply(answer));
        EXPECT_TRUE(pinWindows().empty());
        agent_->service->SetDesktop(nullptr);
        EXPECT_TRUE(pumpUntil([&] { return local->Active() == 0; }));
    }
}

TEST_F(PinWindowTest, HeadingLeavesOutEmptyLines) {
    const struct {
        PinContext context;
        std::vector<QString> shown;
    } cases[] = {
        {{"Шифрлэх", "", "Тридум"},
         {QStringLiteral("Шифрлэх"), QStringLiteral("Төхөөрөмж: Тридум")}},
        {{"Шифр тайлах", "example.test:8443", ""},
         {QStringLiteral("Шифр тайлах"), QStringLiteral("Систем: example.test:8443")}},
        {{"Гарын үсэг зурах", "", ""}, {QStringLiteral("Гарын үсэг зурах")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context.Action);
        auto typed =
            std::async(std::launch::async, [this, &c] { return ui::promptPin(*app, c.context); });
        auto windows = waitForPinWindows(1);
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(heading(windows[0]), c.shown);
        QTest::keyClick(windows[0], Qt::Key_Escape);
        ASSERT_TRUE(pumpUntil([&] { return typed.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(typed.get(), "");
        pumpUntil([] { return pinWindows().empty(); });
    }
}

// A text of exactly `length` characters: `piece` over and over.
std::string repeated(const std::string& piece, std::size_t length) {
    QString text;
    while (text.size() < static_cast<qsizetype>(length)) text += QString::fromStdString(piece);
    return text.left(static_cast<qsizetype>(length)).toStdString();
}

// Where the widget lies in `root`.
QRect rectIn(QWidget* root, QWidget* w) {
    return QRect(w->mapTo(root, QPoint(0, 0)), w->size());
}

TEST_F(PinWindowTest, EveryHeadingLineCanBeSeenWithTheFieldAndButtonsInView) {
    const struct {
        const char* name;
        PinContext context;
        bool scrolls;
        const char* screenshot;
    } cases[] = {
        {"short texts", {"Гарын үсэг зурах", "example.test:8443", "Тридум"}, false, nullptr},
        {"two lines each, with room to spare",
         {repeated("Гарын үсэг зурах ", 40), repeated("sub-domain-0123456789.", 60),
          repeated("Төхөөрөмжийн нэр ", 60)},
         false,
         nullptr},
        // Texts from outside: a host name breaks anywhere, a type name with spaces at words.
        {"300 characters each",
         {repeated("Гарын үсэг зурах ", 300), repeated("sub-domain-0123456789.", 300),
          repeated("Төхөөрөмжийн нэр ", 300)},
         true,
         "pin_window_long_heading.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto typed =
            std::async(std::launch::async, [this, &c] { return ui::promptPin(*app, c.context); });
        auto windows = waitForPinWindows(1);
        ASSERT_EQ(windows.size(), 1u);
        QWidget* w = windows[0];
        // Checked in a function of its own: a failed assertion leaves it, and the window still
        // closes below.
        const auto check = [&] {
            pumpPosted();
            if (c.screenshot) screenshot(w, c.screenshot);
            EXPECT_EQ(w->size(), QSize(400, 330));

            // The field, its label and both buttons whole inside the window, none clipped.
            const QImage shot = w->grab().toImage();
            for (const char* name : {"pinLabel", "pinEditor", "pinButton", "closeButton"}) {
                SCOPED_TRACE(name);
                auto* part = w->findChild<QWidget*>(name);
                ASSERT_NE(part, nullptr);
                EXPECT_TRUE(part->isVisible());
                EXPECT_TRUE(w->rect().contains(rectIn(w, part)));
                EXPECT_EQ(part->visibleRegion(), QRegion(part->rect()));
            }
            const QRect pinButton = rectIn(w, w->findChild<QPushButton*>("pinButton"));
            EXPECT_EQ(shot.pixelColor(pinButton.left() + 4, pinButton.center().y()),
                      ui::primaryColor);
            const QRect closeButton = rectIn(w, w->findChild<QPushButton*>("closeButton"));
            EXPECT_EQ(shot.pixelColor(closeButton.left() + 4, closeButton.center().y()),
                      ui::cancelBackground);

            // Every heading line at its full height, within the scroll range, and inside the
            // window once the scroll bar is at its top.
            for (const char* name : {"actionLabel", "systemLabel", "deviceLabel"}) {
                auto* label = w->findChild<QLabel*>(name);
                ASSERT_NE(label, nullptr) << name;
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name;
            }
            auto* scroll = w->findChild<QScrollArea*>("headingScroll");
            ASSERT_NE(scroll, nullptr);
            QWidget* block = scroll->widget();
            QScrollBar* bar = scroll->verticalScrollBar();
            EXPECT_EQ(bar->maximum() > 0, c.scrolls);
            // Tab reaches the area only when it has lines to scroll to.
            EXPECT_EQ(scroll->focusPolicy(), c.scrolls ? Qt::TabFocus : Qt::NoFocus);
            EXPECT_EQ(bar->value(), 0);
            EXPECT_EQ(bar->maximum(), std::max(block->height() - scroll->viewport()->height(), 0));
            const QRect view = rectIn(w, scroll->viewport());
            EXPECT_TRUE(w->rect().contains(view));
            EXPECT_LE(view.bottom(), rectIn(w, w->findChild<QWidget*>("pinLabel")).top());
            EXPECT_EQ(heading(w), (std::vector<QString>{
                                      ui::toQ(c.context.Action),
                                      ui::toQ("Систем: " + c.context.System),
                                      ui::toQ("Төхөөрөмж: " + c.context.Device),
                                  }));
            for (const char* name : {"actionLabel", "systemLabel", "deviceLabel"}) {
                SCOPED_TRACE(name);
                auto* label = w->findChild<QLabel*>(name);
                // One line's height: the label's at a width that needs no wrap.
                const int line = label->heightForWidth(QWIDGETSIZE_MAX);
                ASSERT_GT(line, 0);
                for (int top = 0; top < label->height(); top += line) {
                    bar->setValue(label->mapTo(block, QPoint(0, top)).y());
                    const QPoint at = label->mapTo(w, QPoint(0, top));
                    EXPECT_TRUE(view.contains(at)) << "line at " << top;
                    EXPECT_TRUE(view.contains(at + QPoint(0, line - 1))) << "line at " << top;
                }
            }
        };
        check();

        QTest::keyClick(w, Qt::Key_Escape);
        ASSERT_TRUE(pumpUntil([&] { return typed.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(typed.get(), "");
        pumpUntil([] { return pinWindows().empty(); });
    }
}

TEST_F(PinWindowTest, ACancelledPromptClosesItsWindowWithoutAPin) {
    // The caller fires the token itself.
    std::stop_source cancel;
    auto typed = std::async(std::launch::async, [this, token = cancel.get_token()] {
        return ui::promptPin(*app, {"Гарын үсэг зурах", "", ""}, token);
    });
    auto windows = waitForPinWindows(1);
    ASSERT_EQ(windows.size(), 1u);
    QTest::keyClicks(editorOf(windows[0]), QString::fromStdString(kFirst.pin));
    const QString typedHeld = editorOf(windows[0])->text();
    cancel.request_stop();
    ASSERT_TRUE(pumpUntil([&] { return typed.wait_for(0s) == std::future_status::ready; }, 1s));
    EXPECT_EQ(typed.get(), "");
    EXPECT_TRUE(wiped(typedHeld));
    EXPECT_TRUE(pumpUntil([] { return pinWindows().empty(); }, 1s));

    // The page's connection goes away while its request waits for the PIN.
    apitest::WsTestClient ws(agent_->port());
    ws.SendText(json{{"token", "t"}, {"type", kFirst.type}, {"step", 2}, {"data", "eA=="}}.dump());
    windows = waitForPinWindows(1);
    ASSERT_EQ(windows.size(), 1u);
    QTest::keyClicks(editorOf(windows[0]), QString::fromStdString(kFirst.pin));
    const QString roadHeld = editorOf(windows[0])->text();
    ws.Drop();
    EXPECT_TRUE(pumpUntil([] { return pinWindows().empty(); }, 1s));
    EXPECT_TRUE(wiped(roadHeld));
    EXPECT_FALSE(liveEditorHolds(kFirst.pin));
}

TEST_F(PinWindowTest, AtMostSixteenPinWindowsOpenAtOnce) {
    constexpr int kAsked = ui::kMaxPinWindows + 4;
    std::vector<std::future<std::string>> prompts;
    for (int i = 0; i < kAsked; ++i) {
        prompts.push_back(std::async(std::launch::async, [this] {
            return ui::promptPin(*app, {"Гарын үсэг зурах", "", ""});
        }));
    }
    const auto ready = [&] {
        int n = 0;
        for (auto& p : prompts) n += p.wait_for(0s) == std::future_status::ready ? 1 : 0;
        return n;
    };
    // The prompts beyond the limit answer at once, without a window.
    EXPECT_TRUE(pumpUntil([&] { return ready() == 4; }, 2s)) << ready();
    EXPECT_TRUE(pumpUntil([] { return pinWindows().size() == ui::kMaxPinWindows; }, 10s));
    pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(pinWindows().size(), static_cast<std::size_t>(ui::kMaxPinWindows));
    EXPECT_EQ(ready(), 4);

    // A closed window gives its place to the next request.
    QTest::keyClick(pinWindows()[0], Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return ready() == 5; }));
    auto next = std::async(std::launch::async, [this] {
        return ui::promptPin(*app, {"Шифрлэх", "", ""});
    });
    EXPECT_TRUE(pumpUntil([] { return pinWindows().size() == ui::kMaxPinWindows; }));
    EXPECT_EQ(next.wait_for(0s), std::future_status::timeout);

    root.Cancel();
    EXPECT_TRUE(pumpUntil([&] { return ready() == kAsked; }));
    for (auto& p : prompts) EXPECT_EQ(p.get(), "");
    EXPECT_TRUE(pumpUntil([&] { return next.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(next.get(), "");
}

// ---- the secret fields -----------------------------------------------------------------------

// Typed into every secret field: digits an input method must not learn, and two letters rare
// enough that finding them in freed memory, in the shapes the field keeps them in, can only mean
// they were left there.
const QString kTypedStart = QStringLiteral("4711");
const QString kTypedEnd = QStringLiteral("1\uA55C8\uA55D");
const QString kTypedText = QStringLiteral("471\uA55C8\uA55D");  // after two Backspaces in between
constexpr std::u16string_view kTypedUnits = u"471\uA55C8\uA55D";
constexpr std::int32_t kRareAt[] = {3, 5};  // the rare letters' places in the text

// Short enough to stay inside the std::string itself, never on the heap.
std::string bytesOf(std::u16string_view units) {
    return std::string(reinterpret_cast<const char*>(units.data()),
                       units.size() * sizeof(char16_t));
}

// The patterns are made once, in storage made with room for all of them and never freed: a copy
// of them freed on the heap would be found again in whatever reuses its memory.
//
// The entries of Qt's line-edit undo history that insert or remove a rare letter at its place:
// the character, its position, then no selection (-1, -1).
const std::vector<std::string>& undoEntries() {
    static const std::vector<std::string> entries = [] {
        std::vector<std::string> made;
        made.reserve(std::size(kRareAt));
        for (std::int32_t at : kRareAt) {
            std::string entry = bytesOf(kTypedUnits.substr(static_cast<std::size_t>(at), 1));
            entry.append(reinterpret_cast<const char*>(&at), sizeof at);
            entry.append(8, '\xff');
            made.push_back(std::move(entry));
        }
        return made;
    }();
    return entries;
}

// The text's own storage: each rare letter beside its neighbours.
const std::vector<std::string>& textPairs() {
    static const std::vector<std::string> pairs = [] {
        std::vector<std::string> made;
        made.reserve(2 * std::size(kRareAt));
        for (std::int32_t at : kRareAt) {
            const auto i = static_cast<std::size_t>(at);
            made.push_back(bytesOf(kTypedUnits.substr(i - 1, 2)));
            if (i + 1 < kTypedUnits.size()) made.push_back(bytesOf(kTypedUnits.substr(i, 2)));
        }
        return made;
    }();
    return pairs;
}

// The undo entries and the text's own storage.
const std::vector<std::string>& typedRemnants() {
    static const std::vector<std::string> remnants = [] {
        std::vector<std::string> made;
        made.reserve(undoEntries().size() + textPairs().size());
        made.insert(made.end(), undoEntries().begin(), undoEntries().end());
        made.insert(made.end(), textPairs().begin(), textPairs().end());
        return made;
    }();
    return remnants;
}

// Types each character as a key press carrying it (QTest's key clicks take ASCII only).
void typeText(QWidget& w, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(&w, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(&w, &release);
    }
}

// Every answer an input method can get about the field's text, three ways of asking.
std::vector<QString> textAnswers(ui::SecretField& field) {
    std::vector<QString> answers;
    for (Qt::InputMethodQuery q : {Qt::ImSurroundingText, Qt::ImCurrentSelection,
                                   Qt::ImTextBeforeCursor, Qt::ImTextAfterCursor}) {
        answers.push_back(field.inputMethodQuery(q).toString());
        QInputMethodQueryEvent event(q);
        QApplication::sendEvent(&field, &event);
        answers.push_back(event.value(q).toString());
        answers.push_back(QInputMethod::queryFocusObject(q, QVariant()).toString());
    }
    return answers;
}

TEST_F(PinWindowTest, SecretFieldsTellNothingAndKeepNothing) {
    auto device = std::make_shared<Device>();
    device->Type = kFirst.type;
    device->TypeName = requestTypeName(kFirst.type);
    device->Name = kFirst.label;
    const ui::PinActionRunner neverRun = [](const Device&, pin::pinAction, std::string_view,
                                            std::string_view) -> std::expected<void, std::string> {
        ADD_FAILURE() << "nothing was submitted";
        return {};
    };
    const struct {
        const char* name;
        const char* field;
        std::optional<pin::pinAction> action;  // none: the PIN entry window
    } cases[] = {
        {"PIN entry", "pinEditor", std::nullopt},
        {"PUK of the unblock window", "field0", pin::PinActionUnblock},
        {"new PIN of the change window", "field1", pin::PinActionChange},
        {"new PIN again of the change window", "field2", pin::PinActionChange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::future<std::string> prompt;
        QString title = kTitle;
        if (c.action) {
            title = QString::fromStdString(pin::title(*c.action));
            app->NewWindow(title.toStdString(),
                           ui::newPinActionWindow(*agent_->service, device, *c.action, neverRun),
                           ui::WindowOptions{440, 480});
        } else {
            prompt = std::async(std::launch::async, [this] {
                return ui::promptPin(*app, {"Гарын үсэг зурах", "", ""});
            });
        }
        ASSERT_TRUE(pumpUntil([&] { return windowTitled(title) != nullptr; }));
        QWidget* w = windowTitled(title);
        auto* field = w->findChild<ui::SecretField*>(c.field);
        ASSERT_NE(field, nullptr);
        w->activateWindow();
        field->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(pumpUntil([&] { return QGuiApplication::focusObject() == field; }));

        testutil::FreedBlockWatch typing(undoEntries());
        typeText(*field, kTypedStart);
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClick(field, Qt::Key_Backspace);
        typeText(*field, kTypedEnd);
        EXPECT_EQ(typing.Stop(), 0) << "the undo history moved and left typed characters behind";
        ASSERT_EQ(field->text(), kTypedText);
        EXPECT_EQ(field->displayText(), QString(kTypedText.size(), u'*'));

        field->selectAll();
        for (const QString& answer : textAnswers(*field)) {
            for (QChar typed : kTypedText)
                EXPECT_FALSE(answer.contains(typed)) << answer.toStdString();
        }

        const QString held = field->text();
        testutil::FreedBlockWatch closing(typedRemnants());
        QTest::keyClick(field, Qt::Key_Escape);
        ASSERT_TRUE(pumpUntil([&] { return windowTitled(title) == nullptr; }));
        pumpPosted();
        EXPECT_EQ(closing.Stop(), 0) << "freed memory held typed characters";
        EXPECT_TRUE(wiped(held)) << "the field's text was not overwritten in place";
        if (prompt.valid()) {
            ASSERT_TRUE(
                pumpUntil([&] { return prompt.wait_for(0s) == std::future_status::ready; }));
            EXPECT_EQ(prompt.get(), "");
        }
    }
}

// Stands in for a field with one fault, for the watch to find. Its text starts in storage with
// room for 256 characters, as the secret field's once did, and it empties itself as it goes. One
// gives that storage back as it is (a password-mode QLineEdit overwrites its text only when it is
// destroyed, not when emptied); the other overwrites it in place first, as the secret field does,
// but more typing moves the text out of it.
enum class Fault { SkipsItsWipe, OutgrowsItsReserve };

class FaultyField final : public QLineEdit {
  public:
    explicit FaultyField(Fault fault) : fault_(fault) {
        setEchoMode(QLineEdit::Password);
        QString reserved;
        reserved.reserve(kReserve);
        setText(reserved);
    }
    ~FaultyField() override {
        if (fault_ != Fault::SkipsItsWipe) {
            QString held = text();  // shares the field's storage
            QString::DataPointer& d = held.data_ptr();
            util::WipeMemory(d.data() - d.freeSpaceAtBegin(),
                             static_cast<std::size_t>(d.constAllocatedCapacity()) * sizeof(QChar));
        }
        setText(QString());
    }
    FaultyField(const FaultyField&) = delete;
    FaultyField& operator=(const FaultyField&) = delete;

    static constexpr qsizetype kReserve = 256;

  private:
    const Fault fault_;
};

// The storage the field's text is in now.
const void* storageOf(const QLineEdit& field) {
    QString text = field.text();
    return text.data_ptr().d_ptr();
}

TEST_F(PinWindowTest, TheWatchFindsTheTextAFieldLeavesInFreedMemory) {
    // Every text is made before any watch: a copy of typed text freed during one would be found.
    // Typed past the faulty fields' room, after the rare letters and before them.
    const QString past(FaultyField::kReserve + 44, u'7');
    const QString before = QStringLiteral("00");
    const QString typedPast = before + kTypedText + past;
    const auto typePast = [&](QLineEdit& field) {
        typeText(field, past);
        QTest::keyClick(&field, Qt::Key_Home);
        typeText(field, before);
    };
    // Pasted at the start, then at the end up to the most a line edit holds.
    const QString pasted(16000, u'7');
    const QString pastedBoth =
        (pasted + kTypedText + pasted + pasted).left(QLineEdit().maxLength());
    const auto pasteBoth = [&](QLineEdit& field) {
        QGuiApplication::clipboard()->setText(pasted);
        QTest::keyClick(&field, Qt::Key_Home);
        QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(&field, Qt::Key_End);
        QGuiApplication::clipboard()->setText(pasted + pasted);
        QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    };
    const auto faulty = [](Fault fault) {
        return [fault]() -> std::unique_ptr<QLineEdit> {
            return std::make_unique<FaultyField>(fault);
        };
    };
    const auto secret = []() -> std::unique_ptr<QLineEdit> {
        return std::make_unique<ui::SecretField>();
    };
    const struct {
        const char* name;
        std::function<std::unique_ptr<QLineEdit>()> make;
        std::function<void(QLineEdit&)> more;  // after the rare letters; none: nothing more
        const QString& shown;
        bool moves;   // the text leaves its first storage
        bool leaves;  // freed memory holds typed text
    } cases[] = {
        {"a field that skips its wipe", faulty(Fault::SkipsItsWipe), {}, kTypedText, false, true},
        {"a field typed past its reserve", faulty(Fault::OutgrowsItsReserve), typePast, typedPast,
         true, true},
        {"the secret field", secret, {}, kTypedText, false, false},
        {"the secret field typed past 256 characters", secret, typePast, typedPast, false, false},
        {"the secret field pasted into at both ends", secret, pasteBoth, pastedBoth, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::FreedBlockWatch watch(textPairs());
        {
            const std::unique_ptr<QLineEdit> field = c.make();
            field->show();
            typeText(*field, kTypedStart);
            QTest::keyClick(field.get(), Qt::Key_Backspace);
            QTest::keyClick(field.get(), Qt::Key_Backspace);
            typeText(*field, kTypedEnd);
            const void* first = storageOf(*field);
            if (c.more) c.more(*field);
            EXPECT_TRUE(field->text() == c.shown) << field->text().size() << " characters";
            EXPECT_EQ(storageOf(*field) != first, c.moves);
        }
        pumpPosted();
        const int found = watch.Stop();
        EXPECT_EQ(found > 0, c.leaves) << found << " freed blocks held the typed text";
    }
    QGuiApplication::clipboard()->clear();
}

}  // namespace
}  // namespace tavro::uitest
