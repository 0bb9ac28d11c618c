/*
 * Tests for writing a certificate record to a .cer file under HOME. They cover safeFileName's
 * character rules, choosing between HOME/Downloads and HOME itself, and building the name from
 * holder and serial. They also cover unwrapping PEM input to DER, the error reported for each
 * failure, replacing a link at the target, shortening names that exceed NAME_MAX, and keeping an
 * earlier file when a write fails. The ExportCert fixture points HOME at a fresh temporary folder
 * for each test and restores it afterwards, so every expected path is built from home_.
 */
#include "cert/export.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cert/cert_builder.hpp"

namespace tavro::cert {
namespace {

namespace fs = std::filesystem;
using testcert::Bytes;

TEST(SafeFileName, LettersAndDigitsOfAnyScript) {
    const std::pair<std::string, std::string> cases[] = {
        {"Нэр Овог", "Нэр_Овог"},
        {"00:AB", "00_AB"},
        {"  \tБат-Эрдэнэ_1 \n", "Бат-Эрдэнэ_1"},
        {"../etc/passwd", "___etc_passwd"},
        {"a\\b.c", "a_b_c"},
        {"٣٤ 日本 Ωμέγα", "٣٤_日本_Ωμέγα"},
        {"x😀y", "x_y"},
        {"", "certificate"},
        {" \t ", "certificate"},
        {"...", "___"},
    };
    // Letters and digits of any script, hyphens and underscores are kept, and every other code
    // point becomes one underscore. That includes slashes, backslashes, dots and the emoji.
    // Surrounding whitespace is trimmed, and a result that ends up empty becomes certificate.
    for (const auto& [in, out] : cases) EXPECT_EQ(safeFileName(in), out) << in;
}

class ExportCert : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX suffix in place, so tmpl holds the created folder's name
        // afterwards. If it fails, the ASSERT stops SetUp before HOME is changed.
        char tmpl[] = "/tmp/tavro-cert-export-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        if (const char* old = std::getenv("HOME")) oldHome_ = old;
        setenv("HOME", home_.c_str(), 1);
    }
    // Restores HOME before deleting the folder, so later tests never see a home that no longer
    // exists.
    void TearDown() override {
        if (oldHome_) {
            setenv("HOME", oldHome_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        fs::remove_all(home_);
    }

    static Bytes readFile(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Builds a record whose holder produces Нэр_Овог in file names. Cert64 carries the DER as
    // base64, and the tests check that the written file holds those DER bytes.
    CertRes record(const Bytes& der, std::string serial) const {
        CertRes r;
        r.Cert64 = testcert::base64(der);
        r.Serial = std::move(serial);
        r.Certificate.Surname = "Нэр";
        r.Certificate.Givenname = "Овог";
        return r;
    }

    fs::path home_;
    std::optional<std::string> oldHome_;
};

TEST_F(ExportCert, IntoDownloadsWhenItIsAFolder) {
    fs::create_directory(home_ / "Downloads");
    const Bytes der = testcert::makeCert({});
    const auto first = exportCert(record(der, "00:AB"));
    ASSERT_FALSE(first.error) << *first.error;
    EXPECT_EQ(first.path, (home_ / "Downloads" / "Нэр_Овог_00_AB.cer").string());
    EXPECT_EQ(readFile(first.path), der);
    struct stat st {};
    ASSERT_EQ(stat(first.path.c_str(), &st), 0);
    // No permission bit outside 0644 may be set on the written file. A stricter mode also passes.
    EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);

    // Again: the same file, the same content.
    const auto second = exportCert(record(der, "00:AB"));
    ASSERT_FALSE(second.error);
    // Exporting again reuses the same name and overwrites it instead of creating a second file.
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(readFile(second.path), der);
}

TEST_F(ExportCert, IntoHomeWithoutADownloadsFolder) {
    const Bytes der = testcert::makeCert({});
    // With no Downloads the file goes straight into HOME. A regular file named Downloads is not
    // taken for a folder, so the second export also lands in HOME.
    EXPECT_EQ(exportCert(record(der, "1A2B")).path, (home_ / "Нэр_Овог_1A2B.cer").string());
    std::ofstream(home_ / "Downloads") << "a file";
    const auto r = exportCert(record(der, "1A2B"));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.path, (home_ / "Нэр_Овог_1A2B.cer").string());
}

TEST_F(ExportCert, FileNames) {
    testcert::CertRecipe recipe;
    recipe.serialHex = "1A2B3C";
    const Bytes der = testcert::makeCert(recipe);

    CertRes noSerial = record(der, "");
    // With an empty Serial the name uses the serial read from the certificate, in lower-case hex.
    // With no holder fields the holder part falls back to certificate.
    EXPECT_EQ(fs::path(exportCert(noSerial).path).filename(), "Нэр_Овог_1a2b3c.cer");

    CertRes noHolder;
    noHolder.Cert64 = testcert::base64(der);
    noHolder.Serial = "1A2B";
    EXPECT_EQ(fs::path(exportCert(noHolder).path).filename(), "certificate_1A2B.cer");
}

TEST_F(ExportCert, PemBlockIsWrittenAsDer) {
    const Bytes der = testcert::makeCert({});
    const std::string pem =
        "-----BEGIN CERTIFICATE-----\n" + testcert::base64(der) + "\n-----END CERTIFICATE-----\n";
    CertRes r = record(der, "01");
    // Cert64 here decodes to PEM text rather than DER, yet the file must still hold the bare DER
    // bytes.
    r.Cert64 = testcert::base64(Bytes(pem.begin(), pem.end()));
    const auto out = exportCert(r);
    ASSERT_FALSE(out.error);
    EXPECT_EQ(readFile(out.path), der);
}

TEST_F(ExportCert, Failures) {
    const Bytes der = testcert::makeCert({});
    // Not a certificate: no path, the decoding error.
    CertRes bad = record(der, "01");
    bad.Cert64 = "";
    auto r = exportCert(bad);
    EXPECT_EQ(r.path, "");
    EXPECT_EQ(r.error, "empty certificate");
    bad.Cert64 = "AAAA";
    // AAAA does not form a certificate, so only the presence of an error is checked, not its
    // wording.
    r = exportCert(bad);
    EXPECT_EQ(r.path, "");
    EXPECT_TRUE(r.error.has_value());

    // The target is a folder: the path and the write's error.
    fs::create_directory(home_ / "Нэр_Овог_01.cer");
    // A folder occupying the target name makes the write fail after the name has been chosen. The
    // path is therefore still reported, and the error text must contain it.
    r = exportCert(record(der, "01"));
    EXPECT_EQ(r.path, (home_ / "Нэр_Овог_01.cer").string());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(r.error->find(r.path), std::string::npos);

    // No home folder.
    unsetenv("HOME");
    // With HOME unset there is no folder to choose, so no path is returned and an error is set.
    r = exportCert(record(der, "01"));
    EXPECT_EQ(r.path, "");
    EXPECT_TRUE(r.error.has_value());
}

// Steps through the bytes with ICU's U8_NEXT, which advances i past one code point and sets c
// negative on a malformed or truncated sequence. A name cut in the middle of a character therefore
// fails.
bool validUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// The names in a folder, the hidden ones included.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted so that comparisons do not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ExportCert, ALinkAtTheNameIsReplacedNotFollowed) {
    const Bytes der = testcert::makeCert({});
    const fs::path elsewhere = home_ / "elsewhere";
    std::ofstream(elsewhere) << "not to be touched";
    const fs::path target = home_ / "Нэр_Овог_01.cer";
    // The target name starts as a link to an existing file. The export must replace the link with
    // a regular file and leave the linked file's content unchanged.
    fs::create_symlink(elsewhere, target);

