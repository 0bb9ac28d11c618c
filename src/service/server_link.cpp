// The server link: connection upkeep, the read loop with the sign requests it serves, and the
// registration loop.

#include "service/server_link.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"
#include "model/json.hpp"
#include "service/device_poll.hpp"
#include "service/register_messages.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace tavro {

namespace {

// Wraps an encoder's error text as an Io error, so a message that could not be encoded is logged
// and counted like a failed write.
net::WsError ioError(std::string message) {
    net::WsError e;
    e.kind = net::WsError::Kind::Io;
    e.message = std::move(message);
    return e;
}

// A close from the server that is a plain going-away or a connection lost is not worth more
// than the usual read failure.
bool ordinaryReadFailure(const net::WsError& e) {
    // Any failure that is not a close, and closes 1001 and 1006, are logged as "read message
    // error"; every other close code is logged as "socket read message error". Only the log text
    // differs.
    return !e.IsClose() || e.close_code == 1001 || e.close_code == 1006;
}

// Rethrows to recover the text: what() for a std::exception, "unknown exception" for anything
// else.
std::string exceptionText(const std::exception_ptr& ex) {
    try {
        std::rethrow_exception(ex);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

}  // namespace

// Example: certReadSecond 10 with a one-second unit gives 10 s, while 0 or -3 gives the fallback.
// The cap of 2^40 seconds stays far inside the millisecond count's range.
std::chrono::milliseconds registrationPause(std::int64_t certReadSecond,
                                            std::chrono::milliseconds fallback,
                                            std::chrono::milliseconds second) {
    if (certReadSecond <= 0) return fallback;
    // Far beyond any real setting; keeps the product inside the duration's range.
    constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 40;
    return second * std::min(certReadSecond, kMaxSeconds);
}

// ---- connection ----------------------------------------------------------------------------

std::expected<void, net::WsError> PkService::connectLocked(LinkState::Conn& conn) {
    net::WsDialOptions options;
    options.handshake_timeout = linkTimings.handshakeTimeout;
    options.trust = trust_;
    // The dial comes first, so a failed dial returns before the stored connection is touched.
    auto dialed = net::WsConn::Dial(ws, options);
    if (!dialed) return std::unexpected(std::move(dialed.error()));
    std::shared_ptr<net::WsConn>& cli = conn.cli();
    // A connection replaced here must not stay open behind a reader that still holds it.
    if (cli) (void)cli->Close();
    cli = std::move(*dialed);
    // The new connection stays stored even when this ping fails; the caller gets only the ping's
    // error.
    return cli->Ping();
}

std::expected<void, net::WsError> PkService::ConnectWs() {
    // The connection lock is held through the whole dial, so the other loop waits on it.
    auto conn = link_.lockConn();
    return connectLocked(conn);
}

std::expected<void, net::WsError> PkService::checkWsPing() {
    auto conn = link_.lockConn();
    if (!conn.cli()) {
        if (auto connected = connectLocked(conn); !connected) return connected;
    }
    return conn.cli()->Ping();
}

// Resets before reconnecting, so a failed connect leaves no connection rather than a closed one.
void PkService::tryConnLocked(LinkState::Conn& conn) {
    std::shared_ptr<net::WsConn>& cli = conn.cli();
    if (!cli) {
        log::Error("s.wsCli.Close() error: ", {{"error", "no connection"}});
    } else if (auto closed = cli->Close(); !closed) {
        log::Error("s.wsCli.Close() error: ", {{"error", closed.error().message}});
    }
    cli.reset();
    (void)connectLocked(conn);
}

void PkService::tryConn() {
    auto conn = link_.lockConn();
    tryConnLocked(conn);
}

std::expected<void, net::WsError> PkService::writeJSONLocked(LinkState::Conn& conn,
                                                             std::string_view json) {
    // The other loop's renew may have failed: connect before writing.
    if (!conn.cli()) {
        if (auto connected = connectLocked(conn); !connected) return connected;
    }
    return conn.cli()->WriteJSON(json);
}

// ---- read loop -------------------------------------------------------------------------------

void PkService::ReadPump(std::stop_token stop) {
    // A stop ends the read under way by closing the connection it reads from.
    std::mutex readingMu;
    std::shared_ptr<net::WsConn> reading;
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(readingMu);
        if (reading) (void)reading->Close();
    });

