/*
 * Builds the service. Each USB token driver is created with a module path made from the libraries
 * folder, a per-type base name and the OS's file extension. The ID card driver is taken from the
 * options or else created. The file also holds the device list's locked swap, the request field
 * rules and the registry of PINs and certificate keys; the destructor wipes the PINs.
 */
#include "service/pk_service.hpp"

#include <utility>

#include "config/config.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace tavro {

namespace {

// kTypeTridium and any unlisted type share the default base name.
std::string_view moduleBaseName(RequestType t) {
    switch (t) {
        case kTypeMonpass:
            return "/ep2003_v2";
        case kTypeNewcompass:
            return "/libcryptoide_pkcs11";
        case kTypeETpkcs11:
            return "/libeToken";
        case kTypeEpass3003auto:
            return "/ShuttleCsp11_3003";
        default:
            return "/ep2003";
    }
}

// Any OS name other than linux or darwin, an empty one included, gets .dll.
std::string_view moduleExtension(std::string_view osName) {
    if (osName == "linux") return ".so";
    if (osName == "darwin") return ".dylib";
    return ".dll";
}

// Base names begin with a slash, so libsPath is joined without one. Example: "/opt/libs", "linux"
// and kTypeMonpass give "/opt/libs/ep2003_v2.so".
std::string joinModulePath(std::string_view libsPath, std::string_view osName, RequestType t) {
    std::string path(libsPath);
    path += moduleBaseName(t);
    path += moduleExtension(osName);
    return path;
}

net::HttpsClient::Options clientOptions(const PkService::Options& options) {
    net::HttpsClient::Options o;
    o.trust = options.trust;
    o.timeout = options.callerTokenTimeout;
    return o;
}

}  // namespace

void Pin::Clear() noexcept {
    // The bytes are wiped before clear, because clear alone would leave them in the buffer.
    if (!PinCode.empty()) util::WipeString(PinCode);
    PinCode.clear();
}

void DeviceList::Update(SharedDevices devices) {
    std::lock_guard lock(mu_);
    // Only the pointer is swapped under the lock; lists already handed out stay alive through
    // their shared owners.
    devices_ = std::move(devices);
}

void DeviceList::Update(std::vector<std::shared_ptr<const Device>> devices) {
    // Wraps the vector in a const shared list so it can no longer change once published.
    Update(std::make_shared<const std::vector<std::shared_ptr<const Device>>>(std::move(devices)));
}

SharedDevices DeviceList::Devices() const {
    std::lock_guard lock(mu_);
    return devices_;
}

// Returns the first failing rule's message. Type 0 counts as unset; PukCode is required only for
// the reset step, and NewPin for change and reset. PIN lengths are checked elsewhere.
std::expected<void, std::string> RequestValidator::Struct(const SignatureRequest& req) const {
    if (req.Token.empty()) return std::unexpected("token: required");
    if (req.Type == 0) return std::unexpected("type: required");
    if (req.Step == kStepResetPin && req.PukCode.empty())
        return std::unexpected("puk_code: required for step 4");
    if ((req.Step == kStepChangePin || req.Step == kStepResetPin) && req.NewPin.empty())
        return std::unexpected("new_pin: required for steps 3 and 4");
    return {};
}

// The member gi, moved in from gi_, supplies OSName for every driver path; deviceID is
// lower-cased, and a missing trust config falls back to TrustConfig::System().
PkService::PkService(platform::PlatformInfo gi_, config::ApiBaseConfig endpoints,
                     std::string deviceID_, std::int64_t customerID_,
                     std::shared_ptr<tavro::DeviceList> deviceList, std::string libsPath,
                     Options options)
    : gi(std::move(gi_)),
      client(clientOptions(options)),
      zorbu2(std::move(endpoints.Zorbu2)),
      quvo(std::move(endpoints.Quvo)),
      third(std::move(endpoints.Third)),
      ws(std::move(endpoints.Ws)),
      deviceID(util::AsciiLower(deviceID_)),
      customerID(customerID_),
      tridium(NewUsbTokenDrive(joinModulePath(libsPath, gi.OSName, kTypeTridium), kTypeTridium)),
      monpass(NewUsbTokenDrive(joinModulePath(libsPath, gi.OSName, kTypeMonpass), kTypeMonpass)),
      newcompass(
          NewUsbTokenDrive(joinModulePath(libsPath, gi.OSName, kTypeNewcompass), kTypeNewcompass)),
      eTpkcs11(NewUsbTokenDrive(joinModulePath(libsPath, gi.OSName, kTypeETpkcs11), kTypeETpkcs11)),
      epass3003auto(NewUsbTokenDrive(joinModulePath(libsPath, gi.OSName, kTypeEpass3003auto),
                                     kTypeEpass3003auto)),
      sCard(options.sCard ? std::move(*options.sCard) : NewSCardDrive()),
      DeviceList(std::move(deviceList)),
      LibsPath(std::move(libsPath)),
      clock(std::move(options.clock)),
      notify(std::move(options.notify)),
      updateTimeout(options.updateTimeout),
      linkTimings(options.linkTimings),
      trust_(options.trust ? options.trust : net::TrustConfig::System()),
      callerTokenTimeout_(options.callerTokenTimeout),
      transport_(std::move(options.transport)) {}

PkService::~PkService() {
    // Stored PINs are wiped before the map frees them.
    for (auto& [serial, pin] : pins) util::WipeString(pin);
}

std::shared_ptr<PkService> New(platform::PlatformInfo gi, config::ApiBaseConfig endpoints,
                               std::string deviceID, std::int64_t customerID,
                               std::shared_ptr<tavro::DeviceList> deviceList, std::string libsPath,
                               PkService::Options options) {
    return std::make_shared<PkService>(std::move(gi), std::move(endpoints), std::move(deviceID),
                                       customerID, std::move(deviceList), std::move(libsPath),
                                       std::move(options));
}

// Gives the same path the constructor used for that type's driver.
std::string PkService::modulePath(RequestType t) const {
    return joinModulePath(LibsPath, gi.OSName, t);
}

void PkService::requestRedraw() const {
    // When no window is registered, there is no redraw.
    if (auto w = win_.load()) w->Invalidate();
}

void PkService::SetServiceError(std::string text) {
    // The text is stored as a new shared string, so readers holding the old one are unaffected.
    serviceErr_.store(std::make_shared<const std::string>(std::move(text)));
    requestRedraw();
}

void PkService::RegisterPinKeys(std::span<const config::TokenInfo> tokenInfos,
                                std::string_view deviceID_) {
    for (const auto& info : tokenInfos) {
        // PINs are keyed by lower-case serial; a repeated serial wipes the earlier PIN and keeps
        // the last one.
        std::string& pin = pins[util::AsciiLower(info.SerialID)];
        util::WipeString(pin);
        pin = info.Pin;
        for (const auto& key : info.Keys) {
            std::string entry(deviceID_);
            entry += ':';
            entry += info.SerialID;
            entry += '_';
            entry += key;
            // Each entry is "<deviceID>:<serial>_<key>" lower-cased; for example "Dev", "AB12" and
            // "K1" give "dev:ab12_k1". The set keeps the lowered copy, and the raw text is wiped.
            certKeys.insert(util::AsciiLower(entry));
            util::WipeString(entry);
        }
    }
}

void PkService::ShowAbout() {
    if (App) App->ShowAbout();
}

std::expected<void, std::string> PkService::verifyServer(std::string_view serverName,
                                                         std::span<X509* const> peerChain) const {
    // Checks the peer chain for serverName against the trust config set at construction.
    return net::verifyServer(*trust_, serverName, peerChain);
}

}  // namespace tavro
