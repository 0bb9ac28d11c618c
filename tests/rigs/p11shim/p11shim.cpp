// Test-only PKCS#11 module in front of SoftHSM2.
//
// SoftHSM2 gives its tokens large slot IDs derived from their serials and lists a spare,
// uninitialised token after them; vendor modules number their slots 0..n-1 or 1..n. This module
// loads SoftHSM2, forwards every call, and shows only the initialised tokens whose label starts
// with a configured prefix, ordered by label and numbered from a configured base. It also
// injects the faults the driver must survive (PIN flags, an "UNAVAILABLE" slot, an unreadable
// certificate value, a failing last query, a failing signature, a failing initialisation).
// Certificates are found in the order of their CKA_LABEL.
//
// Several copies of this file, each under a vendor module's name, run in one process; all reach
// the same SoftHSM2 instance. Each copy reads the section of the settings file named after its
// own file name (found with dladdr). The settings file is $P11SHIM_CONF, else p11shim.conf next
// to the module, and is read again whenever it changes, so tests can switch faults between calls.
//
// Settings (one "key = value" per line inside a "[file name]" section, '#' starts a comment):
//   base = 0|1                       first slot ID
//   prefix = TEXT                    only tokens whose label starts with TEXT are shown
//   description = TEXT               slot description shown for every token (default: file stem)
//   unavailable_slot = 0|1           list a slot described "UNAVAILABLE" before the tokens
//   token_flags = LABEL|* HEX        OR the flags into C_GetTokenInfo of that token (repeatable)
//   fail_token_info = LABEL          C_GetTokenInfo of that token fails
//   max_pin_unavailable = LABEL      that token reports ulMaxPinLen as unavailable
//   fail_cert_value = N              CKA_VALUE of the N-th certificate found (from 1) fails
//   fail_last_mechanism_info = 0|1   C_GetMechanismInfo of the last shown slot fails
//   fail_sign = 0|1                  C_Sign fails (after SoftHSM2 ended the operation)
//   fail_initialize = 0|1            C_Initialize fails
//   hang_login = 0|1                 C_Login never returns (a driver stuck on its device)
//   hang_set_pin = 0|1               C_SetPIN never returns
//   hang_token_info = 0|1            C_GetTokenInfo never returns (what a device poll calls)
//   hang_mark = PATH                 a file made when a call starts to hang, for tests to wait on
//   hang_stat = PATH                 a hanging call first looks PATH up: on a mount whose server
//                                    never answers, the thread sleeps uninterruptibly, as one in
//                                    a device's ioctl does
//
// C_Finalize only marks this copy uninitialised: finalising SoftHSM2 would end the sessions of
// every other copy in the process.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kDefaultModule = "/usr/lib/softhsm/libsofthsm2.so";
// ID of the injected "UNAVAILABLE" slot; far from any base + position.
constexpr CK_SLOT_ID kUnavailableSlotId = 0x7FFF;

struct Settings {
    CK_SLOT_ID base = 0;
    std::string prefix;
    std::string description;
    bool unavailableSlot = false;
    std::vector<std::pair<std::string, CK_FLAGS>> tokenFlags;
    std::set<std::string> failTokenInfo;
    std::set<std::string> maxPinUnavailable;
    unsigned long failCertValue = 0;
    bool failLastMechanismInfo = false;
    bool failSign = false;
    bool failInitialize = false;
    bool hangLogin = false;
    bool hangSetPin = false;
    bool hangTokenInfo = false;
    std::string hangMark;
    std::string hangStat;
};

struct ShownSlot {
    CK_SLOT_ID id;      // as this module shows it
    CK_SLOT_ID realId;  // SoftHSM2's
    std::string label;
};

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long mtimeSec = 0;
    long mtimeNsec = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct State {
    std::mutex mu;
    void* realHandle = nullptr;
    CK_FUNCTION_LIST* real = nullptr;
    CK_FUNCTION_LIST table{};
    bool tableReady = false;
    std::string selfName;  // file name of this copy
    std::string confPath;
    FileIdentity confId;
    Settings settings;
    bool slotsStale = true;  // the settings changed since the slots were built
    bool initialized = false;
    std::vector<ShownSlot> slots;
    // Handles of the last certificate search, in the order this module returned them.
    std::vector<CK_OBJECT_HANDLE> certOrder;
    // Certificate searches in progress: the handles not yet returned, by session.
    std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> certSearches;
};

