// The certificate window: the sections of real token and ID-card records, the export button and
// its messages, the validity line against a moving clock, Escape, and one window per open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cert/cert_builder.hpp"
#include "cert/details.hpp"
#include "cert/expiry.hpp"
#include "cert/export.hpp"
#include "config/child_process.hpp"
#include "idcard/scard_drive.hpp"
#include "pcsc/scard.hpp"
#include "rigs/pcsc/pcscd_rig.hpp"
#include "rigs/pcsc/test_pki.hpp"
#include "rigs/pcsc/virtual_card.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "token/usb_token_drive.hpp"
#include "ui/cert_window.hpp"
#include "ui/openers.hpp"
#include "ui/palette.hpp"
#include "ui/theme.hpp"
#include "ui/window_parts.hpp"
#include "ui_fixture.hpp"

namespace tavro::uitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace tc = cert::testcert;

// Windows opened through ui::openCertWindow are found by this title in the Escape and EveryOpen
// tests, so it has to match the title that opener gives its windows.
const QString kTitle = QStringLiteral("Гэрчилгээ");

// The sections as the window shows them, read back from its widgets.
std::vector<cert::certSection> shownSections(QWidget* window) {
    // Each widget named certSection must hold a certSectionTitle label, and each fieldRow must
    // hold a fieldLabel and a fieldValue SelectableText. The sections come back in findChildren
    // order, which lets tests compare them directly with cert::certSections.
    std::vector<cert::certSection> out;
    for (QWidget* box : window->findChildren<QWidget*>(QStringLiteral("certSection"))) {
        cert::certSection section;
        section.Title =
            ui::fromQ(box->findChild<QLabel*>(QStringLiteral("certSectionTitle"))->text());
        for (QWidget* row : box->findChildren<QWidget*>(QStringLiteral("fieldRow"))) {
            section.Fields.push_back(
                {ui::fromQ(row->findChild<QLabel*>(QStringLiteral("fieldLabel"))->text()),
                 ui::fromQ(
                     row->findChild<ui::SelectableText*>(QStringLiteral("fieldValue"))->text())});
        }
        out.push_back(std::move(section));
    }
    return out;
}

// The labels of every field in shown order, with the values dropped. Tests use this for checks
// that a row is present or absent.
std::vector<std::string> shownLabels(QWidget* window) {
    std::vector<std::string> labels;
    for (const auto& section : shownSections(window))
        for (const auto& field : section.Fields) labels.push_back(field.Label);
    return labels;
}

// The status colour is read from the WindowText role of the label's palette, which is where the
// tests compare it with the ui palette constants.
QColor textColor(const QLabel* label) {
    return label->palette().color(QPalette::WindowText);
}

