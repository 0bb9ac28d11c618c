// The device list inside the main window: the empty state, the header row's states and colours
// at a set clock, the certificate blocks, the clicks acted on at the next refresh, and the open
// boxes kept by device key across unplugging (SoftHSM tokens through the real poll) and across
// reopening the window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "rigs/softhsm/softhsm_rig.hpp"
#include "ui/main_window_fixture.hpp"
#include "ui/palette.hpp"

namespace tavro::uitest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Devices = std::vector<std::shared_ptr<const Device>>;

// Returns null for a null box, so a missing box fails later at click's shown check instead of
// here.
QWidget* headerOf(QWidget* box) {
    return box ? box->findChild<QWidget*>(QStringLiteral("deviceHeader")) : nullptr;
}

// The texts of the visible labels of a certificate block, top to bottom.
std::vector<std::string> linesOf(QWidget* block) {
    // Pairs of label y and text. Sorting orders lines top to bottom, and labels on the same row
    // fall back to text order. Hidden labels are skipped, so a dropped line is one the block
    // hides.
    std::vector<std::pair<int, std::string>> lines;
    for (QLabel* l : block->findChildren<QLabel*>()) {
        if (l->isVisible()) lines.emplace_back(l->y(), l->text().toStdString());
    }
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> out;
    for (auto& [y, text] : lines) out.push_back(std::move(text));
    return out;
}

class DeviceListTest : public MainWindowTest {
  protected:
    // The window is opened before the hooks are set; the lambdas below then take the place of
    // whatever the window set.
    void SetUp() override {
        MainWindowTest::SetUp();
        open();
        // After the window's own hooks (the openers), so the test sees each call.
        list->OnOpenCert = [this](std::shared_ptr<const CertRes> c) {
            opened.push_back(std::move(c));
        };
        list->OnPinAction = [this](std::shared_ptr<const Device> d, pin::pinAction a) {
            actions.emplace_back(std::move(d), a);
        };
    }

    // Asserting visibility first makes a click on a hidden widget fail the test instead of doing
    // nothing. The ASSERT returns only from this helper.
    void click(QWidget* w) {
        ASSERT_TRUE(shown(w));
        QTest::mouseClick(w, Qt::LeftButton);
    }
    // A click and the refresh it asks for.
    void clickAndRefresh(QWidget* w) {
        click(w);
        refresh();
    }
    // A box counts as open when its certArea is shown.
    bool isOpen(QWidget* box) const { return shown(box->findChild<QWidget*>("certArea")); }

    std::vector<std::shared_ptr<const CertRes>> opened;
    std::vector<std::pair<std::shared_ptr<const Device>, pin::pinAction>> actions;
};

TEST_F(DeviceListTest, NoDevicesShowsTheEmptyState) {
    // The empty state must appear both before any list is given and after an empty one.
    for (bool made : {false, true}) {
        SCOPED_TRACE(made ? "an empty list" : "no list yet");
        if (made) showDevices({});
        QWidget* empty = child("emptyState");
        ASSERT_TRUE(shown(empty));
        std::vector<std::string> texts;
        for (QLabel* l : empty->findChildren<QLabel*>()) {
            texts.push_back(l->text().toStdString());
            EXPECT_EQ(textColor(l), ui::emptyTextColor);
            EXPECT_TRUE(l->alignment() & Qt::AlignHCenter);
            // The label must be at least as wide as its text, so the message is not cut off.
            EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << "not cut off";
        }
        EXPECT_THAT(texts, ElementsAre("Холбоотой төхөөрөмж олдсонгүй",
                                       "USB токен эсвэл картаа холбоно уу"));
        EXPECT_THAT(visibleNamed(windowTitled(kMainTitle), "deviceBox"), IsEmpty());
    }
}