State& state() {
    static State s;
    return s;
}

std::string trimmed(std::string s) {
    const char* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string fixedText(const unsigned char* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
    return trimmed(s);
}

void fillFixed(unsigned char* dst, std::size_t n, const std::string& text) {
    std::memset(dst, ' ', n);
    std::memcpy(dst, text.data(), std::min(n, text.size()));
}

bool truthy(const std::string& v) {
    return v == "1" || v == "true" || v == "yes";
}

Settings parseSettings(const std::string& path, const std::string& section) {
    Settings out;
    const auto dot = section.find('.');
    out.description = section.substr(0, dot);
    std::ifstream in(path);
    std::string line;
    bool mine = false;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        line = trimmed(line);
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            mine = trimmed(line.substr(1, line.size() - 2)) == section;
            continue;
        }
        if (!mine) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, eq));
        const std::string value = trimmed(line.substr(eq + 1));
        if (key == "base") {
            out.base = std::strtoul(value.c_str(), nullptr, 0);
        } else if (key == "prefix") {
            out.prefix = value;
        } else if (key == "description") {
            out.description = value;
        } else if (key == "unavailable_slot") {
            out.unavailableSlot = truthy(value);
        } else if (key == "token_flags") {
            std::istringstream fields(value);
            std::string label, flags;
            if (fields >> label >> flags)
                out.tokenFlags.emplace_back(label, std::strtoul(flags.c_str(), nullptr, 16));
        } else if (key == "fail_token_info") {
            out.failTokenInfo.insert(value);
        } else if (key == "max_pin_unavailable") {
            out.maxPinUnavailable.insert(value);
        } else if (key == "fail_cert_value") {
            out.failCertValue = std::strtoul(value.c_str(), nullptr, 0);
        } else if (key == "fail_last_mechanism_info") {
            out.failLastMechanismInfo = truthy(value);
        } else if (key == "fail_sign") {
            out.failSign = truthy(value);
        } else if (key == "fail_initialize") {
            out.failInitialize = truthy(value);
        } else if (key == "hang_login") {
            out.hangLogin = truthy(value);
        } else if (key == "hang_set_pin") {
            out.hangSetPin = truthy(value);
        } else if (key == "hang_token_info") {
            out.hangTokenInfo = truthy(value);
        } else if (key == "hang_mark") {
            out.hangMark = value;
        } else if (key == "hang_stat") {
            out.hangStat = value;
        }
    }
    return out;
}

FileIdentity identityOf(const std::string& path) {
    struct stat st {};
    FileIdentity id;
    if (::stat(path.c_str(), &st) == 0) {
        id = {st.st_dev, st.st_ino, st.st_size, static_cast<long>(st.st_mtim.tv_sec),
              static_cast<long>(st.st_mtim.tv_nsec)};
    }
    return id;
}

// Caller holds s.mu.
const Settings& currentSettings(State& s) {
    const FileIdentity id = identityOf(s.confPath);
    if (!(id == s.confId)) {
        s.settings = parseSettings(s.confPath, s.selfName);
        s.confId = id;
        s.slotsStale = true;
    }
    return s.settings;
}

// Rebuilds the shown slots from SoftHSM2's token list. Caller holds s.mu.
CK_RV rebuildSlots(State& s) {
    const Settings& cfg = currentSettings(s);
    CK_ULONG count = 0;
    CK_RV rv = s.real->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return rv;
    std::vector<CK_SLOT_ID> ids(count);
    rv = s.real->C_GetSlotList(CK_TRUE, ids.data(), &count);
    if (rv != CKR_OK) return rv;
    ids.resize(count);
    std::vector<ShownSlot> shown;
    for (CK_SLOT_ID real : ids) {
        CK_TOKEN_INFO info{};
        if (s.real->C_GetTokenInfo(real, &info) != CKR_OK) continue;
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
        std::string label = fixedText(info.label, sizeof info.label);
        if (label.compare(0, cfg.prefix.size(), cfg.prefix) != 0) continue;
        shown.push_back({0, real, std::move(label)});
    }
    std::sort(shown.begin(), shown.end(),
              [](const ShownSlot& a, const ShownSlot& b) { return a.label < b.label; });
    for (std::size_t i = 0; i < shown.size(); ++i) shown[i].id = cfg.base + i;
    s.slots = std::move(shown);
    s.slotsStale = false;
    return CKR_OK;
}

