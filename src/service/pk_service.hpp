#pragma once
// PkService: the service object, one per process. It holds the configured values, the HTTPS
// client of every outgoing request, the five token drivers and the ID-card driver, the caches
// of the device poll and of the server link, the device list, the desktop, and the four values
// it publishes to the main window. Every thread of the agent works on it.
//
// Threads: Handler runs on each local API connection's thread at once; the drivers serialise
// themselves. The published values are atomic pointers; the poll's state belongs to the poll
// thread; the server link's shared state guards itself (LinkState); the PINs, the keys, the
// desktop, the hooks, the log path, the drivers, the URLs and the identifiers are set before the
// threads that read them start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "idcard/scard_drive.hpp"
#include "model/errors.hpp"
#include "model/json_codec.hpp"
#include "model/records.hpp"
#include "model/response.hpp"
#include "net/https_client.hpp"
#include "net/tls_verify.hpp"
#include "net/ws_client.hpp"
#include "pin/pin_rules.hpp"
#include "platform/platform_info.hpp"
#include "service/desktop.hpp"
#include "service/device_list.hpp"
#include "service/link_state.hpp"
#include "service/token_response.hpp"
#include "service/validator.hpp"
#include "token/usb_token_drive.hpp"
#include "util/cancellation.hpp"

namespace tavro {

// Bound of the caller-token request (connection, TLS, request and reply).
inline constexpr std::chrono::milliseconds kCallerTokenTimeout = std::chrono::seconds(30);
// At most this many bytes of the account endpoint's reply are read and decoded. The reply is a
// small JSON object; the cap leaves room for a verbose one and keeps a hostile or broken endpoint
// from filling memory.
inline constexpr std::size_t kAccountReplyLimit = 32 * 1024;

// The expiry warning the main window shows: Status is the certStatus (2 expiring, 3 expired).
struct expiryWarning {
    int Status = 0;
    std::string Text;
};

// One entry of the device poll's certificate cache, keyed by the device's Key().
struct deviceCertEntry {
    CertList certs;
    std::optional<ErrorCode> err;
    std::chrono::system_clock::time_point readAt;
};

// The release record of the update feed (defined with the update check).
struct ReleaseInfo;

class PkService {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Notifier = std::function<void(const std::string& title, const std::string& body)>;
    using CertReader = std::function<std::expected<CertList, ErrorCode>()>;

    // Pauses and renew counts of the server link's two loops; tests shorten them.
    struct LinkTimings {
        std::chrono::milliseconds pingRetry = std::chrono::seconds(5);  // after a failed ping
        std::chrono::milliseconds readRetry = std::chrono::seconds(3);  // after a read error
        std::chrono::milliseconds pushConnectRetry =
            std::chrono::seconds(3);  // after a failed connect in Push
        std::chrono::milliseconds defaultCertPeriod =
            std::chrono::seconds(5);  // certReadSecond 0 or less
        std::chrono::milliseconds certSecond =
            std::chrono::seconds(1);  // one unit of certReadSecond
        int readErrorRenew = 20;      // the read loop renews at every this many read errors
        int writeErrorRenew = 20;     // a registration pass renews at this many write errors
        std::chrono::milliseconds handshakeTimeout = net::kWsHandshakeTimeout;
    };

    // Settings that start-up leaves at their defaults and tests change.
    struct Options {
        // Root store and extra intermediates of every outgoing TLS check; null: the system's roots
        // with the embedded extra intermediates.
        std::shared_ptr<const net::TrustConfig> trust;
        std::chrono::milliseconds callerTokenTimeout = kCallerTokenTimeout;
        // The ID-card driver; none: the one over the system's pcsc-lite.
        std::optional<SCardDrive> sCard;
        // Takes the place of the HTTPS client for SendRequest when set (the fuzz target stubs the
        // account endpoint with it).
        std::function<std::expected<net::HttpResponse, net::HttpError>(const net::HttpRequest&)>
            transport;
        Clock clock;      // the time of the poll's and notices' rules; none: the system clock
        Notifier notify;  // desktop notices; none: sysNotify
        std::chrono::milliseconds updateTimeout = net::kUpdateCheckTimeout;
        LinkTimings linkTimings;
    };

    // Builds the object (see New). The endpoints are the three account services' base URLs and
    // the signing server's WebSocket URL.
    PkService(platform::PlatformInfo gi, config::ApiBaseConfig endpoints, std::string deviceID,
              std::int64_t customerID, std::shared_ptr<tavro::DeviceList> deviceList,
              std::string libsPath, Options options);
    ~PkService();
    PkService(const PkService&) = delete;
    PkService& operator=(const PkService&) = delete;