TEST_F(DeviceListTest, DeviceWithoutCertificates) {
    // Type 562, serial S-1, and the display name the box is looked up by.
    auto device = testing::MakeDevice(562, "S-1", "ep2003 Token");
    showDevices({device});
    QWidget* b = box("ep2003 Token");
    ASSERT_TRUE(b);
    EXPECT_EQ(labelIn(b, "deviceType")->text(), QString::fromStdString(requestTypeName(562)));
    QLabel* expiry = labelIn(b, "deviceExpiry");
    EXPECT_EQ(expiry->text(), "Гэрчилгээ олдсонгүй");
    EXPECT_EQ(textColor(expiry), ui::textSecondary);
    // The pixel at (5, 5) of the status dot gives its fill colour; a device without certificates
    // has the empty-text colour.
    EXPECT_EQ(pixelAt(b->findChild<QWidget*>("statusDot"), QPoint(5, 5)), ui::emptyTextColor);
    EXPECT_FALSE(shown(labelIn(b, "devicePinState")));
    EXPECT_FALSE(isOpen(b));

    // Opening a box with no certificates shows no blocks but still shows both PIN buttons.
    clickAndRefresh(headerOf(b));
    ASSERT_TRUE(isOpen(b));
    EXPECT_THAT(visibleNamed(b, "certBlock"), IsEmpty());
    EXPECT_EQ(b->findChild<QPushButton*>("pinAction0")->text(), "PIN солих");
    EXPECT_EQ(b->findChild<QPushButton*>("pinAction1")->text(), "PIN түгжээ тайлах (PUK)");
    EXPECT_TRUE(shown(b->findChild<QWidget*>("pinAction0")));
    EXPECT_TRUE(shown(b->findChild<QWidget*>("pinAction1")));
}

TEST_F(DeviceListTest, StatusColoursAtTheListsClock) {
    // The expected dates assume the fixture's clock stands on 2026-05-01, the date in the now row.
    const auto now = clock.Now();
    struct Row {
        std::string name;
        std::chrono::system_clock::time_point end;
        std::string text;
        QColor textColour;
        QColor dot;
    };
    // Exactly 30 days left is still a warning, one second more is valid, and an end equal to now
    // is expired. The dot colour follows the same three states.
    const std::vector<Row> rows = {
        {"in 30 days", now + 30 * 24h, "30 хоногийн дараа дуусна: 2026-05-31", ui::warningText,
         ui::warningDot},
        {"in 30 days and 1 s", now + 30 * 24h + 1s, "2026-05-31 хүртэл хүчинтэй", ui::validText,
         ui::deviceGreen},
        {"now", now, "Хугацаа дууссан: 2026-05-01", ui::errorText, ui::errorText},
    };
    Devices devices;
    // Each row gets its own serial and a device name equal to the row name, so box(row.name) finds
    // it.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        devices.push_back(testing::MakeDevice(
            562, "S-" + std::to_string(i), rows[i].name,
            {testing::MakeCert("C" + std::to_string(i), "Бат", "Болд", rows[i].end)}));
    }
    showDevices(devices);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QWidget* b = box(row.name);
        ASSERT_TRUE(b);
        EXPECT_EQ(labelIn(b, "deviceExpiry")->text().toStdString(), row.text);
        EXPECT_EQ(textColor(labelIn(b, "deviceExpiry")), row.textColour);
        EXPECT_EQ(pixelAt(b->findChild<QWidget*>("statusDot"), QPoint(5, 5)), row.dot);
        // The opened box's certExpiry line must repeat the header's text and colour.
        clickAndRefresh(headerOf(b));
        QLabel* certExpiry = labelIn(b, "certExpiry");
        EXPECT_EQ(certExpiry->text().toStdString(), row.text);
        EXPECT_EQ(textColor(certExpiry), row.textColour);
    }

    // Every refresh reads the clock again: a second later the first one is valid no more.
    clock.Set(now + 30 * 24h + 1s);
    // No new device list is given; the refresh alone moves the second row to expired.
    refresh();
    EXPECT_EQ(labelIn(box("in 30 days and 1 s"), "deviceExpiry")->text(),
              "Хугацаа дууссан: 2026-05-31");
    EXPECT_EQ(textColor(labelIn(box("in 30 days and 1 s"), "deviceExpiry")), ui::errorText);
}