    try {
        // Counted over the loop's whole life: only reaching the limit resets it.
        int readErrors = 0;
        while (!stop.stop_requested()) {
            if (auto ping = checkWsPing(); !ping) {
                if (stop.stop_requested()) break;
                log::Error("check ping error", {{"error", ping.error().message}});
                // A failed ping renews the connection at once, then waits pingRetry before the
                // next try.
                tryConn();
                if (!sleepFor(stop, linkTimings.pingRetry)) break;
                continue;
            }

            // Copies the connection out under a short-lived lock, so the blocking Read below does
            // not hold the connection lock while writers need it.
            const std::shared_ptr<net::WsConn> conn = link_.lockConn().cli();
            // Goes straight back to the ping without a pause; the ping reconnects when there is no
            // connection.
            if (!conn) continue;  // the other loop's renew failed; the next ping connects
            {
                std::lock_guard lock(readingMu);
                reading = conn;
            }
            // Catches a stop that came before `reading` was set, when the callback found nothing
            // to close.
            if (stop.stop_requested()) break;

            auto message = conn->Read();
            {
                std::lock_guard lock(readingMu);
                // Cleared so that a later stop does not close a connection that this loop has
                // stopped reading.
                reading.reset();
            }
            if (!message) {
                // A read that the stop's close ended is not logged as an error.
                if (stop.stop_requested()) break;
                const net::WsError& err = message.error();
                log::Error(
                    ordinaryReadFailure(err) ? "read message error" : "socket read message error",
                    {{"error", err.message}});
                if (++readErrors >= linkTimings.readErrorRenew) {
                    tryConn();
                    readErrors = 0;
                }
                if (!sleepFor(stop, linkTimings.readRetry)) break;
                continue;
            }
            handleServerMessage(*message);
        }
    } catch (...) {
        // After an escaped exception the loop does not resume: it closes, logs, renews and
        // returns.
        const std::string what = exceptionText(std::current_exception());
        {
            auto conn = link_.lockConn();
            if (conn.cli()) (void)conn.cli()->Close();
        }
        log::Error("read message error:", {{"error", what}});
        tryConn();
    }
}

void PkService::handleServerMessage(net::WsMessage& message) {
    // The raw text holds the request's access key and secret.
    util::ScopedWipe rawWipe(message.data);
    if (message.type != net::WsMessageType::Text) return;

    SocketMessageWrite request;
    util::ScopedWipe requestWipe(request);
    // Fields decoded before a decode error are kept, so a partly decoded type-2 message is still
    // served.
    if (auto decoded = json::DecodeInto(message.data, request); !decoded) {
        // Go on with what was decoded before the failure.
        log::Error("can not unmarshal:", {{"error", decoded.error()}});
    }
    if (request.Type != kSocketSign) return;

    const auto signed_ =
        Sign(request.DeviceID, request.SerialID, request.Data, request.ApiKey, request.ApiSecret);
    const auto encoded = json::Encode(signReply(request, signed_));
    std::expected<void, net::WsError> written;
    if (!encoded) {
        written = std::unexpected(ioError(encoded.error()));
    } else {
        auto conn = link_.lockConn();
        written = writeJSONLocked(conn, *encoded);
    }
    // A failed write is only logged; the request is not retried.
    if (!written) log::Error("sign write error:", {{"error", written.error().message}});
}

// ---- signing -----------------------------------------------------------------------------------