    // ---- service object ------------------------------------------------------------------------

    // Publishes the service error text and requests a redraw of the main window.
    void SetServiceError(std::string text);
    // Fills pins (lower-cased serial -> PIN, later infos win) and certKeys
    // ("<deviceID>:<serial>_<key>", lower-cased) from the configured token infos.
    void RegisterPinKeys(std::span<const config::TokenInfo> tokenInfos, std::string_view deviceID);
    // Asks the published main window, when there is one, for a redraw.
    void requestRedraw() const;
    // Opens an about window; nothing without a desktop.
    void ShowAbout();

    // The desktop that opens windows; none: no window can be opened. Set before the threads that
    // use it start.
    void SetDesktop(std::shared_ptr<Desktop> desktop) { App = std::move(desktop); }
    const std::shared_ptr<Desktop>& desktop() const noexcept { return App; }
    // Called with the expiry text when it changes (the tray's tooltip). Set before the poll.
    void SetOnExpiry(std::function<void(const std::string&)> hook) { OnExpiry = std::move(hook); }
    // The log file's path the about window shows.
    void SetLogPath(std::string path) { LogPath = std::move(path); }
    const std::string& logPath() const noexcept { return LogPath; }
    // The list the poll publishes; none in a service without devices.
    const std::shared_ptr<tavro::DeviceList>& deviceList() const noexcept { return DeviceList; }

    // The values published to the main window, each replaced as a whole.
    std::shared_ptr<const std::string> serviceError() const { return serviceErr_.load(); }
    std::shared_ptr<const expiryWarning> expiryWarn() const { return expiryWarn_.load(); }
    std::shared_ptr<const ReleaseInfo> update() const { return update_.load(); }
    // The main window that redraws when a published value changes; one at a time.
    std::shared_ptr<const DesktopWindow> window() const { return win_.load(); }
    void PublishWindow(std::shared_ptr<const DesktopWindow> window) {
        win_.store(std::move(window));
    }
    // Withdraws `window` when it is still the published one; a newer one stays.
    void WithdrawWindow(std::shared_ptr<const DesktopWindow> window) {
        win_.compare_exchange_strong(window, nullptr);
    }
    // The TLS check of every outgoing connection, with the service's trust material.
    std::expected<void, std::string> verifyServer(std::string_view serverName,
                                                  std::span<X509* const> peerChain) const;
    // The module path of a token type: LibsPath, the type's base name and the platform's
    // extension.
    std::string modulePath(RequestType t) const;

    // ---- request dispatcher --------------------------------------------------------------------

    // One local API message in, one encoded Response out. Never fails. `cancel` fires when the
    // request is no longer wanted (its page has gone): a PIN window it waits for closes and the
    // request answers as for a window closed without a PIN. Only a request for a device, which
    // may wait on the device or the user, asks for it. `decoded`, when given, hears the
    // request's type and step as soon as the message is decoded, before any of its work.
    std::string Handler(std::string_view message, util::Cancellation cancel = {},
                        const std::function<void(RequestType, Step)>& decoded = {});

    // One HTTP request with the service's client: the encoded JSON body when given, the
    // Content-Type and, with a token, "Authorization: Bearer <token>" headers; the first JSON
    // value of the reply body (whatever the status) decoded into reply; the body is read up to
    // kAccountReplyLimit bytes, and a value cut there fails to decode. Returns the transport's or
    // the decoder's error text.
    template <class Reply>
    std::expected<void, std::string> SendRequest(const std::string& url,
                                                 const std::optional<std::string>& bodyJson,
                                                 Reply& reply, std::string_view contentType,
                                                 std::string_view method,
                                                 std::optional<std::string_view> token);

    // The caller-token endpoint of an `app` (exact match).
    std::string getTokenValidationURL(std::string_view app) const;
    // 1009 / 1010 / 1011 for a PIN, new PIN or PUK that is too short; none otherwise.
    std::optional<ErrorCode> validatePinLengths(const SignatureRequest& req) const;
    // `cancel` as for Handler: it ends a PIN prompt the request waits for.
    Response handleCitizenRequest(SignatureRequest& req, const std::stop_token& cancel = {});
    Response handleUSBDeviceRequest(SignatureRequest& req, const std::stop_token& cancel = {});
    Response executeUSBSignOperation(USBService& svc, SignatureRequest& req,
                                     const std::stop_token& cancel = {});
    Response executeUSBEncryptOperation(USBService& svc, SignatureRequest& req,
                                        const std::stop_token& cancel = {});
    Response executeUSBDecryptOperation(USBService& svc, SignatureRequest& req,
                                        const std::stop_token& cancel = {});
    // The PIN typed in a PIN window, or the empty text (at once when there is no desktop, and
    // when `cancel` fires while the window is open).
    std::string promptForPin(const SignatureRequest& req, const std::stop_token& cancel = {});
    PinContext pinContext(const SignatureRequest& req) const;
    USBService& getUSBService(RequestType t);