TEST_F(DeviceListTest, CertificateBlocksDropEmptyLines) {
    const auto now = clock.Now();
    // full has every field. endOnly has only a slot name and an end, and the name then stands in
    // the holder line. undated has a start but no end, so it shows neither a range nor an expiry
    // line.
    auto full = std::make_shared<CertRes>();
    full->Serial = "0A1B2C";
    full->Certificate.Surname = "Бат";
    full->Certificate.Givenname = "Болд";
    full->Certificate.RegNum = "УБ12345678";
    full->Certificate.OrganizationName = "Тест ХХК";
    full->Certificate.NotValidBefore = testing::UnixSeconds(testing::At(2025, 5, 1));
    full->Certificate.NotValidAfter = testing::UnixSeconds(now + 400 * 24h);
    auto endOnly = std::make_shared<CertRes>();
    endOnly->Name = "slot label";
    endOnly->Certificate.NotValidAfter = testing::UnixSeconds(now + 400 * 24h);
    auto undated = std::make_shared<CertRes>();
    undated->Certificate.CommonName = "Undated Holder";
    undated->Certificate.NotValidBefore = testing::UnixSeconds(testing::At(2025, 5, 1));
    undated->Serial = "FF";
    // 400 days after 2026-05-01 is 2027-06-05, the date in the expected lines.
    showDevices({testing::MakeDevice(1074, "S-1", "Token", {full, endOnly, undated})});
    QWidget* b = box("Token");
    clickAndRefresh(headerOf(b));
    const auto blocks = visibleNamed(b, "certBlock");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_THAT(linesOf(blocks[0]),
                ElementsAre("Бат Болд", "Регистр: УБ12345678", "Байгууллага: Тест ХХК",
                            "Хүчинтэй: 2025-05-01 — 2027-06-05", "2027-06-05 хүртэл хүчинтэй",
                            "Serial: 0A1B2C", "Дэлгэрэнгүй ›"));
    EXPECT_EQ(textColor(labelIn(blocks[0], "certMore")), ui::primaryColor);
    EXPECT_EQ(textColor(labelIn(blocks[0], "certRegNum")), ui::textSecondary);
    EXPECT_THAT(linesOf(blocks[1]),
                ElementsAre("slot label", "2027-06-05 хүртэл хүчинтэй", "Дэлгэрэнгүй ›"));
    EXPECT_THAT(linesOf(blocks[2]), ElementsAre("Undated Holder", "Serial: FF", "Дэлгэрэнгүй ›"));
    // The buttons come after the last block.
    EXPECT_GT(b->findChild<QWidget*>("pinAction0")->mapTo(b, QPoint()).y(),
              blocks[2]->mapTo(b, QPoint()).y());
}

TEST_F(DeviceListTest, PinStateLine) {
    // A locked user PIN is shown as an error, and a low try count as a warning.
    PinState locked;
    locked.UserLocked = true;
    PinState low;
    low.UserCountLow = true;
    // The device from MakeDevice is copied so its Pin can be set before it is shared as const.
    auto token = [](std::string serial, PinState pin) {
        auto d = std::make_shared<Device>(*testing::MakeDevice(562, serial, "T " + serial));
        d->Pin = pin;
        return std::shared_ptr<const Device>(d);
    };
    // An ID card's PIN state is always empty.
    auto card = testing::MakeDevice(kTypeIdCard, "", "ID card");
    showDevices({token("1", locked), token("2", low), card});
    EXPECT_EQ(labelIn(box("T 1"), "devicePinState")->text(), "PIN түгжигдсэн — PUK-аар тайлна уу");
    EXPECT_EQ(textColor(labelIn(box("T 1"), "devicePinState")), ui::errorText);
    EXPECT_EQ(labelIn(box("T 2"), "devicePinState")->text(),
              "PIN-ийг буруу оруулсан оролдлого байна");
    EXPECT_EQ(textColor(labelIn(box("T 2"), "devicePinState")), ui::warningText);
    // An ID card shows no PIN line in its header, yet its open box still offers both PIN buttons.
    EXPECT_FALSE(shown(labelIn(box("ID card"), "devicePinState")));
    clickAndRefresh(headerOf(box("ID card")));
    EXPECT_TRUE(shown(box("ID card")->findChild<QWidget*>("pinAction0")));
    EXPECT_TRUE(shown(box("ID card")->findChild<QWidget*>("pinAction1")));
}