std::expected<SignRes, ErrorCode> PkService::Sign(std::string_view deviceID_,
                                                  std::string_view serialID, std::string_view data,
                                                  std::string_view apiKey,
                                                  std::string_view /*apiSecret: not checked*/) {
    // Device and serial are lower-cased because the cache, pins and certKeys use lower-case keys.
    const std::string device = util::AsciiLower(deviceID_);
    const std::string serial = util::AsciiLower(serialID);

    const std::shared_ptr<const CertRes> cert = link_.findCert(serial);
    // The checks run in order: cached certificate, configured PIN, then the configured key, before
    // any device is touched.
    if (!cert) return std::unexpected(CertNotFound{});
    const auto pin = pins.find(serial);
    if (pin == pins.end()) return std::unexpected(InvalidPin{});

    std::string key = device;
    key += ':';
    key += serial;
    key += '_';
    key += apiKey;
    // The API key is lower-cased too, so the key check ignores case. Example: device "AB12",
    // serial "Ff01" and key "Key" give "ab12:ff01_key".
    std::string lowered = util::AsciiLower(key);
    util::WipeString(key);
    util::ScopedWipe loweredWipe(lowered);
    if (!certKeys.contains(lowered)) return std::unexpected(InvalidKeySecret{});

    // Pulled-out tokens are still tried: the driver's own error goes back to the server.
    SignatureRequest req;
    util::ScopedWipe requestWipe(req);
    req.Data = std::string(data);
    req.Pin = pin->second;
    req.Index = cert->Index;
    req.Slot = cert->Slot;
    req.Name = cert->Name;

    // The ID-card driver answers with a Response. Any result that is not a SignRes becomes a
    // CustomerError with the response's message and code.
    if (cert->Type == kTypeIdCard) {
        req.WithCert = true;
        const Response res = sCard.Sign(req);
        if (const auto* sig = std::get_if<SignRes>(&res.Result)) return *sig;
        return std::unexpected(CustomerError{res.Message, res.Code});
    }
    return getUSBService(cert->Type).Sign(req);
}

// ---- registration loop
// ---------------------------------------------------------------------------

void PkService::GetAllCert(std::int64_t certReadSecond, std::stop_token stop) {
    // The pause is computed once, so certReadSecond is read only when the loop starts.
    const auto pause =
        registrationPause(certReadSecond, linkTimings.defaultCertPeriod, linkTimings.certSecond);
    while (!stop.stop_requested()) {
        runRecovered("certificate read", [&] { readAllCerts(stop); });
        if (!sleepFor(stop, pause)) return;
    }
}

void PkService::readAllCerts(std::stop_token stop) {
    // Each driver is read in turn. A failure is logged at info level and skipped, so the other
    // drivers' certificates still register.
    CertList collected;
    auto collect = [&collected](std::string_view failure,
                                std::expected<CertList, ErrorCode> result) {
        if (!result) {
            log::Info(failure, {{"error", result.error().Error()}});
            return;
        }
        collected.insert(collected.end(), result->begin(), result->end());
    };
    collect("monpass read all", monpass.ReadAll());
    collect("tridum read all", tridium.ReadAll());
    collect("newcompass read all", newcompass.ReadAll());
    collect("eTpkcs11(safenet) read all", eTpkcs11.ReadAll());
    collect("epass3003auto(newcompass) read all", epass3003auto.ReadAll());
    collect("scard read all", sCard.ReadAll());

    // Every cached certificate is first marked inactive, then each one found now is stored as
    // active. A serial not found stays cached as inactive and is never removed. When two drivers
    // report the same lower-cased serial, the later one wins.
    link_.updateCerts([&collected](CertCache& certs) {
        // Records are shared with readers that looked them up earlier: replace, never change.
        for (auto& [serial, cached] : certs) {
            if (!cached->Active) continue;
            auto gone = std::make_shared<CertRes>(*cached);
            gone->Active = false;
            cached = std::move(gone);
        }
        for (const auto& cert : collected) {
            if (!cert) continue;
            auto present = std::make_shared<CertRes>(*cert);
            present->Active = true;
            certs[util::AsciiLower(present->Serial)] = std::move(present);
        }
    });
    // Pushes every cached certificate, inactive ones included, after the cache update.
    Push(stop);
}

