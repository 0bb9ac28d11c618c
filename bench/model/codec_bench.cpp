// Request decoding and envelope encoding, the two codec steps of every local API message.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "model/json.hpp"
#include "model/response.hpp"

namespace {

using namespace tavro;

const std::string kSignRequest =
    R"({"app":"QUVO","token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl","type":562,)"
    R"("step":2,"data":")" +
    std::string(1368, 'A') + R"(","pin":"1234","index":0,"slot":0,"name":"","withCert":false})";

void BM_DecodeSignRequest(benchmark::State& state) {
    for (auto _ : state) {
        auto req = json::Decode<SignatureRequest>(kSignRequest);
        benchmark::DoNotOptimize(req);
        req->ClearSensitiveData();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSignRequest.size()));
}
BENCHMARK(BM_DecodeSignRequest);

CertList Certs(int n) {
    CertList list;
    for (int i = 0; i < n; ++i) {
        auto c = std::make_shared<CertRes>();
        c->Type = 562;
        c->Index = i;
        c->Name =
            "<SubjectAltName>\r\n<rfc822Name>bat@example.mn</rfc822Name>\r\n</SubjectAltName>";
        c->Serial = "4A0B7C2D9E11F00112233445566778899";
        c->ExpireDate = "2027-03-04 10:20:30";
        c->Certificate.CommonName = "БАТ-ЭРДЭНЭ Болд";
        c->Certificate.Surname = "Болд";
        c->Certificate.Givenname = "Бат-Эрдэнэ";
        c->Certificate.Country = "MN";
        c->Certificate.RegNum = "УБ99123456";
        c->Certificate.NotValidAfter = 1804000000;
        c->Certificate.NotValidBefore = 1700000000;
        c->Active = true;
        c->Cert64 = std::string(1600, 'M');
        list.push_back(std::move(c));
    }
    return list;
}

void BM_EncodeCertListEnvelope(benchmark::State& state) {
    const Response res = ResSuccess(Certs(static_cast<int>(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = ReturnRes(res);
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeCertListEnvelope)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