// With TAVRO_SCREENSHOT_DIR set, the window is saved there as <name>.png.
void saveScreenshot(QWidget* window, const std::string& name) {
    // Screenshots are skipped when the variable is unset or empty, so an ordinary run writes
    // nothing.
    const char* dir = std::getenv("TAVRO_SCREENSHOT_DIR");
    if (dir == nullptr || *dir == '\0') return;
    window->grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

class CertWindowTest : public UiTest {
  protected:
    // Opens the window as the device list does, with a clock of the test; returns its widget.
    QWidget* open(std::shared_ptr<const CertRes> record) {
        // The clock lambda reads the fixture's now on every call, so assigning now after opening
        // changes what the window sees from its next frame on.
        view = ui::NewCertWindow(std::move(record), [this] { return now; });
        // This is the same 520 by 640 size that EveryOpenIsANewWindow expects from
        // ui::openCertWindow.
        window = app->NewWindow(kTitle.toStdString(), view, ui::WindowOptions{520, 640});
        // This is EXPECT, not ASSERT, so a window that never shows still returns its widget,
        // possibly null. Each caller checks it with ASSERT_NE.
        EXPECT_TRUE(
            pumpUntil([this] { return window->Widget() && window->Widget()->isVisible(); }));
        return window->Widget();
    }
    // Copies a stack-built record into the shared pointer the window takes.
    QWidget* openSections(const CertRes& record) {
        return open(std::make_shared<const CertRes>(record));
    }
    // Clicks the export button and waits for the message to change.
    std::string exportOnce(QWidget* w) {
        // A missing export button returns an empty string, so the caller's comparison fails
        // instead of dereferencing null.
        auto* button = w->findChild<QPushButton*>(QStringLiteral("certExport"));
        EXPECT_NE(button, nullptr);
        if (!button) return {};
        auto* message = w->findChild<QLabel*>(QStringLiteral("certExported"));
        // Clearing first makes the wait below end only on this click's message. Without it, a
        // second export would return the previous text at once.
        message->clear();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(pumpUntil([&] { return !message->text().isEmpty(); }));
        EXPECT_TRUE(message->isVisible());
        return ui::fromQ(message->text());
    }

    // Starts at the real time. Tests move it before opening, or between frames, to set what the
    // window's clock returns.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::shared_ptr<ui::CertWindow> view;
    std::shared_ptr<ui::Window> window;
};

// The shown sections are exactly certSections at the time of opening, the header is the
// holder, and a decodable certificate can be exported.
void expectShowsRecord(QWidget* w, const CertRes& record,
                       std::chrono::system_clock::time_point at) {
    // The time is floored to whole seconds before the expected sections are built. The equality
    // below holds only if the window's sections agree at that resolution.
    const auto expected = cert::certSections(record, std::chrono::floor<std::chrono::seconds>(at));
    // An empty expectation would make the comparison with the shown sections pass vacuously.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(shownSections(w), expected);
    EXPECT_EQ(ui::fromQ(w->findChild<QLabel*>(QStringLiteral("certHeader"))->text()),
              cert::holderName(record));
    EXPECT_NE(w->findChild<QPushButton*>(QStringLiteral("certExport")), nullptr);
    auto* status = w->findChild<QLabel*>(QStringLiteral("certStatus"));
    ASSERT_NE(status, nullptr);
    // validText requires a record whose end is more than 30 days after at, as the status-colour
    // cases below show. Only such records may be passed here.
    EXPECT_EQ(textColor(status), ui::validText);
    EXPECT_THAT(ui::fromQ(status->text()), HasSubstr("хүртэл хүчинтэй"));
}

TEST_F(CertWindowTest, ShowsTheSectionsOfASoftHsmTokenCertificate) {
    // The SoftHSM rig is shared across tests, so the token label is made unique with a suffix.
    rig::SoftHsmRig& hsm = rig::sharedRig();
    rig::CertObject object = rig::Cert(0);
    object.subject = {{"CN", "БАТ Болд"},   {"SN", "БАТ"},      {"GN", "Болд"},
                      {"O", "Тавро ХХК"},   {"OU", "Мэдээлэл"}, {"title", "Инженер"},
                      {"L", "Улаанбаатар"}, {"C", "MN"}};
    object.sanEmail = "bold@example.mn";
    object.serialHex = "1A2B3C";
    // The label begins with the prefix for type 562, and the drive below is opened over the module
    // path of the same type.
    hsm.AddToken(rig::Token(rig::SoftHsmRig::LabelPrefix(562) + "cert-window", {object}));
    UsbTokenDrive drive = NewUsbTokenDrive(hsm.ModulePath(562), 562);
    // A list code of 200 means the drive enumerated its tokens; Certs(0) is read only after that.
    ASSERT_EQ(drive.GetList().Code, 200);
    auto certs = drive.Certs(0);
    ASSERT_TRUE(certs.has_value());
    // The token holds exactly one certificate object, so exactly one record is expected.
    ASSERT_EQ(certs->size(), 1u);
    const std::shared_ptr<const CertRes> record = certs->front();

    QWidget* w = open(record);
    ASSERT_NE(w, nullptr);
    expectShowsRecord(w, *record, now);
    // The rows that only the decoded certificate fills are there.
    EXPECT_THAT(shownLabels(w), ::testing::IsSupersetOf({"Эзэмшигч", "Нэгж", "Түлхүүр", "SHA-256",
                                                         "Олгогч (DN)", "Байгууллага"}));
    saveScreenshot(w, "cert_window");
}

TEST_F(CertWindowTest, ShowsTheSectionsOfAnIdCardCertificate) {
    // Without a usable pcscd rig the test is skipped rather than failed.
    if (const std::string why = rig::PcscdRig::UnavailableReason(); !why.empty())
        GTEST_SKIP() << "PC/SC rig unavailable: " << why;
    rig::PcscdRig pcscd;
    // The card's holder comes from rig::DefaultIdentity, which is why the header is checked
    // against a fixed name further down.
    rig::VirtualCard card(rig::ProfileFor(rig::kAtr20a, rig::DefaultIdentity()));
    ASSERT_TRUE(card.Insert(pcscd, 0)) << pcscd.Log();
    // The drive reads through a new PC/SC context and sees the card inserted at reader 0 above.
    SCardDrive drive = NewSCardDrive(std::make_shared<pcsc::SCard>());
    auto certs = drive.ReadAll();
    ASSERT_TRUE(certs.has_value());
    ASSERT_EQ(certs->size(), 1u);
    const std::shared_ptr<const CertRes> record = certs->front();

    QWidget* w = open(record);
    ASSERT_NE(w, nullptr);
    expectShowsRecord(w, *record, now);
    EXPECT_EQ(ui::fromQ(w->findChild<QLabel*>(QStringLiteral("certHeader"))->text()), "БАТ Болд");
    EXPECT_THAT(shownLabels(w),
                ::testing::IsSupersetOf({"Эзэмшигч", "Төлөв", "Улс", "Түлхүүр", "SHA-1"}));
}

TEST_F(CertWindowTest, ACertificateThatDoesNotDecodeShowsTheRecordWithoutExport) {
    // Five bytes that do not form a certificate.
    const tc::Bytes notCert = {0x30, 0x03, 0x02, 0x01, 0x05};
    // The inputs are an empty string, text that is not base64, base64 of plain text, base64 of the
    // short byte run, and PEM armour around too little data. Every one must fall back to the
    // record's own fields.
    const std::vector<std::string> cert64s = {
        "", "%%% not base64 %%%", tc::base64({'h', 'e', 'l', 'l', 'o'}), tc::base64(notCert),
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"};
    for (const std::string& cert64 : cert64s) {
        SCOPED_TRACE(cert64);
        CertRes record;
        record.Serial = "0A0B";
        record.Cert64 = cert64;
        record.Certificate.CommonName = "Тест Хэрэглэгч";
        record.Certificate.RegNum = "УБ90010112";
        // An end time is set so the Төлөв row appears even without a decoded certificate.
        record.Certificate.NotValidAfter = 1900000000;
        QWidget* w = openSections(record);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->findChild<QPushButton*>(QStringLiteral("certExport")), nullptr);
        EXPECT_NE(w->findChild<QPushButton*>(QStringLiteral("certClose")), nullptr);
        EXPECT_EQ(shownSections(w),
                  cert::certSections(record, std::chrono::floor<std::chrono::seconds>(now)));
        const auto labels = shownLabels(w);
        for (const char* decodedOnly :
             {"Түлхүүр", "Гарын үсгийн алгоритм", "Олгогч (DN)", "SHA-256", "SHA-1"})
            EXPECT_THAT(labels, Not(::testing::Contains(decodedOnly)));
        EXPECT_THAT(labels, ::testing::IsSupersetOf({"Эзэмшигч", "Регистр", "Serial", "Төлөв"}));
        // Each round closes its window and waits until no window is active, so the next round
        // starts from none.
        window->Close();
        ASSERT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
    }
}

// A record of the holder Нэр Овог with the serial 00:AB over a real certificate.
CertRes exportRecord(tc::Bytes* der) {
    tc::CertRecipe recipe;
    recipe.subject = {{"2.5.4.3", "Нэр Овог"}};
    *der = tc::makeCert(recipe);
    CertRes record;
    // The colon in the serial, and the surname and given name, turn into the file name
    // Нэр_Овог_00_AB.cer that the export test expects.
    record.Serial = "00:AB";
    record.Certificate.Surname = "Нэр";
    record.Certificate.Givenname = "Овог";
    record.Cert64 = tc::base64(*der);
    return record;
}

TEST_F(CertWindowTest, ExportWritesTheDerIntoDownloadsElseHome) {
    // Three cases: a Downloads folder exists, nothing named Downloads exists, or Downloads is a
    // plain file. Only the first writes into Downloads; the other two write into HOME itself.
    enum class Downloads { Folder, Missing, File };
    for (Downloads downloads : {Downloads::Folder, Downloads::Missing, Downloads::File}) {
        SCOPED_TRACE(static_cast<int>(downloads));
        test::TempFolder home;
        if (downloads == Downloads::Folder) std::filesystem::create_directory(home / "Downloads");
        if (downloads == Downloads::File) test::WriteFile(home / "Downloads", "not a folder");
        // HOME points at the temporary folder for this round only and is restored when homeEnv
        // goes out of scope.
        test::ScopedEnv homeEnv("HOME", home.path());
        const std::string folder =
            downloads == Downloads::Folder ? home / "Downloads" : home.path();
        const std::string path = folder + "/Нэр_Овог_00_AB.cer";

        tc::Bytes der;
        QWidget* w = openSections(exportRecord(&der));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(exportOnce(w), "Хадгалсан: " + path);
        const std::string written = test::ReadFile(path);
        EXPECT_EQ(written, std::string(der.begin(), der.end()));
        // A second click writes the same file again.
        std::filesystem::remove(path);
        EXPECT_EQ(exportOnce(w), "Хадгалсан: " + path);
        EXPECT_EQ(test::ReadFile(path), written);
        // Only the Downloads-folder round saves a screenshot.
        if (downloads == Downloads::Folder) saveScreenshot(w, "cert_window_exported");
        window->Close();
        ASSERT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
    }
}

TEST_F(CertWindowTest, AFailedExportShowsTheError) {
    // A plain file named file is made, so a HOME below it cannot be created.
    test::TempFolder base;
    test::WriteFile(base / "file", "x");
    // Root may write into read-only folders; a home below a plain file fails for everyone.
    const std::vector<std::optional<std::string>> homes = {base / "file/home", std::nullopt};
    for (const auto& home : homes) {
        SCOPED_TRACE(home.value_or("<unset>"));
        test::ScopedEnv homeEnv("HOME", home);
        tc::Bytes der;
        const CertRes record = exportRecord(&der);
        // exportCert is called directly first to get the exact error text. The window must show
        // the same text after its failure prefix.
        const cert::exportResult direct = cert::exportCert(record);
        ASSERT_TRUE(direct.error.has_value());
        // Only the home below a plain file has a known cause, Not a directory.
        if (home) {
            EXPECT_THAT(*direct.error, HasSubstr("Not a directory"));
        }

        QWidget* w = openSections(record);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(exportOnce(w), "Хадгалж чадсангүй: " + *direct.error);
        window->Close();
        ASSERT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
    }
}

// End of validity 2030-03-17 17:46:40 UTC; the test runs with TZ=UTC.
constexpr std::uint64_t kEnd = 1900000000;
// The end time as a time point, for the clock arithmetic of the two status tests.
const auto kEndTime = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(kEnd));