TEST_F(DeviceListTest, HeaderClicksBetweenTwoRefreshesCancelInPairs) {
    // The expanded state is keyed by type and serial, 562:S-1, which list->Expanded is asked for
    // below.
    showDevices({testing::MakeDevice(562, "S-1", "Token")});
    QWidget* b = box("Token");
    struct Step {
        int clicks;
        bool open;
    };
    // Each click toggles the box, so an even count between refreshes cancels. Two from closed
    // stays closed, one opens, two stays open, and three closes.
    for (const Step& step : std::vector<Step>{{2, false}, {1, true}, {2, true}, {3, false}}) {
        SCOPED_TRACE(step.clicks);
        for (int i = 0; i < step.clicks; ++i) click(headerOf(b));
        refresh();
        EXPECT_EQ(isOpen(b), step.open);
        EXPECT_EQ(list->Expanded("562:S-1"), step.open);
    }
    // The chevron and the dot belong to the header row too.
    click(b->findChild<QWidget*>("chevron"));
    click(b->findChild<QWidget*>("statusDot"));
    click(labelIn(b, "deviceName"));
    refresh();
    EXPECT_TRUE(isOpen(b));
}

TEST_F(DeviceListTest, CertificateClicksOpenThatCertificate) {
    // An end 100 days ahead keeps both certificates valid.
    const auto end = clock.Now() + 100 * 24h;
    auto first = testing::MakeCert("01", "Нэг", "Хүн", end);
    auto second = testing::MakeCert("02", "Хоёр", "Хүн", end);
    showDevices({testing::MakeDevice(562, "S-1", "Token", {first, second})});
    QWidget* b = box("Token");
    clickAndRefresh(headerOf(b));
    const auto blocks = visibleNamed(b, "certBlock");
    ASSERT_EQ(blocks.size(), 2u);

    // Anywhere on the block: the divider, the holder's name, the details link, the block.
    for (const char* part : {"certDivider", "certHolder", "certMore"}) {
        SCOPED_TRACE(part);
        opened.clear();
        clickAndRefresh(blocks[1]->findChild<QWidget*>(QString::fromLatin1(part)));
        EXPECT_THAT(opened, ElementsAre(second));
    }
    // Two clicks before a refresh open two windows.
    opened.clear();
    // Unlike header clicks, certificate clicks do not cancel. Two clicks before one refresh open
    // the same certificate twice, in order.
    click(blocks[0]);
    click(blocks[0]);
    refresh();
    EXPECT_THAT(opened, ElementsAre(first, first));
    EXPECT_TRUE(isOpen(b)) << "a certificate click does not close the box";
}

TEST_F(DeviceListTest, PinButtonsAskForTheirAction) {
    // The recorded pairs compare the device pointer and the action, so the button must pass the
    // same device object it was shown with.
    auto device = testing::MakeDevice(1330, "S-9", "Token");
    showDevices({device});
    QWidget* b = box("Token");
    clickAndRefresh(headerOf(b));
    clickAndRefresh(b->findChild<QWidget*>("pinAction0"));
    clickAndRefresh(b->findChild<QWidget*>("pinAction1"));
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0], std::make_pair(device, pin::PinActionChange));
    EXPECT_EQ(actions[1], std::make_pair(device, pin::PinActionUnblock));
    EXPECT_THAT(opened, IsEmpty());
}