const ShownSlot* findSlot(State& s, CK_SLOT_ID id) {
    currentSettings(s);
    if (s.slots.empty() || s.slotsStale) rebuildSlots(s);
    for (const auto& slot : s.slots) {
        if (slot.id == id) return &slot;
    }
    return nullptr;
}

CK_SLOT_ID shownIdOf(State& s, CK_SLOT_ID realId) {
    for (const auto& slot : s.slots) {
        if (slot.realId == realId) return slot.id;
    }
    return realId;
}

// Resolves a shown slot ID for a forwarded call; CKR_OK and *real set, or the error to return.
CK_RV resolve(State& s, CK_SLOT_ID id, CK_SLOT_ID* real, std::string* label = nullptr) {
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const ShownSlot* slot = findSlot(s, id);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    *real = slot->realId;
    if (label) *label = slot->label;
    return CKR_OK;
}

// ThreadSanitizer does not see a file lock as one: it is told of the hand-over from one holder
// to the next on an address that every copy has alike, the C library's flock.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void lockTaken() {
    __tsan_acquire(reinterpret_cast<void*>(&::flock));
}
void lockGiven() {
    __tsan_release(reinterpret_cast<void*>(&::flock));
}
#else
void lockTaken() {}
void lockGiven() {}
#endif

// Work on SoftHSM2's process-wide set-up (its loading, its function list, its C_Initialize), one
// copy at a time: the copies share its one instance, whose set-up is not safe against a second at
// once (two threads of the agent may start two vendors' modules together, which in real life are
// different libraries). The copies share no memory, so the lock is a file's.
template <class Work>
CK_RV oneCopyAtATime(const State& s, Work work) {
    const int fd = ::open((s.confPath + ".setup-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    lockTaken();
    const CK_RV rv = work();
    lockGiven();
    if (fd >= 0) ::close(fd);
    return rv;
}

CK_RV shimInitialize(void* args) {
    State& s = state();
    std::lock_guard lock(s.mu);
    // Checked first, so that a second user of an initialised copy meets the failure too.
    if (currentSettings(s).failInitialize) return CKR_GENERAL_ERROR;
    if (s.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    const CK_RV rv = oneCopyAtATime(s, [&] { return s.real->C_Initialize(args); });
    // Another copy in this process may have set SoftHSM2 up already; this copy still starts.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return rv;
    s.initialized = true;
    s.slots.clear();
    rebuildSlots(s);
    return CKR_OK;
}

CK_RV shimFinalize(void* reserved) {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    s.initialized = false;
    s.slots.clear();
    return CKR_OK;
}

CK_RV shimGetInfo(CK_INFO* info) {
    State& s = state();
    {
        std::lock_guard lock(s.mu);
        if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return s.real->C_GetInfo(info);
}

CK_RV shimGetSlotList(CK_BBOOL /*tokenPresent*/, CK_SLOT_ID* list, CK_ULONG* count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Every SoftHSM2 slot holds a token, so "token present" changes nothing.
    if (const CK_RV rv = rebuildSlots(s); rv != CKR_OK) return rv;
    std::vector<CK_SLOT_ID> ids;
    if (currentSettings(s).unavailableSlot) ids.push_back(kUnavailableSlotId);
    for (const auto& slot : s.slots) ids.push_back(slot.id);
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV shimGetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    State& s = state();
    std::string description;
    CK_SLOT_ID real = 0;
    {
        std::lock_guard lock(s.mu);
        if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
        const Settings& cfg = currentSettings(s);
        if (id == kUnavailableSlotId && cfg.unavailableSlot) {
            *info = CK_SLOT_INFO{};
            fillFixed(info->slotDescription, sizeof info->slotDescription, "UNAVAILABLE reader");
            fillFixed(info->manufacturerID, sizeof info->manufacturerID, "p11shim");
            info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
            return CKR_OK;
        }
        if (const CK_RV rv = resolve(s, id, &real); rv != CKR_OK) return rv;
        description = cfg.description;
    }
    const CK_RV rv = s.real->C_GetSlotInfo(real, info);
    if (rv == CKR_OK) fillFixed(info->slotDescription, sizeof info->slotDescription, description);
    return rv;
}

// Never returns, and holds no lock of this module meanwhile: the other calls go on.
[[noreturn]] void hang(const std::string& mark, const std::string& lookUp) {
    if (!mark.empty()) {
        const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    if (!lookUp.empty()) {
        struct stat st {};
        (void)::stat(lookUp.c_str(), &st);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The hang faults of a call, read under the lock.
template <bool Settings::*Fault>
void hangIf() {
    State& s = state();
    std::string mark;
    std::string lookUp;
    {
        std::lock_guard lock(s.mu);
        const Settings& cfg = currentSettings(s);
        if (!(cfg.*Fault)) return;
        mark = cfg.hangMark;
        lookUp = cfg.hangStat;
    }
    hang(mark, lookUp);
}

CK_RV shimGetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
    hangIf<&Settings::hangTokenInfo>();
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    State& s = state();
    CK_SLOT_ID real = 0;
    std::string label;
    Settings cfg;
    {
        std::lock_guard lock(s.mu);
        if (const CK_RV rv = resolve(s, id, &real, &label); rv != CKR_OK) return rv;
        cfg = currentSettings(s);
    }
    if (cfg.failTokenInfo.contains(label)) return CKR_DEVICE_ERROR;
    const CK_RV rv = s.real->C_GetTokenInfo(real, info);
    if (rv != CKR_OK) return rv;
    for (const auto& [who, flags] : cfg.tokenFlags) {
        if (who == "*" || who == label) info->flags |= flags;
    }
    if (cfg.maxPinUnavailable.contains(label)) info->ulMaxPinLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
}

CK_RV shimGetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    State& s = state();
    CK_SLOT_ID real = 0;
    {
        std::lock_guard lock(s.mu);
        if (const CK_RV rv = resolve(s, id, &real); rv != CKR_OK) return rv;
    }
    return s.real->C_GetMechanismList(real, list, count);
}

CK_RV shimGetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    State& s = state();
    CK_SLOT_ID real = 0;
    {
        std::lock_guard lock(s.mu);
        if (const CK_RV rv = resolve(s, id, &real); rv != CKR_OK) return rv;
        if (currentSettings(s).failLastMechanismInfo && !s.slots.empty() &&
            s.slots.back().id == id) {
            return CKR_DEVICE_ERROR;
        }
    }
    return s.real->C_GetMechanismInfo(real, type, info);
}

CK_RV shimInitToken(CK_SLOT_ID id, CK_UTF8CHAR* pin, CK_ULONG pinLen, CK_UTF8CHAR* label) {
    State& s = state();
    CK_SLOT_ID real = 0;
    {
        std::lock_guard lock(s.mu);
        if (const CK_RV rv = resolve(s, id, &real); rv != CKR_OK) return rv;
    }
    return s.real->C_InitToken(real, pin, pinLen, label);
}

CK_RV shimOpenSession(CK_SLOT_ID id, CK_FLAGS flags, void* app, CK_NOTIFY notify,
                      CK_SESSION_HANDLE* session) {
    State& s = state();
    CK_SLOT_ID real = 0;
    {
        std::lock_guard lock(s.mu);
        if (const CK_RV rv = resolve(s, id, &real); rv != CKR_OK) return rv;
    }
    return s.real->C_OpenSession(real, flags, app, notify, session);
}

CK_RV shimCloseAllSessions(CK_SLOT_ID id) {
    State& s = state();
    CK_SLOT_ID real = 0;
    {
        std::lock_guard lock(s.mu);
        if (const CK_RV rv = resolve(s, id, &real); rv != CKR_OK) return rv;
    }
    return s.real->C_CloseAllSessions(real);
}

CK_RV shimGetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    State& s = state();
    const CK_RV rv = s.real->C_GetSessionInfo(session, info);
    if (rv == CKR_OK && info != nullptr) {
        std::lock_guard lock(s.mu);
        info->slotID = shownIdOf(s, info->slotID);
    }
    return rv;
}

CK_RV shimWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
    State& s = state();
    const CK_RV rv = s.real->C_WaitForSlotEvent(flags, slot, reserved);
    if (rv == CKR_OK && slot != nullptr) {
        std::lock_guard lock(s.mu);
        *slot = shownIdOf(s, *slot);
    }
    return rv;
}

// A certificate search is run to its end inside SoftHSM2 at once and its results served in
// label order, so a test decides which certificate is the first, the second, ...: SoftHSM2's
// own order follows the random names of its object files.
CK_RV shimFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    State& s = state();
    bool certSearch = false;
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i) {
        if (tmpl[i].type == CKA_CLASS && tmpl[i].pValue != nullptr &&
            tmpl[i].ulValueLen == sizeof(CK_OBJECT_CLASS)) {
            CK_OBJECT_CLASS cls = 0;
            std::memcpy(&cls, tmpl[i].pValue, sizeof cls);
            certSearch = cls == CKO_CERTIFICATE;
        }
    }
    CK_RV rv = s.real->C_FindObjectsInit(session, tmpl, count);
    if (rv != CKR_OK) return rv;
    if (!certSearch) {
        std::lock_guard lock(s.mu);
        s.certSearches.erase(session);  // left over from a session that closed mid-search
        return rv;
    }
    std::vector<std::pair<std::string, CK_OBJECT_HANDLE>> found;
    for (;;) {
        CK_OBJECT_HANDLE batch[64];
        CK_ULONG n = 0;
        rv = s.real->C_FindObjects(session, batch, 64, &n);
        if (rv != CKR_OK || n == 0) break;
        for (CK_ULONG i = 0; i < n; ++i) {
            char label[256] = {};
            CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label - 1};
            if (s.real->C_GetAttributeValue(session, batch[i], &a, 1) != CKR_OK) a.ulValueLen = 0;
            found.emplace_back(
                std::string(label, std::min<CK_ULONG>(a.ulValueLen, sizeof label - 1)), batch[i]);
        }
    }
    const CK_RV finalRv = s.real->C_FindObjectsFinal(session);
    if (rv != CKR_OK) return rv;
    if (finalRv != CKR_OK) return finalRv;
    std::sort(found.begin(), found.end());
    std::lock_guard lock(s.mu);
    auto& pending = s.certSearches[session];
    pending.clear();
    s.certOrder.clear();
    for (const auto& [label, handle] : found) {
        pending.push_back(handle);
        s.certOrder.push_back(handle);
    }
    return CKR_OK;
}