    const auto r = exportCert(record(der, "01"));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.path, target.string());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(elsewhere).rdbuf()), {}),
              "not to be touched");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(readFile(target), der);
    // Exactly two entries remain, so no temporary or backup file was left beside the result.
    EXPECT_EQ(namesIn(home_), (std::vector<std::string>{"elsewhere", "Нэр_Овог_01.cer"}));

    // A dangling link, which O_CREAT would have followed to make its target.
    const fs::path missing = home_ / "missing";
    fs::remove(target);
    fs::create_symlink(missing, target);
    ASSERT_FALSE(exportCert(record(der, "01")).error);
    // Nothing may be created at the dangling link's destination.
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    EXPECT_EQ(readFile(target), der);
}

TEST_F(ExportCert, ANameTooLongForTheFileSystemIsShortenedKeepingTheSerial) {
    const Bytes der = testcert::makeCert({});
    struct Case {
        std::string holder;
        std::string serial;
        std::string expectedSerialPart;  // what the name ends in, before ".cer"
    };
    std::string cyrillic;
    for (int i = 0; i < 130; ++i) cyrillic += "Ж";  // 2 bytes each: 260 bytes
    std::string ascii(300, 'a');
    const std::string longSerial(300, '7');
    const Case cases[] = {
        {cyrillic, "1A2B", "_1A2B"},
        {cyrillic + "x", "1A2B", "_1A2B"},  // the odd byte moves the cut inside a letter
        {ascii, "", ""},
        {"Бат", longSerial, ""},  // the serial alone is too long: it is cut as well
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder.size());
        CertRes r = record(der, c.serial);
        r.Certificate.Surname = c.holder;
        r.Certificate.Givenname = "";
        const auto out = exportCert(r);
        ASSERT_FALSE(out.error) << *out.error;
        const std::string name = fs::path(out.path).filename().string();
        EXPECT_LE(name.size(), static_cast<std::size_t>(NAME_MAX));
        // The name may be one byte short of NAME_MAX, because dropping a partial two-byte letter
        // leaves one byte unused. Anything shorter means more was removed than needed.
        EXPECT_GE(name.size(), static_cast<std::size_t>(NAME_MAX) - 1) << "cut no more than needed";
        EXPECT_TRUE(name.ends_with(c.expectedSerialPart + ".cer")) << name;
        // Whole characters only: the name is valid UTF-8 and starts as the holder does.
        const std::string stem = name.substr(0, name.size() - 4 - c.expectedSerialPart.size());
        EXPECT_TRUE(validUtf8(stem)) << name;
        if (!c.expectedSerialPart.empty()) {
            EXPECT_TRUE(c.holder.starts_with(stem)) << name;
        }
        EXPECT_EQ(readFile(out.path), der);
        // Removed so that each case starts without an existing target file.
        fs::remove(out.path);
    }
}

