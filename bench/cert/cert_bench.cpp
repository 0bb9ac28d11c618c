// The per-certificate work of a token read: decode, subject parse and the four texts.
#include <benchmark/benchmark.h>

#include "cert/cert_builder.hpp"
#include "cert/cert_text.hpp"
#include "cert/subject.hpp"
#include "cert/x509.hpp"

namespace {

using namespace tavro::cert;

const testcert::Bytes& typicalCert() {
    static const testcert::Bytes der = [] {
        testcert::CertRecipe recipe;
        recipe.key = testcert::KeyKind::Rsa2048;
        recipe.subject = {{"2.5.4.6", "MN", V_ASN1_PRINTABLESTRING},
                          {"2.5.4.10", "Байгууллага ХХК"},
                          {"2.5.4.3", "Дорж Бат"},
                          {"2.5.4.4", "Дорж"},
                          {"2.5.4.42", "Бат"},
                          {"2.5.4.5", "AB12345678"},
                          {"1.2.840.113549.1.9.1", "bat@example.mn", V_ASN1_IA5STRING},
                          {"2.5.4.97", "NTRMN-1234567"}};
        recipe.issuer = {
            {"2.5.4.6", "MN", V_ASN1_PRINTABLESTRING}, {"2.5.4.10", "CA"}, {"2.5.4.3", "Test CA"}};
        recipe.serialHex = "9A3F5C7E11223344556677";
        recipe.notAfter = "291130235959Z";
        recipe.san =
            testcert::generalNames({testcert::otherName("1.2.3", testcert::tlv(0x0C, "A&B")),
                                    testcert::tlv(0x81, "bat@example.mn"),
                                    testcert::directoryName({{"2.5.4.3", "Дорж Бат"}})});
        recipe.keyUsage = "digitalSignature,nonRepudiation";
        return testcert::makeCert(recipe);
    }();
    return der;
}

void BM_DecodeAndSubject(benchmark::State& state) {
    const auto& der = typicalCert();
    for (auto _ : state) {
        auto cert = decodeDer(der);
        auto record = GetDNFromCert(X509_get_subject_name(cert->x509.get()));
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_DecodeAndSubject);

void BM_SubjectParse(benchmark::State& state) {
    auto cert = decodeDer(typicalCert());
    const X509_NAME* subject = X509_get_subject_name(cert->x509.get());
    for (auto _ : state) {
        auto record = GetDNFromCert(subject);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_SubjectParse);

void BM_FourTexts(benchmark::State& state) {
    const auto& der = typicalCert();
    for (auto _ : state) {
        auto a = certificateText(der);
        auto b = serialText(der);
        auto c = validToText(der);
        auto d = subjectAltNameText(der);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_FourTexts);

}  // namespace

BENCHMARK_MAIN();