    // ---- device poll, notices, update check, PIN change ----------------------------------------

    // The poll's members run on the poll thread only; CheckUpdates on its own.

    // One row of the poll's driver table.
    struct deviceDrive {
        UsbTokenDrive drive;
        RequestType t = 0;
        RequestTypeName name;
    };

    // The driver table over this service's drivers: 562, 1074, 1330, 1586, 818.
    std::vector<deviceDrive> deviceDrives() const;
    // Polls at once and again `pause` after each poll has ended, until a stop is requested.
    void GetAllDeviceList(std::stop_token stop, std::chrono::milliseconds pause);
    // One poll over the table: tokens in table and slot order, then the ID cards.
    void pollDevices(std::span<const deviceDrive> drives);
    // The device's certificates from the cache, read with `read` when there is no entry or the
    // entry's read failed 60 s or more ago. CertNotFound counts as a successful read of none.
    CertList cachedCerts(const Device& device, const CertReader& read);
    // Drops the cache entries of devices that are not in `devices`.
    void pruneDeviceCerts(std::span<const std::shared_ptr<const Device>> devices);
    // "Токен холбогдлоо" for devices that are new 30 s or more after the first pass.
    void notifyNewDevices(std::span<const std::shared_ptr<const Device>> devices,
                          std::chrono::system_clock::time_point now);
    // Publishes expiryWarn, calls OnExpiry on a change, one notice per certificate, state and day.
    void checkExpiry(std::span<const std::shared_ptr<const Device>> devices,
                     std::chrono::system_clock::time_point now);
    // Checks the feed at once and again `interval` after each check has ended, until stopped.
    void CheckUpdates(std::stop_token stop, std::string url, std::chrono::milliseconds interval);
    // The current time of the poll's and notices' rules (clock, else the system clock).
    std::chrono::system_clock::time_point now() const;
    // One desktop notice through notify (else sysNotify); the body is plain text.
    void sendNotice(const std::string& title, const std::string& body) const;

    // The PIN change or unblock of the PIN window: the secret is the current PIN for a change,
    // the PUK for an unblock. Sent to the ID-card driver for type 289, else to getUSBService's
    // driver; blocks until the driver answers. The error is the driver's envelope message,
    // unchanged. The request's secrets are wiped on every way out.
    std::expected<void, std::string> runPinAction(const Device& device, pin::pinAction action,
                                                  std::string_view secret, std::string_view newPin);

    // ---- server link ---------------------------------------------------------------------------

    // Two threads share the link: the read loop (ReadPump) and the registration loop
    // (GetAllCert); what they share (the certificate cache and the connection) guards itself.

    // Dials ws (proxy from the environment, verifyServer on wss), stores the connection and pings
    // it once; the ping's error is returned with the connection kept. A failed dial leaves the
    // connection as it was.
    std::expected<void, net::WsError> ConnectWs();
    // Connects when there is no connection, then pings.
    std::expected<void, net::WsError> checkWsPing();
    // Closes the current connection (logging a failure, also when there is none), sets none and
    // connects again; a failed connect leaves none.
    void tryConn();
    // The read loop: ping, read, answer sign requests. Returns when stopped, or after a failure
    // that escaped a pass (logged, connection renewed).
    void ReadPump(std::stop_token stop = {});
    // The registration loop: readAllCerts at once and again after each pass's pause
    // (certReadSecond seconds; 5 s when it is 0 or negative), until stopped.
    void GetAllCert(std::int64_t certReadSecond, std::stop_token stop = {});
    // One registration pass: every driver's certificates into certs (Active by presence), then
    // Push.
    void readAllCerts(std::stop_token stop = {});
    // One registration message per cached certificate; failures are logged, never returned.
    void Push(std::stop_token stop = {});
    // A sign request of the signing server: the serial must be cached, have a configured PIN and
    // the device identifier and key must be configured for it (1002, 1003, 1004 otherwise, without
    // touching a device); then the cached certificate's driver signs with the configured PIN.
    std::expected<SignRes, ErrorCode> Sign(std::string_view deviceID, std::string_view serialID,
                                           std::string_view data, std::string_view apiKey,
                                           std::string_view apiSecret);