CK_RV shimFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max,
                      CK_ULONG* found) {
    State& s = state();
    {
        std::lock_guard lock(s.mu);
        auto it = s.certSearches.find(session);
        if (it != s.certSearches.end()) {
            if (objects == nullptr || found == nullptr) return CKR_ARGUMENTS_BAD;
            auto& pending = it->second;
            const CK_ULONG n = std::min<CK_ULONG>(max, pending.size());
            std::copy(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n), objects);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            *found = n;
            return CKR_OK;
        }
    }
    return s.real->C_FindObjects(session, objects, max, found);
}

CK_RV shimFindObjectsFinal(CK_SESSION_HANDLE session) {
    State& s = state();
    {
        std::lock_guard lock(s.mu);
        if (s.certSearches.erase(session) > 0) return CKR_OK;  // SoftHSM2's search already ended
    }
    return s.real->C_FindObjectsFinal(session);
}

CK_RV shimGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                            CK_ULONG count) {
    State& s = state();
    {
        std::lock_guard lock(s.mu);
        const unsigned long n = currentSettings(s).failCertValue;
        if (n > 0 && n <= s.certOrder.size() && s.certOrder[n - 1] == object) {
            for (CK_ULONG i = 0; i < count; ++i) {
                if (tmpl[i].type == CKA_VALUE) {
                    tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    return CKR_DEVICE_ERROR;
                }
            }
        }
    }
    return s.real->C_GetAttributeValue(session, object, tmpl, count);
}

