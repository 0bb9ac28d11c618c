// Signing latency through UsbTokenDrive::Sign against the same work done with bare PKCS#11 calls
// on the same SoftHSM2 token, and against the token's signature alone. Prints the ratios.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkcs11/ck.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "token/usb_token_drive.hpp"

namespace {

using namespace tavro;

constexpr RequestType kType = kTypeTridium;  // slot ID = position + 1
const std::string kPin = "1234";
const std::string kData = "benchmark payload: the bytes a web page asks the agent to sign";

std::string base64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3), '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()))));
    return out;
}

void must(CK_RV rv, const char* what) {
    if (rv != CKR_OK) throw std::runtime_error(std::string(what) + ": " + pkcs11::rvText(rv));
}

// The module reached directly: the same file the driver loads.
CK_FUNCTION_LIST* bareModule() {
    static CK_FUNCTION_LIST* fn = [] {
        void* h = dlopen(rig::sharedRig().ModulePath(kType).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) throw std::runtime_error(dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
        CK_FUNCTION_LIST* f = nullptr;
        must(get(&f), "C_GetFunctionList");
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = f->C_Initialize(&args);
        if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) must(rv, "C_Initialize");
        return f;
    }();
    return fn;
}

CK_OBJECT_HANDLE findOne(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
    must(fn->C_FindObjectsInit(s, &tmpl, 1), "C_FindObjectsInit");
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    must(fn->C_FindObjects(s, &h, 1, &n), "C_FindObjects");
    must(fn->C_FindObjectsFinal(s), "C_FindObjectsFinal");
    if (n != 1) throw std::runtime_error("object not found");
    return h;
}

std::vector<unsigned char> digestInfo() {
    std::vector<unsigned char> info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    info.resize(info.size() + 32);
    unsigned int len = 0;
    EVP_Digest(kData.data(), kData.size(), info.data() + 19, &len, EVP_sha256(), nullptr);
    return info;
}

void sign(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
          std::vector<unsigned char>& info) {
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    must(fn->C_SignInit(s, &mech, key), "C_SignInit");
    unsigned char sig[512];
    CK_ULONG len = sizeof sig;
    must(fn->C_Sign(s, info.data(), info.size(), sig, &len), "C_Sign");
    benchmark::DoNotOptimize(sig);
}

void BM_UsbTokenDriveSign(benchmark::State& state) {
    static UsbTokenDrive d = [] {
        UsbTokenDrive x = NewUsbTokenDrive(rig::sharedRig().ModulePath(kType), kType);
        if (x.GetList().Code != 200) throw std::runtime_error("no token listed");
        return x;
    }();
    SignatureRequest req;
    req.Slot = 0;
    req.Index = 0;
    req.Pin = kPin;
    req.Data = base64(kData);
    for (auto _ : state) {
        auto res = d.Sign(req);
        if (!res) {
            state.SkipWithError(res.error().Error().c_str());
            break;
        }
        benchmark::DoNotOptimize(res->Signature);
    }
}

// What the driver's Sign does, as bare calls: session, login, certificate and key, digest and
// signature, logout, close.
void BM_BarePkcs11Operation(benchmark::State& state) {
    CK_FUNCTION_LIST* fn = bareModule();
    for (auto _ : state) {
        CK_SESSION_HANDLE s = 0;
        must(fn->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
             "C_OpenSession");
        must(
            fn->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data())),
                        kPin.size()),
            "C_Login");
        benchmark::DoNotOptimize(findOne(fn, s, CKO_CERTIFICATE));
        const CK_OBJECT_HANDLE key = findOne(fn, s, CKO_PRIVATE_KEY);
        auto info = digestInfo();
        sign(fn, s, key, info);
        fn->C_Logout(s);
        fn->C_CloseSession(s);
    }
}

// The token's signature alone, on a session kept open and logged in.
void BM_BarePkcs11SignOnly(benchmark::State& state) {
    CK_FUNCTION_LIST* fn = bareModule();
    CK_SESSION_HANDLE s = 0;
    must(fn->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
         "C_OpenSession");
    must(fn->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data())),
                     kPin.size()),
         "C_Login");
    const CK_OBJECT_HANDLE key = findOne(fn, s, CKO_PRIVATE_KEY);
    for (auto _ : state) {
        auto info = digestInfo();
        sign(fn, s, key, info);
    }
    fn->C_Logout(s);
    fn->C_CloseSession(s);
}

BENCHMARK(BM_UsbTokenDriveSign)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BarePkcs11Operation)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BarePkcs11SignOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps the mean real time of each benchmark besides printing it.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            const std::string name = r.benchmark_name();
            times[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    rig::sharedRig().AddToken(rig::Token("T562-a", {rig::Cert(0)}));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto get = [&](const char* name) {
        auto it = reporter.times.find(name);
        return it == reporter.times.end() ? 0.0 : it->second;
    };
    const double driver = get("BM_UsbTokenDriveSign");
    const double bare = get("BM_BarePkcs11Operation");
    const double signOnly = get("BM_BarePkcs11SignOnly");
    if (driver > 0 && bare > 0)
        std::printf("UsbTokenDrive::Sign / bare PKCS#11 operation: %.2f\n", driver / bare);
    if (driver > 0 && signOnly > 0)
        std::printf("UsbTokenDrive::Sign / token signature alone: %.2f\n", driver / signOnly);
    benchmark::Shutdown();
    return 0;
}
