#pragma once
// Shared pieces of the poll, notice and update tests: a service without PC/SC, a main window
// that records its redraw requests, a test clock, card records, and the process log captured
// into a private file.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "log/logger.hpp"
#include "no_readers.hpp"
#include "pcsc/card_api.hpp"
#include "service/pk_service.hpp"
#include "service/pk_service_access.hpp"

namespace tavro::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The main window as the service sees it: counts redraw requests and runs a probe on each.
class RecordingWindow final : public DesktopWindow {
  public:
    void Invalidate() const override {
        ++count;
        if (probe) probe();
    }
    mutable std::atomic<int> count{0};
    std::function<void()> probe;  // runs on the thread that asked for the redraw
};

// A clock the test moves by hand.
class TestClock {
  public:
    explicit TestClock(TimePoint start) : now_(start) {}
    TimePoint Now() const {
        std::lock_guard lock(mu_);
        return now_;
    }
    void Set(TimePoint t) {
        std::lock_guard lock(mu_);
        now_ = t;
    }
    void Advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }
    PkService::Clock Fn() {
        return [this] { return Now(); };
    }

  private:
    mutable std::mutex mu_;
    TimePoint now_;
};

inline TimePoint At(int year, unsigned month, unsigned day, int hour = 12, int minute = 0,
                    int second = 0) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
           seconds{second};
}

inline std::uint64_t UnixSeconds(TimePoint t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

inline platform::PlatformInfo LinuxInfo() {
    platform::PlatformInfo gi;
    gi.OSName = "linux";
    gi.Kernel = "Linux";
    return gi;
}

// A service whose token modules are looked for in libsPath and whose card driver sees `cards`.
// Its notices are dropped, so that no test reaches the machine's own desktop session; the
// notice tests clear `notify` to go through the session-bus client.
inline std::shared_ptr<PkService> MakeService(std::string libsPath = "/nonexistent",
                                              std::shared_ptr<pcsc::CardAccess> cards = nullptr,
                                              PkService::Options options = {}) {
    if (!cards) cards = std::make_shared<NoReaders>();
    if (!options.sCard) options.sCard = NewSCardDrive(std::move(cards));
    auto svc = New(LinuxInfo(), {}, "device-1", 7, std::make_shared<tavro::DeviceList>(),
                   std::move(libsPath), std::move(options));
    PkServiceTestAccess::notify(*svc) = [](const std::string&, const std::string&) {};
    return svc;
}

inline std::shared_ptr<const CertRes> MakeCert(std::string serial, std::string surname,
                                               std::string givenname,
                                               std::optional<TimePoint> notAfter,
                                               std::string name = "slot name") {
    auto c = std::make_shared<CertRes>();
    c->Serial = std::move(serial);
    c->Name = std::move(name);
    c->Certificate.Surname = std::move(surname);
    c->Certificate.Givenname = std::move(givenname);
    c->Certificate.NotValidAfter = notAfter ? UnixSeconds(*notAfter) : 0;
    return c;
}

inline std::shared_ptr<const Device> MakeDevice(
    RequestType type, std::string serial, std::string name,
    std::vector<std::shared_ptr<const CertRes>> certs = {}) {
    auto d = std::make_shared<Device>();
    d->Type = type;
    d->TypeName = requestTypeName(type);
    d->Serial = std::move(serial);
    d->Name = std::move(name);
    d->Certs = std::move(certs);
    return d;
}

// The process log at debug level, written to a private file for the life of the object.
class LogCapture {
  public:
    LogCapture() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavro-svc-log-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        log::detail::SetOutputFds(devnull_, devnull_);
        if (!log::InitLogger("debug", (dir_ / "tavro.log").string()))
            throw std::runtime_error("InitLogger failed");
    }
    ~LogCapture() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        // The retired logger keeps its descriptor; /dev/null stays valid for it.
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every entry written so far, parsed.
    std::vector<nlohmann::json> Entries() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "tavro.log");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
        }
        return out;
    }
    // The entries whose message is `msg`.
    std::vector<nlohmann::json> With(std::string_view msg) const {
        std::vector<nlohmann::json> out;
        for (auto& e : Entries()) {
            if (e.is_object() && e.value("msg", "") == msg) out.push_back(e);
        }
        return out;
    }

  private:
    std::filesystem::path dir_;
    int devnull_ = -1;
};

}  // namespace tavro::testing
