/*
 * Turns each published device list into user notices. notifyNewDevices keeps knownDevices, a map
 * from device key to missed polls, and sends a notice for an unknown key once the quiet period
 * after the first call has passed. checkExpiry picks the expiring or expired certificates and
 * stores a warning for the soonest one. It reports the warning's text through OnExpiry when that
 * text changes, and the notified map limits its desktop notices. Both functions take the poll's
 * time, so one pass uses one clock reading; notices go through the notify hook, or the system
 * notifier when there is none.
 */
#include "service/notices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "cert/expiry.hpp"
#include "service/pk_service.hpp"
#include "service/sys_notify.hpp"

namespace tavro {

namespace {

using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// One certificate to warn about, with the end and state kept from the scan so sorting and texts
// need no second lookup.
struct expiryItem {
    std::shared_ptr<const CertRes> cert;
    sys_seconds end;
    certStatus status;
};

}  // namespace

std::string deviceSummary(const Device& device, std::chrono::system_clock::time_point now) {
    std::vector<std::string> parts{device.TypeName};
    if (!device.Certs.empty()) {
        // A null first certificate leaves out the holder; the expiry is still looked up over the
        // whole device.
        if (device.Certs.front()) parts.push_back(cert::holderName(*device.Certs.front()));
        if (auto end = cert::soonestExpiry(device))
            parts.push_back(cert::expiryText(*end, floor<seconds>(now)));
    } else {
        parts.push_back(device.Name);
    }
    std::string out;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += " — ";
        out += part;
    }
    return out;
}

void PkService::sendNotice(const std::string& title, const std::string& body) const {
    if (notify) {
        notify(title, body);
    } else {
        sysNotify(title, body);
    }
}

void PkService::notifyNewDevices(std::span<const std::shared_ptr<const Device>> devices,
                                 std::chrono::system_clock::time_point now) {
    // The first call only sets the baseline time; knownDevicesMade keeps later calls from
    // resetting it.
    if (!knownDevicesMade) {
        knownDevices.clear();
        devicesSince = now;
        knownDevicesMade = true;
    }

    std::set<std::string> present;
    for (const auto& device : devices) {
        if (!device) continue;
        std::string key = device->Key();
        if (!knownDevices.contains(key) && now - devicesSince >= kNewDeviceQuietPeriod) {
            sendNotice(std::string(kNewDeviceTitle), deviceSummary(*device, now));
        }
        // Seeing a device resets its missed count; a key met twice in one list gives at most one
        // notice.
        knownDevices[key] = 0;
        present.insert(std::move(key));
    }

    for (auto it = knownDevices.begin(); it != knownDevices.end();) {
        if (present.contains(it->first)) {
            ++it;
        } else if (it->second + 1 < kForgetAfterMissedPolls) {
            ++it->second;
            ++it;
        } else {
            it = knownDevices.erase(it);
        }
    }
}

void PkService::checkExpiry(std::span<const std::shared_ptr<const Device>> devices,
                            std::chrono::system_clock::time_point now) {
    const sys_seconds t = floor<seconds>(now);

    std::vector<expiryItem> items;
    for (const auto& device : devices) {
        if (!device) continue;
        for (const auto& c : device->Certs) {
            const auto end = cert::certNotAfter(c);
            if (!end) continue;
            const certStatus status = cert::statusAt(*end, t);
            if (status == CertStatusExpiring || status == CertStatusExpired)
                items.push_back({c, *end, status});
        }
    }
    // The sort is stable, so certificates ending at the same second keep device order and the
    // warning always names the same one.
    std::stable_sort(items.begin(), items.end(),
                     [](const expiryItem& a, const expiryItem& b) { return a.end < b.end; });

    std::shared_ptr<const expiryWarning> warning;
    if (!items.empty()) {
        const expiryItem& first = items.front();
        warning = std::make_shared<const expiryWarning>(
            expiryWarning{first.status, "Гэрчилгээ (" + cert::holderName(*first.cert) +
                                            "): " + cert::expiryText(first.end, t)});
    }
    expiryWarn_.store(warning);

    const std::string text = warning ? warning->Text : std::string();
    // OnExpiry runs on the first call, even with an empty text, and after that only when the text
    // changes.
    if (OnExpiry && (!expiryReported || text != lastExpiryText)) {
        OnExpiry(text);
        lastExpiryText = text;
        expiryReported = true;
    }

    const std::string today = cert::dateText(t);
    for (const expiryItem& item : items) {
        const std::string key =
            fmt::format("{}|{}", item.cert->Serial, static_cast<int>(item.status));
        // The key is serial plus state and the value is the day last notified. Example: an
        // expiring certificate gives a notice on the first poll of a day and stays silent until
        // the date text changes; turning expired makes a new key and a notice the same day.
        auto [it, inserted] = notified.try_emplace(key, today);
        if (!inserted) {
            if (it->second == today) continue;
            it->second = today;
        }
        sendNotice(std::string(kExpiryTitle),
                   cert::holderName(*item.cert) + ": " + cert::expiryText(item.end, t));
    }
}

}  // namespace tavro
