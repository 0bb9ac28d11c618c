/*
 * Sets up server-link tests so they run quickly and can read back what happened. TempDir owns a
 * fresh private directory and removes it on destruction; LogCapture points the process logger at a
 * file in its own TempDir and reads its JSON lines back, with a polling wait for a message count.
 * MakeService builds a PkService from a ServiceSetup with FastTimings, no token modules and a
 * reader-less card object unless the setup says otherwise. SignRequest writes a sign request as
 * JSON, MakeCert builds certificate records, and Eventually polls a predicate. A LogCapture must
 * exist before the code whose lines it should see runs, since it reinitialises the logger.
 */
#pragma once
// Shared pieces of the server-link tests: the process log captured in a private file, a PC/SC
// object without readers, a service wired to a signing-server stub with short pauses, and sign
// requests as the server writes them.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"
#include "no_readers.hpp"
#include "pcsc/card_api.hpp"
#include "service/pk_service.hpp"
#include "service/pk_service_access.hpp"

namespace tavro::linktest {

using namespace std::chrono_literals;

class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX in place and creates the
        // directory, so the path is new for each object.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavro-link-test-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing if the directory is already
        // gone.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Points the process log at a fresh file (debug level, console lines to /dev/null).
class LogCapture {
  public:
    // dir_ is declared before path_, so it is built first and path_ can use its path; reordering
    // the members would read an unbuilt TempDir.
    LogCapture() : path_(dir_.path() / "link.log") {
        // Static, so /dev/null is opened once per process and never closed; loggers replaced by
        // later captures keep writing to a valid descriptor.
        static const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        log::detail::SetOutputFds(devnull, devnull);
        if (!log::InitLogger("debug", path_.string()))
            throw std::runtime_error("InitLogger failed");
    }

    std::vector<nlohmann::json> Lines() const {
        std::ifstream in(path_);
        std::vector<nlohmann::json> lines;
        std::string line;
        while (std::getline(in, line)) {
            // With exceptions off, a line that is not complete JSON, such as one still being
            // written, parses to a discarded value and is skipped.
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) lines.push_back(std::move(j));
        }
        return lines;
    }
    // The lines whose message is msg.
    std::vector<nlohmann::json> With(std::string_view msg) const {
        std::vector<nlohmann::json> out;
        for (auto& l : Lines()) {
            if (l.value("msg", "") == msg) out.push_back(std::move(l));
        }
        return out;
    }
    std::size_t Count(std::string_view msg) const { return With(msg).size(); }
    // Rereads the whole file every 10 ms until at least n lines carry msg, and returns false once
    // the steady clock passes the deadline.
    bool WaitFor(std::string_view msg, std::size_t n,
                 std::chrono::milliseconds timeout = 5s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (Count(msg) < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    std::string Text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    TempDir dir_;
    std::filesystem::path path_;
};

struct ServiceSetup {
    std::string ws;
    std::string account;  // base URL of the caller-token check of the default app
    std::string libs =
        "/nonexistent/tavro-link-test-libs";  // no token module: every token read fails
    std::shared_ptr<pcsc::CardAccess> card = std::make_shared<tavro::testing::NoReaders>();
    std::shared_ptr<const net::TrustConfig> trust;
    std::string deviceId = "Dev-1";
    std::int64_t customerId = 42;
};

// One configured token: its serial, PIN and keys.
inline config::TokenInfo tokenInfo(std::string serial, std::string pin,
                                   std::vector<std::string> keys) {
    config::TokenInfo t;
    t.SerialID = std::move(serial);
    t.Pin = std::move(pin);
    t.Keys = std::move(keys);
    return t;
}

// Short pauses so that a test sees many loop passes in little time.
inline PkService::LinkTimings FastTimings() {
    // Fields left unset, such as readErrorRenew and writeErrorRenew, keep their start-up values.
    PkService::LinkTimings t;
    t.pingRetry = 50ms;
    t.readRetry = 30ms;
    t.pushConnectRetry = 30ms;
    t.defaultCertPeriod = 100ms;
    t.certSecond = 100ms;
    t.handshakeTimeout = 3s;
    return t;
}

inline std::shared_ptr<PkService> MakeService(ServiceSetup s) {
    platform::PlatformInfo gi;
    gi.OSName = "linux";
    PkService::Options o;
    o.trust = s.trust;
    o.sCard = NewSCardDrive(s.card);
    o.linkTimings = FastTimings();
    // The account base URL goes first and the ws address last in the endpoint list; the two
    // between are empty.
    return New(gi, {s.account, "", "", s.ws}, s.deviceId, s.customerId,
               std::make_shared<DeviceList>(), s.libs, std::move(o));
}

struct SignRequest {
    std::string messageId = "m-1";
    std::string deviceId = "dev-1";
    std::string serialId;
    std::string apiKey = "key-1";
    std::string apiSecret = "secret";
    std::string data = "aGVsbG8gd29ybGQ=";  // "hello world"
    // Type 2 decodes to kSocketSign, as the message tests show.
    std::uint64_t type = 2;

    std::string Json() const {
        // Keys are written in camelCase, as the server sends them.
        return nlohmann::json{{"messageId", messageId},
                              {"deviceId", deviceId},
                              {"type", type},
                              {"serialId", serialId},
                              {"apiKey", apiKey},
                              {"apiSecret", apiSecret},
                              {"data", data}}
            .dump();
    }
};

inline std::shared_ptr<const CertRes> MakeCert(RequestType type, std::string serial,
                                               bool active = true, std::int64_t slot = 0) {
    auto c = std::make_shared<CertRes>();
    c->Type = type;
    c->Serial = std::move(serial);
    c->Slot = slot;
    // Every record made here shares the name "token".
    c->Name = "token";
    c->Active = active;
    return c;
}

// Waits until pred holds; false after the timeout.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    // Uses the steady clock, which the tests' own clocks never move; a predicate already true
    // returns at once, even with a zero timeout.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace tavro::linktest