TEST_F(CertWindowTest, TheStatusLineHasTheColourOfTheStateAtOpening) {
    struct Case {
        std::chrono::seconds beforeEnd;
        QColor colour;
    };
    // 2592000 s is 30 days. More than 30 days before the end is valid, 30 days down to 1 s is a
    // warning, and the end itself or later is an error.
    const std::vector<Case> cases = {
        {std::chrono::seconds(2592001), ui::validText},
        {std::chrono::seconds(2592000), ui::warningText},
        {1s, ui::warningText},
        {0s, ui::errorText},
        {-86400s, ui::errorText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.beforeEnd.count());
        // now is set before opening, so the window's clock returns it from the first frame.
        now = kEndTime - c.beforeEnd;
        CertRes record;
        record.Certificate.CommonName = "Хугацаа";
        record.Certificate.NotValidAfter = kEnd;
        QWidget* w = openSections(record);
        ASSERT_NE(w, nullptr);
        auto* status = w->findChild<QLabel*>(QStringLiteral("certStatus"));
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(textColor(status), c.colour);
        // The expected text comes from cert::expiryText with both times floored to seconds.
        EXPECT_EQ(ui::fromQ(status->text()),
                  cert::expiryText(std::chrono::floor<std::chrono::seconds>(kEndTime),
                                   std::chrono::floor<std::chrono::seconds>(now)));
        window->Close();
        ASSERT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
    }

    // With NotValidAfter left at its default, the window shows no status line and no Төлөв row.
    CertRes noEnd;
    noEnd.Certificate.CommonName = "Хугацаагүй";
    QWidget* w = openSections(noEnd);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->findChild<QLabel*>(QStringLiteral("certStatus")), nullptr);
    EXPECT_THAT(shownLabels(w), Not(::testing::Contains("Төлөв")));
}