TEST_F(ExportCert, AFailedWriteKeepsTheEarlierFileAndLeavesNoTemporary) {
    const Bytes der = testcert::makeCert({});
    const fs::path target = home_ / "Нэр_Овог_01.cer";
    std::ofstream(target) << "earlier";
    // The certificate must be larger than the 16-byte limit set below, so that writing it is sure
    // to fail.
    ASSERT_LT(std::size_t{16}, der.size());

    // In a child whose files may not grow past 16 bytes: the write of the certificate fails.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child only runs exportCert and reports through its exit status. RLIMIT_FSIZE and the
    // SIGXFSZ setting affect the whole process. Ignoring SIGXFSZ turns a write past the limit into
    // an error return instead of killing the child.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto r = exportCert(record(der, "01"));
        // The error must name the target and mention write, so a failure at any other step does
        // not count as success.
        const bool reported = r.error && r.error->find(target.string()) != std::string::npos &&
                              r.error->find("write") != std::string::npos;
        ::_exit(reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported with the name";
    // The earlier content survives and the target is the only entry left, so any temporary used
    // for the write was removed.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(target).rdbuf()), {}),
              "earlier");
    EXPECT_EQ(namesIn(home_), (std::vector<std::string>{"Нэр_Овог_01.cer"}));
}

}  // namespace
}  // namespace tavro::cert
