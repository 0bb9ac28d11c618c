#pragma once
// The tests' way to the service object's state behind its accessors: to arrange a cache, a
// connection or a published value, and to look at what an operation left behind.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "service/pk_service.hpp"

namespace tavro {

struct PkServiceTestAccess {
    static LinkState& link(PkService& s) { return s.link_; }
    // Puts a record in the server link's certificate cache under a lower-case serial.
    static void putCert(PkService& s, const std::string& serial,
                        std::shared_ptr<const CertRes> cert) {
        s.link_.updateCerts([&](CertCache& certs) { certs[serial] = std::move(cert); });
    }
    static std::size_t certCount(PkService& s) { return s.link_.readCerts().certs().size(); }
    static PkService::LinkTimings& linkTimings(PkService& s) { return s.linkTimings; }

    static const std::map<std::string, std::string>& pins(const PkService& s) { return s.pins; }
    static const std::set<std::string>& certKeys(const PkService& s) { return s.certKeys; }
    static const std::string& deviceID(const PkService& s) { return s.deviceID; }
    static std::int64_t customerID(const PkService& s) { return s.customerID; }
    static const std::string& ws(const PkService& s) { return s.ws; }

    static UsbTokenDrive& tridium(PkService& s) { return s.tridium; }
    static UsbTokenDrive& monpass(PkService& s) { return s.monpass; }
    static UsbTokenDrive& newcompass(PkService& s) { return s.newcompass; }
    static UsbTokenDrive& eTpkcs11(PkService& s) { return s.eTpkcs11; }
    static UsbTokenDrive& epass3003auto(PkService& s) { return s.epass3003auto; }
    static SCardDrive& sCard(PkService& s) { return s.sCard; }

    static PkService::Clock& clock(PkService& s) { return s.clock; }
    static PkService::Notifier& notify(PkService& s) { return s.notify; }
    static const std::map<std::string, deviceCertEntry>& deviceCerts(const PkService& s) {
        return s.deviceCerts;
    }
    static bool devicesPolled(const PkService& s) { return s.devicesPolled; }

    static std::atomic<std::shared_ptr<const std::string>>& serviceErr(PkService& s) {
        return s.serviceErr_;
    }
    static std::atomic<std::shared_ptr<const expiryWarning>>& expiryWarn(PkService& s) {
        return s.expiryWarn_;
    }
    static std::atomic<std::shared_ptr<const ReleaseInfo>>& update(PkService& s) {
        return s.update_;
    }
};

}  // namespace tavro
