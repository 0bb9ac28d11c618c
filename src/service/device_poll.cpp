/*
 * Runs the periodic device poll: GetAllDeviceList repeats pollDevices under runRecovered and
 * pauses with a stop-aware sleep, so a failed pass is logged and the loop goes on. Each pass lists
 * every token driver and reads each slot's certificates through the per-device cache deviceCerts.
 * It then adds the ID cards, prunes the cache to the devices still present and publishes the list
 * to DeviceList. The new-device notices, the expiry check and the redraw all work from that
 * published list. devicesPolled stays false until the first pass ends, which lets that pass
 * publish the list driver by driver.
 */
#include "service/device_poll.hpp"

#include <boost/stacktrace.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace tavro {

namespace {

using Devices = std::vector<std::shared_ptr<const Device>>;

constexpr std::string_view kIdCardName = "Иргэний үнэмлэх";

// Formatting the trace may throw; an empty text is returned instead, so logging one failure cannot
// raise another.
std::string currentStack() {
    try {
        std::ostringstream out;
        out << boost::stacktrace::stacktrace();
        return out.str();
    } catch (...) {
        return {};
    }
}

// A list that was never updated counts as zero devices.
std::size_t publishedCount(const tavro::DeviceList& list) {
    const SharedDevices current = list.Devices();
    return current ? current->size() : 0;
}

}  // namespace

void runRecovered(std::string_view name, const std::function<void()>& pass) {
    try {
        pass();
    } catch (...) {
        // The handler runs after unwinding, so the trace shows where the pass was caught.
        std::string what = "unknown exception";
        // Rethrowing the exception being handled is the only way to reach its type; anything not
        // derived from std::exception keeps the default text.
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        // The log call is guarded too, so nothing escapes and the periodic loop always gets
        // control back.
        try {
            log::Error(std::string(name) + " panic", {{"error", what}, {"stack", currentStack()}});
        } catch (...) {
        }
    }
}

bool sleepFor(const std::stop_token& stop, std::chrono::nanoseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends only when d has passed or a stop is
    // requested; the local mutex exists only because the wait needs one.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

std::chrono::system_clock::time_point PkService::now() const {
    return clock ? clock() : std::chrono::system_clock::now();
}

std::vector<PkService::deviceDrive> PkService::deviceDrives() const {
    return {
        {tridium, kTypeTridium, requestTypeName(kTypeTridium)},
        {newcompass, kTypeNewcompass, requestTypeName(kTypeNewcompass)},
        {eTpkcs11, kTypeETpkcs11, requestTypeName(kTypeETpkcs11)},
        {epass3003auto, kTypeEpass3003auto, requestTypeName(kTypeEpass3003auto)},
        {monpass, kTypeMonpass, requestTypeName(kTypeMonpass)},
    };
}

void PkService::GetAllDeviceList(std::stop_token stop, std::chrono::milliseconds pause) {
    const std::vector<deviceDrive> drives = deviceDrives();
    while (!stop.stop_requested()) {
        // drives is built once, so every pass lists the drivers in the same order.
        runRecovered("device poll", [&] { pollDevices(drives); });
        if (!sleepFor(stop, pause)) return;
    }
}

void PkService::pollDevices(std::span<const deviceDrive> drives) {
    Devices devices;

    for (const deviceDrive& row : drives) {
        // Copies share the driver's state; this one is ours to call.
        UsbTokenDrive drive = row.drive;
        // A listing whose Code is not 200 skips this driver for the pass, so its devices are
        // missing from the published list.
        const ResponseGeneric listing = drive.GetListG();
        if (listing.Code != 200) continue;
        if (listing.Result) {
            for (const SlotInfo& slot : *listing.Result) {
                auto device = std::make_shared<Device>();
                // Copies the slot fields into the Device's SlotInfo base; the driver's type and
                // name are then set on top.
                static_cast<SlotInfo&>(*device) = slot;
                device->Type = row.t;
                device->TypeName = row.name;
                const std::int64_t position = slot.Slot;
                device->Certs =
                    cachedCerts(*device, [&drive, position] { return drive.Certs(position); });
                devices.push_back(std::move(device));
            }
        }
        // The first poll shows each driver's devices as soon as they are known.
        if (!devicesPolled && DeviceList && publishedCount(*DeviceList) < devices.size()) {
            // A copy is published because devices keeps growing. Example: on the first poll driver
            // one yields 2 devices and driver two yields 1. After driver one, 0 < 2 publishes 2;
            // after driver two, 2 < 3 publishes 3. A driver that adds nothing publishes nothing.
            DeviceList->Update(Devices(devices));
            requestRedraw();
        }
    }

    if (auto cards = sCard.ReadAll()) {
        for (const std::shared_ptr<const CertRes>& cert : *cards) {
            // Null card records are skipped; each card becomes one device that holds only that
            // certificate and bypasses the cache.
            if (!cert) continue;
            auto device = std::make_shared<Device>();
            device->Slot = cert->Slot;
            device->Name = cert->Name;
            device->Serial = cert->Serial;
            device->Type = kTypeIdCard;
            device->TypeName = std::string(kIdCardName);
            device->Certs = {cert};
            devices.push_back(std::move(device));
        }
    }

    // Pruning after the whole list is built keeps the entries of every connected device and drops
    // the rest, so a device that returns is read afresh.
    pruneDeviceCerts(devices);
    devicesPolled = true;
    // The notices and the expiry check below read the same const list that the readers see.
    auto published = std::make_shared<const Devices>(std::move(devices));
    if (DeviceList) DeviceList->Update(published);

    const auto t = now();
    notifyNewDevices(*published, t);
    checkExpiry(*published, t);
    requestRedraw();
}

CertList PkService::cachedCerts(const Device& device, const CertReader& read) {
    const std::string key = device.Key();
    const auto t = now();
    if (auto it = deviceCerts.find(key); it != deviceCerts.end()) {
        const deviceCertEntry& entry = it->second;
        // A cached entry is reused unless it holds an error and kCertReadRetry has passed since
        // its read. Example: a read fails at t=0; polls before 60 s return the empty cached list,
        // and the first poll at 60 s or later reads again.
        if (!entry.err || t - entry.readAt < kCertReadRetry) return entry.certs;
    }

    std::expected<CertList, ErrorCode> result = read();
    deviceCertEntry entry;
    if (result) {
        entry.certs = std::move(*result);
    } else if (!result.error().Is<CertNotFound>()) {
        log::Debug("read device certificates",
                   {{"device", key}, {"error", result.error().Error()}});
        entry.err = result.error();
    }
    // readAt is taken after the read, so the retry interval counts from the read's end.
    entry.readAt = now();
    // The certificates are copied out before the entry is moved into the map.
    CertList certs = entry.certs;
    deviceCerts.insert_or_assign(key, std::move(entry));
    return certs;
}

void PkService::pruneDeviceCerts(std::span<const std::shared_ptr<const Device>> devices) {
    std::set<std::string> present;
    for (const auto& d : devices) {
        if (d) present.insert(d->Key());
    }
    std::erase_if(deviceCerts, [&](const auto& entry) { return !present.contains(entry.first); });
}

}  // namespace tavro