TEST_F(DeviceListTest, AClickOnABoxThatWentAwayIsDropped) {
    // The certificate's end is left empty; only its block is needed as a click target.
    auto device = testing::MakeDevice(562, "S-1", "Token", {testing::MakeCert("01", "A", "B", {})});
    showDevices({device});
    clickAndRefresh(headerOf(box("Token")));
    // This click is queued. The empty list that follows drops the box before any refresh, and
    // showing the device again with the same key must not replay the click.
    click(visibleNamed(box("Token"), "certBlock").at(0));
    showDevices({});  // unplugged before the refresh
    showDevices({device});
    EXPECT_THAT(opened, IsEmpty());
}

TEST_F(DeviceListTest, OpenBoxesSurviveReopeningTheWindow) {
    showDevices(
        {testing::MakeDevice(562, "S-1", "Token"), testing::MakeDevice(562, "S-2", "Other")});
    clickAndRefresh(headerOf(box("Token")));
    // Closing the main window and waiting for no active window means open() below builds a new
    // window. Only state kept by device key can carry across.
    app->MainWindow()->Close();
    ASSERT_TRUE(pumpUntil([&] { return app->Active() == 0; }));
    open();
    ASSERT_TRUE(box("Token") && box("Other"));
    EXPECT_TRUE(isOpen(box("Token")));
    EXPECT_FALSE(isOpen(box("Other")));
}

// The real poll over SoftHSM tokens: unplugging hides the token from its module, plugging it
// back in shows it again under the same key.
class DeviceListTokenTest : public DeviceListTest {
  protected:
    // The token is provisioned once per process. The shim is reset on every call, so each test
    // starts with the token visible.
    std::string libsPath() const override {
        static const bool provisioned = [] {
            rig::CertObject c = rig::Cert(0);
            c.subject = {{"CN", "Token Holder"}};
            rig::sharedRig().AddTokens({rig::Token("T562-ui", {c})});
            return true;
        }();
        (void)provisioned;
        rig::sharedRig().ResetShim();
        return rig::sharedRig().LibDir();
    }
    // Resetting here keeps a token hidden by one test from staying hidden in the next.
    void TearDown() override {
        rig::sharedRig().ResetShim();
        DeviceListTest::TearDown();
    }
    // Runs the service's real poll over its drives, then refreshes so the list shows what the poll
    // found.
    void poll() {
        svc->pollDevices(svc->deviceDrives());
        refresh();
    }
    // The match is on the end of the shown name, so any text shown before the token label is
    // ignored.
    QWidget* tokenBox() const {
        for (QWidget* b : visibleNamed(windowTitled(kMainTitle), "deviceBox")) {
            if (labelIn(b, "deviceName")->text().endsWith("T562-ui")) return b;
        }
        return nullptr;
    }
};

TEST_F(DeviceListTokenTest, OpenBoxComesBackOpenAfterUnplugAndReplug) {
    poll();
    QWidget* b = tokenBox();
    ASSERT_TRUE(b);
    clickAndRefresh(headerOf(b));
    ASSERT_TRUE(isOpen(b));
    ASSERT_EQ(visibleNamed(b, "certBlock").size(), 1u);
    EXPECT_EQ(labelIn(visibleNamed(b, "certBlock")[0], "certHolder")->text(), "Token Holder");

    // Type 562's shim settings with the prefix changed hide the token at the next poll, as the
    // check below shows.
    rig::ShimSettings gone = rig::SoftHsmRig::Defaults(562);
    gone.prefix = "absent-";
    rig::sharedRig().Configure(562, gone);
    poll();
    EXPECT_FALSE(tokenBox());

    // With the default shim back, the token returns under the same key, and its box comes back
    // open with its one certificate.
    rig::sharedRig().ResetShim();
    poll();
    ASSERT_TRUE(tokenBox());
    EXPECT_TRUE(isOpen(tokenBox()));
    ASSERT_EQ(visibleNamed(tokenBox(), "certBlock").size(), 1u);
}

}  // namespace
}  // namespace tavro::uitest