CK_RV shimSign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
               CK_ULONG* sigLen) {
    State& s = state();
    bool fail = false;
    {
        std::lock_guard lock(s.mu);
        fail = currentSettings(s).failSign;
    }
    const CK_RV rv = s.real->C_Sign(session, data, dataLen, sig, sigLen);
    // A length query passes; the call that produces the signature fails once SoftHSM2 ended it.
    if (fail && sig != nullptr && rv != CKR_BUFFER_TOO_SMALL) return CKR_DEVICE_ERROR;
    return rv;
}

CK_RV shimLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pinLen) {
    hangIf<&Settings::hangLogin>();
    return state().real->C_Login(session, user, pin, pinLen);
}

CK_RV shimSetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLen,
                 CK_UTF8CHAR* newPin, CK_ULONG newLen) {
    hangIf<&Settings::hangSetPin>();
    return state().real->C_SetPIN(session, oldPin, oldLen, newPin, newLen);
}

CK_RV shimGetFunctionList(CK_FUNCTION_LIST** list);

// Loads SoftHSM2 and builds this copy's table once. Caller holds s.mu.
CK_RV setUp(State& s) {
    if (s.tableReady) return CKR_OK;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&shimGetFunctionList), &info) == 0 ||
        info.dli_fname == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    const std::string self = info.dli_fname;
    const auto slash = self.rfind('/');
    s.selfName = slash == std::string::npos ? self : self.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    const char* conf = std::getenv("P11SHIM_CONF");
    s.confPath = conf != nullptr && *conf != '\0' ? conf : dir + "/p11shim.conf";
    const char* module = std::getenv("P11SHIM_MODULE");
    const CK_RV loaded = oneCopyAtATime(s, [&]() -> CK_RV {
        s.realHandle = dlopen(module != nullptr && *module != '\0' ? module : kDefaultModule,
                              RTLD_NOW | RTLD_LOCAL);
        if (s.realHandle == nullptr) return CKR_GENERAL_ERROR;
        auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(s.realHandle, "C_GetFunctionList"));
        if (getList == nullptr) return CKR_GENERAL_ERROR;
        return getList(&s.real);
    });
    if (loaded != CKR_OK || s.real == nullptr) return CKR_GENERAL_ERROR;
    s.table = *s.real;
    s.table.C_Initialize = shimInitialize;
    s.table.C_Finalize = shimFinalize;
    s.table.C_GetInfo = shimGetInfo;
    s.table.C_GetFunctionList = shimGetFunctionList;
    s.table.C_GetSlotList = shimGetSlotList;
    s.table.C_GetSlotInfo = shimGetSlotInfo;
    s.table.C_GetTokenInfo = shimGetTokenInfo;
    s.table.C_GetMechanismList = shimGetMechanismList;
    s.table.C_GetMechanismInfo = shimGetMechanismInfo;
    s.table.C_InitToken = shimInitToken;
    s.table.C_OpenSession = shimOpenSession;
    s.table.C_CloseAllSessions = shimCloseAllSessions;
    s.table.C_GetSessionInfo = shimGetSessionInfo;
    s.table.C_WaitForSlotEvent = shimWaitForSlotEvent;
    s.table.C_FindObjectsInit = shimFindObjectsInit;
    s.table.C_FindObjects = shimFindObjects;
    s.table.C_FindObjectsFinal = shimFindObjectsFinal;
    s.table.C_GetAttributeValue = shimGetAttributeValue;
    s.table.C_Sign = shimSign;
    s.table.C_Login = shimLogin;
    s.table.C_SetPIN = shimSetPIN;
    s.tableReady = true;
    return CKR_OK;
}

CK_RV shimGetFunctionList(CK_FUNCTION_LIST** list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    State& s = state();
    std::lock_guard lock(s.mu);
    if (const CK_RV rv = setUp(s); rv != CKR_OK) return rv;
    *list = &s.table;
    return CKR_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    return shimGetFunctionList(list);
}
