#include "cert/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    for (const auto& [in, out] : cases) EXPECT_EQ(safeFileName(in), out) << in;
}

class ExportCert : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavro-cert-export-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        if (const char* old = std::getenv("HOME")) oldHome_ = old;
        setenv("HOME", home_.c_str(), 1);
    }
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
    EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);

    // Again: the same file, the same content.
    const auto second = exportCert(record(der, "00:AB"));
    ASSERT_FALSE(second.error);
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(readFile(second.path), der);
}

TEST_F(ExportCert, IntoHomeWithoutADownloadsFolder) {
    const Bytes der = testcert::makeCert({});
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
    r = exportCert(bad);
    EXPECT_EQ(r.path, "");
    EXPECT_TRUE(r.error.has_value());

    // The target is a folder: the path and the write's error.
    fs::create_directory(home_ / "Нэр_Овог_01.cer");
    r = exportCert(record(der, "01"));
    EXPECT_EQ(r.path, (home_ / "Нэр_Овог_01.cer").string());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(r.error->find(r.path), std::string::npos);

    // No home folder.
    unsetenv("HOME");
    r = exportCert(record(der, "01"));
    EXPECT_EQ(r.path, "");
    EXPECT_TRUE(r.error.has_value());
}

}  // namespace
}  // namespace tavro::cert
