// The drivers, the poll and the windows use these functions from several threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cert/cert_builder.hpp"
#include "cert/cert_text.hpp"
#include "cert/details.hpp"
#include "cert/expiry.hpp"
#include "cert/subject.hpp"

namespace tavro::cert {
namespace {

// Four threads run the decoding, naming and text functions 50 times each on one certificate and
// one record shared by reference, comparing with results computed once on this thread beforehand.
TEST(CertConcurrent, ParallelReadsGiveTheSameResults) {
    testcert::CertRecipe recipe;
    recipe.subject = {{"2.5.4.3", "Дорж Бат"}, {"2.5.4.10", "Org"}};
    recipe.san = testcert::generalNames({testcert::tlv(0x81, "a@x.mn")});
    const auto der = testcert::makeCert(recipe);
    CertRes record;
    record.Cert64 = testcert::base64(der);
    record.Certificate.NotValidAfter = 1'900'000'000;
    const std::chrono::sys_seconds now{std::chrono::seconds{1'800'000'000}};

    const auto expectedSan = subjectAltNameText(der);
    const auto expectedSections = certSections(record, now);
    // One counter per thread, each written only by its own thread, so they need no locking.
    std::vector<int> mismatches(4, 0);
    {
        // The jthreads join when this vector leaves the block, so the counters are read only after
        // every thread has finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    auto decoded = decodeDer(der);
                    auto subject =
                        decoded
                            ? GetDNFromCert(X509_get_subject_name(decoded->x509.get()))
                            : std::expected<Certificate, std::string>(std::unexpected("decode"));
                    if (!subject || subject->CommonName != "Дорж Бат") ++mismatches[t];
                    if (subjectAltNameText(der) != expectedSan || serialText(der) != "01")
                        ++mismatches[t];
                    if (certSections(record, now) != expectedSections) ++mismatches[t];
                    // expiryText only has to be non-empty here; its wording is not checked.
                    if (expiryText(std::chrono::sys_seconds{std::chrono::seconds{1'900'000'000}},
                                   now)
                            .empty())
                        ++mismatches[t];
                }
            });
        }
    }
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace tavro::cert
