// Fuzzes Handler with any message bytes. The account endpoint is stubbed: a token that holds a
// JSON object is taken as the endpoint's reply body (so the reply decoder is fuzzed too), any
// other token is accepted. The token modules do not exist, so drivers answer with errors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "no_readers.hpp"
#include "service/pk_service.hpp"

namespace {

using namespace tavro;

class FixedPin final : public Desktop {
  public:
    std::string PromptPin(const PinContext& context, std::stop_token) override {
        return context.Device.empty() ? "" : "1234";
    }
    void ShowAbout() override {}
    void SetTooltip(const std::string&) override {}
};

PkService& service() {
    static const std::shared_ptr<PkService> svc = [] {
        PkService::Options options;
        options.sCard = NewSCardDrive(std::make_shared<tavro::testing::NoReaders>());
        options.transport =
            [](const net::HttpRequest& req) -> std::expected<net::HttpResponse, net::HttpError> {
            std::string_view auth;
            for (const auto& h : req.headers) {
                if (h.name == "Authorization") auth = h.value;
            }
            if (auth.starts_with("Bearer ")) auth.remove_prefix(7);
            net::HttpResponse res;
            res.status = 200;
            res.body = auth.starts_with("{") ? std::string(auth) : R"({"code":200})";
            return res;
        };
        platform::PlatformInfo gi;
        gi.OSName = "linux";
        auto s =
            New(gi, {"https://z.invalid", "https://q.invalid", "https://t.invalid", ""}, "dev", 0,
                std::make_shared<DeviceList>(), "/nonexistent-tavro-fuzz-libs", std::move(options));
        s->SetDesktop(std::make_shared<FixedPin>());
        return s;
    }();
    return *svc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string reply =
        service().Handler(std::string_view(reinterpret_cast<const char*>(data), size));
    if (reply.empty()) __builtin_trap();
    return 0;
}