TEST_F(CertWindowTest, TheStatusLineFollowsTheClockInTheColourOfOpening) {
    // Two hours before 17:46:40 UTC is still 2030-03-17, so the text says the certificate ends
    // today.
    now = kEndTime - 2h;
    CertRes record;
    record.Certificate.CommonName = "Хугацаа";
    record.Certificate.NotValidAfter = kEnd;
    QWidget* w = openSections(record);
    ASSERT_NE(w, nullptr);
    auto* status = w->findChild<QLabel*>(QStringLiteral("certStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(ui::fromQ(status->text()), "Өнөөдөр дуусна: 2030-03-17");
    // Reads the Төлөв value from the sections the window shows, or an empty string if no such row
    // exists.
    const auto stateRow = [&] {
        for (const auto& section : shownSections(w))
            for (const auto& field : section.Fields)
                if (field.Label == "Төлөв") return field.Value;
        return std::string();
    };
    EXPECT_EQ(stateRow(), "Өнөөдөр дуусна: 2030-03-17");

    // One hour after the end the certificate has expired.
    now = kEndTime + 1h;
    // Invalidate asks for a repaint, and waiting for the frame count to rise makes sure the status
    // line has read the clock again.
    const int frames = window->Frames();
    window->Invalidate();
    ASSERT_TRUE(pumpUntil([&] { return window->Frames() > frames; }));
    // The status text follows the clock, but the colour stays the warning colour of the state at
    // opening. The Төлөв row keeps the text it was built with.
    EXPECT_EQ(ui::fromQ(status->text()), "Хугацаа дууссан: 2030-03-17");
    EXPECT_EQ(textColor(status), ui::warningText);
    EXPECT_EQ(stateRow(), "Өнөөдөр дуусна: 2030-03-17");
}

TEST_F(CertWindowTest, EscapeRightAfterOpeningOrCloseButtonClosesIt) {
    tc::Bytes der;
    const auto record = std::make_shared<const CertRes>(exportRecord(&der));

    // Opens the window the way the rest of the app does, not through the fixture's open helper.
    ui::openCertWindow(*app, record);
    ASSERT_TRUE(pumpUntil([] { return windowTitled(kTitle) != nullptr; }));
    QWidget* w = windowTitled(kTitle);
    // The window took the keyboard focus itself: the key goes to the window, not to a widget
    // the test picked.
    ASSERT_NE(w->focusWidget(), nullptr);
    QTest::keyClick(w->windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(pumpUntil([this] { return app->Active() == 0; }));

    ui::openCertWindow(*app, record);
    ASSERT_TRUE(pumpUntil([] { return windowTitled(kTitle) != nullptr; }));
    w = windowTitled(kTitle);
    // The close button alone must also bring the active window count back to zero.
    QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("certClose")), Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([this] { return app->Active() == 0; }));
}

TEST_F(CertWindowTest, EveryOpenIsANewWindow) {
    tc::Bytes der;
    const auto record = std::make_shared<const CertRes>(exportRecord(&der));
    // Two opens of the same record must make two windows; the app counts both as active.
    ui::openCertWindow(*app, record);
    ui::openCertWindow(*app, record);
    EXPECT_TRUE(pumpUntil([] { return windowsTitled(kTitle) == 2; }));
    EXPECT_EQ(app->Active(), 2);
    QWidget* w = windowTitled(kTitle);
    EXPECT_EQ(w->size(), QSize(520, 640));
}

}  // namespace
}  // namespace tavro::uitest