  private:
    friend struct PkServiceTestAccess;  // the tests' view of the state behind the accessors

    // With the connection locked.
    std::expected<void, net::WsError> connectLocked(LinkState::Conn& conn);
    void tryConnLocked(LinkState::Conn& conn);
    // One message of the read loop.
    void handleServerMessage(net::WsMessage& message);
    // Writes an encoded message on the connection (connecting first when there is none).
    std::expected<void, net::WsError> writeJSONLocked(LinkState::Conn& conn, std::string_view json);
    void pushPass(const std::stop_token& stop);

    platform::PlatformInfo gi;
    net::HttpsClient client;
    RequestValidator validator;
    std::string zorbu2;
    std::string quvo;
    std::string third;
    std::string ws;

    LinkState link_;

    std::map<std::string, deviceCertEntry> deviceCerts;  // poll thread only

    std::map<std::string, std::string> pins;  // lower-case serial -> PIN; wiped on destruction
    std::set<std::string> certKeys;

    std::string deviceID;  // lower case
    std::int64_t customerID = 0;

    UsbTokenDrive tridium;
    UsbTokenDrive monpass;
    UsbTokenDrive newcompass;
    UsbTokenDrive eTpkcs11;
    UsbTokenDrive epass3003auto;
    SCardDrive sCard;

    std::shared_ptr<tavro::DeviceList> DeviceList;
    std::shared_ptr<Desktop> App;  // none: no window can be opened

    std::atomic<std::shared_ptr<const DesktopWindow>> win_;
    std::atomic<std::shared_ptr<const std::string>> serviceErr_;
    std::atomic<std::shared_ptr<const expiryWarning>> expiryWarn_;
    std::atomic<std::shared_ptr<const ReleaseInfo>> update_;

    // Poll thread only.
    std::map<std::string, std::string> notified;  // "<serial>|<certStatus>" -> local date
    std::map<std::string, int> knownDevices;      // device key -> polls missing in a row
    std::chrono::system_clock::time_point devicesSince;
    bool knownDevicesMade = false;  // knownDevices and devicesSince are set
    bool devicesPolled = false;
    std::string lastExpiryText;
    bool expiryReported = false;

    std::function<void(const std::string&)> OnExpiry;
    std::string LibsPath;
    std::string LogPath;

    Clock clock;
    Notifier notify;
    std::chrono::milliseconds updateTimeout;
    LinkTimings linkTimings;

    // Sends one request and returns the reply body.
    std::expected<std::string, std::string> roundTrip(const std::string& url,
                                                      const std::optional<std::string>& body,
                                                      std::string_view contentType,
                                                      std::string_view method,
                                                      std::optional<std::string_view> token);
    Response dispatch(SignatureRequest& req, util::Cancellation& cancel);
    template <class Op>
    Response withPin(SignatureRequest& req, const std::stop_token& cancel, Op op);

    std::shared_ptr<const net::TrustConfig> trust_;
    std::chrono::milliseconds callerTokenTimeout_;
    std::function<std::expected<net::HttpResponse, net::HttpError>(const net::HttpRequest&)>
        transport_;
};

// Builds the service object: the HTTPS client (verifyServer on every handshake, no proxy), the
// five token drivers in the order 562, 818, 1074, 1330, 1586 and the ID-card driver. Cannot fail.
std::shared_ptr<PkService> New(platform::PlatformInfo gi, config::ApiBaseConfig endpoints,
                               std::string deviceID, std::int64_t customerID,
                               std::shared_ptr<tavro::DeviceList> deviceList, std::string libsPath,
                               PkService::Options options = {});

// ---- template definitions ----------------------------------------------------------------------

template <class Reply>
std::expected<void, std::string> PkService::SendRequest(const std::string& url,
                                                        const std::optional<std::string>& bodyJson,
                                                        Reply& reply, std::string_view contentType,
                                                        std::string_view method,
                                                        std::optional<std::string_view> token) {
    auto body = roundTrip(url, bodyJson, contentType, method, token);
    if (!body) return std::unexpected(std::move(body.error()));
    return json::DecodeInto(*body, reply, json::DecodeOptions{.first_value_only = true});
}

}  // namespace tavro