void PkService::Push(std::stop_token stop) {
    try {
        pushPass(stop);
    } catch (...) {
        // The pass's locks are released by now.
        log::Error("write message error: ", {{"error", exceptionText(std::current_exception())}});
        // The connection is renewed after any exception that escaped the pass.
        tryConn();
    }
}

void PkService::pushPass(const std::stop_token& stop) {
    auto cache = link_.readCerts();
    int writeErrors = 0;
    for (const auto& [serial, cert] : cache.certs()) {
        // A stop ends the pass between certificates; a write already started completes.
        if (stop.stop_requested()) return;
        log::Info("push", {{"s.deviceID", deviceID}});
        const auto encoded = json::Encode(registrationMessage(*cert, deviceID, customerID));

        auto conn = cache.lockConn();
        if (!conn.cli()) {
            if (auto connected = connectLocked(conn); !connected) {
                // Unlocks before logging and sleeping so the read loop can use the link. This
                // certificate is skipped for the pass, not retried.
                conn.unlock();
                log::Error("socket push connect error", {{"error", connected.error().message}});
                if (!sleepFor(stop, linkTimings.pushConnectRetry)) return;
                continue;
            }
        }
        // An encode failure counts as a write failure toward the renew limit.
        const auto written =
            encoded ? conn.cli()->WriteJSON(*encoded) : std::unexpected(ioError(encoded.error()));
        // Unlocked before logging; relocked only when the write failed.
        conn.unlock();

        if (written) {
            log::Info("write message success", {{"Device ID", deviceID}});
            continue;
        }
        log::Error("socket write message error", {{"error", written.error().message}});
        ++writeErrors;
        conn.lock();
        // Reconnects when the other loop's renew left no connection. Otherwise the connection
        // renews after writeErrorRenew failures within this pass.
        if (!conn.cli()) {
            (void)connectLocked(conn);
        } else if (writeErrors >= linkTimings.writeErrorRenew) {
            tryConnLocked(conn);
            writeErrors = 0;
        }
    }
}

// ---- start-up
// ------------------------------------------------------------------------------------

ServerLink::ServerLink(PkService& service, std::int64_t certReadSecond, std::stop_token stop)
    : readPump_([&service](std::stop_token st) { service.ReadPump(st); }),
      registration_([&service, certReadSecond](std::stop_token st) {
          // Both threads start as soon as the object is built and receive their own stop tokens.
          service.GetAllCert(certReadSecond, st);
      }) {
    // An outer stop is forwarded to both threads; without a possible stop, only Stop or
    // destruction ends them.
    if (stop.stop_possible()) onStop_.emplace(stop, [this] { Stop(); });
}

ServerLink::~ServerLink() {
    // Removes the outer stop's callback first, so it cannot call Stop while the object is being
    // destroyed.
    onStop_.reset();
    Stop();
    // The threads are joined by their destructors.
}

void ServerLink::Stop() {
    readPump_.request_stop();
    registration_.request_stop();
}

std::unique_ptr<ServerLink> StartServerLink(PkService& service,
                                            std::span<const config::TokenInfo> tokenInfos,
                                            std::string_view deviceID, std::int64_t certReadSecond,
                                            std::stop_token stop) {
    // The PINs and keys are stored before the threads that read them start.
    service.RegisterPinKeys(tokenInfos, deviceID);
    (void)service.ConnectWs();
    return std::make_unique<ServerLink>(service, certReadSecond, std::move(stop));
}

std::unique_ptr<ServerLink> StartServerLink(PkService& service, const config::Configuration& cfg,
                                            std::stop_token stop) {
    // Only client type 1 runs a server link; any other type gets none.
    if (cfg.Client.Type != 1) return nullptr;
    return StartServerLink(service, cfg.TokenInfos, cfg.DeviceID, cfg.CertReadSecond,
                           std::move(stop));
}

}  // namespace tavro
