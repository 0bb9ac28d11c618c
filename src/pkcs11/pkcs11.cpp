/*
 * Drives a PKCS#11 module through token discovery, sessions, certificate listing, PIN changes and
 * RSA signing, writing a step-by-step diagnostic that LastErrorText returns. Pkcs11 loads and
 * initialises the module once, Discover lists slots and token info, and OpenSession allows one
 * Session at a time. Every public call starts a fresh diagnostic with begin, records each module
 * return code through check and ends with finish. FindAllCerts decodes certificates through a
 * process-wide cache and links each to a private key. SignerFor and RsaSigner then sign a SHA-256
 * DigestInfo with CKM_RSA_PKCS on the linked key.
 */
#include "pkcs11/pkcs11.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <utility>

#include "cert/cert_text.hpp"
#include "cert/x509.hpp"
#include "util/hex.hpp"
#include "util/secret.hpp"

namespace tavro::pkcs11 {
namespace {

// Limits of the calls: slots a discovery reads, slots OpenSession looks through, mechanisms a
// token may list, objects one certificate or key search returns.
constexpr CK_ULONG kMaxDiscoverSlots = 256;
constexpr CK_ULONG kMaxSessionSlots = 100;
constexpr CK_ULONG kMaxMechanisms = 512;
constexpr CK_ULONG kMaxObjects = 512;

// Only probed for its mechanism info in the diagnostic; signing uses CKM_RSA_PKCS.
constexpr CK_MECHANISM_TYPE kVendorMechanism = CKM_VENDOR_DEFINED + 3;

// DER prefix of a DigestInfo holding a SHA-256 digest (PKCS #1).
constexpr std::array<std::uint8_t, 19> kSha256DigestInfo = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// A fixed-width module text: up to the first NUL, blanks, tabs, CR and LF trimmed at both ends.
std::string fixedText(const unsigned char* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    if (const auto z = s.find('\0'); z != std::string::npos) s.resize(z);
    constexpr const char* ws = " \t\r\n";
    // For example, a blank-padded label field holding Token gives Token. A field that is all
    // blanks, or that starts with NUL, gives the empty string.
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

// Lets two moduli compare equal whether or not one side carries a leading zero byte: 00 C1 ... and
// C1 ... give the same vector. An all-zero or empty input gives an empty vector.
std::vector<std::uint8_t> withoutLeadingZeros(std::span<const std::uint8_t> v) {
    std::size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    return {v.begin() + static_cast<std::ptrdiff_t>(i), v.end()};
}

// The link facts of a decoded certificate.
CertFacts factsOf(const X509& x, std::vector<std::uint8_t> id) {
    CertFacts f;
    f.id = std::move(id);
    const X509_NAME* name = X509_get_subject_name(&x);
    unsigned char* der = nullptr;
    // With *der null, i2d_X509_NAME allocates the buffer, which is freed below. A failed encoding
    // leaves subject empty, and linkKeys treats an empty subject as no subject.
    const int len = i2d_X509_NAME(name, &der);
    if (len > 0) f.subject.assign(der, der + len);
    OPENSSL_free(der);
    const EVP_PKEY* key = X509_get0_pubkey(&x);
    // Only RSA keys set rsa and modulus. linkKeys skips certificates without rsa, so those never
    // get a key.
    if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        f.rsa = true;
        BIGNUM* n = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
            std::unique_ptr<BIGNUM, BnFree> owned(n);
            // BN_num_bytes gives the minimal big-endian length, so BN_bn2bin fills the vector
            // exactly, with no leading zero byte.
            f.modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
            BN_bn2bin(n, f.modulus.data());
        }
    }
    return f;
}

// What a certificate value decodes to: its link facts (without the CKA_ID), or why it does not
// decode. OpenSSL takes about a quarter of a millisecond to decode one, and every key operation
// reads the token's certificates again, so the last distinct values are kept, keyed by their
// bytes (the outcome depends on nothing else).
class DecodedCerts {
  public:
    // The cache is searched and updated under the lock, but decoding runs without it, so
    // concurrent calls do not wait on each other's decode. Two threads decoding the same new bytes
    // each append an entry.
    std::expected<CertFacts, std::string> Decode(const std::vector<std::uint8_t>& der) {
        {
            std::lock_guard lock(mu_);
            for (const auto& e : entries_)
                if (e.der == der) return e.facts;
        }
        const auto decoded = cert::decodeDer(der);
        const std::expected<CertFacts, std::string> facts =
            decoded ? std::expected<CertFacts, std::string>(factsOf(*decoded->x509, {}))
                    : std::unexpected(decoded.error());
        std::lock_guard lock(mu_);
        // Entries leave in insertion order: at 32 entries the oldest is dropped, however recently
        // it was hit.
        if (entries_.size() == kKept) entries_.pop_front();
        entries_.push_back({der, facts});
        return facts;
    }

  private:
    static constexpr std::size_t kKept = 32;  // more than the certificates of all tokens at once
    struct Entry {
        std::vector<std::uint8_t> der;
        std::expected<CertFacts, std::string> facts;
    };
    std::mutex mu_;
    std::deque<Entry> entries_;
};

// One cache for the whole process, built on first use.
DecodedCerts& decodedCerts() {
    static DecodedCerts cache;
    return cache;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key link

std::vector<std::optional<std::size_t>> linkKeys(std::span<const CertFacts> certs,
                                                 std::span<const KeyFacts> keys) {
    // Only RSA keys are candidates. find walks them in the token's order, so when several keys
    // match, the first one wins.
    std::vector<std::size_t> rsaKeys;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].keyType == CKK_RSA) rsaKeys.push_back(k);
    }
    auto find = [&](auto&& same) -> std::optional<std::size_t> {
        for (std::size_t k : rsaKeys) {
            if (same(keys[k])) return k;
        }
        return std::nullopt;
    };
    std::vector<std::optional<std::size_t>> out;
    out.reserve(certs.size());
    // For each RSA certificate, the first rule that finds a key wins. The rules are, in order:
    // equal non-empty CKA_ID, equal non-empty subject, equal modulus ignoring leading zeros, and
    // finally the single RSA key when there is exactly one certificate. Links are not exclusive,
    // so two certificates can point to the same key. The output has one entry per certificate, in
    // input order.
    for (const CertFacts& c : certs) {
        std::optional<std::size_t> link;
        if (c.rsa) {
            // Empty values never match: an unset CKA_ID or subject says nothing about the pair.
            if (!c.id.empty()) link = find([&](const KeyFacts& k) { return k.id == c.id; });
            if (!link && !c.subject.empty())
                link = find([&](const KeyFacts& k) { return k.subject == c.subject; });
            const auto modulus = withoutLeadingZeros(c.modulus);
            if (!link && !modulus.empty()) {
                link = find(
                    [&](const KeyFacts& k) { return withoutLeadingZeros(k.modulus) == modulus; });
            }
            // For example, one certificate with no id, subject or matching modulus and one RSA key
            // are linked. The same pair alongside a second certificate is not.
            if (!link && certs.size() == 1 && rsaKeys.size() == 1) link = rsaKeys.front();
        }
        out.push_back(link);
    }
    return out;
}

std::string Certificate::GetEncoded() const {
    return cert::certificateText(der_);
}

// ---------------------------------------------------------------------------------------------
// Pkcs11

Pkcs11::~Pkcs11() = default;

void Pkcs11::SetSharedLibPath(std::string path) {
    libPath_ = std::move(path);
}

// Clears diag_, so LastErrorText reports only the most recent operation: its name, then one
// indented line per note.
void Pkcs11::begin(std::string_view call) {
    diag_.clear();
    diag_ += call;
    diag_ += ":\n";
}

void Pkcs11::note(std::string_view line) {
    diag_ += "  ";
    diag_ += line;
    diag_ += '\n';
}

// Every return code is noted, success included, so the diagnostic shows the whole call sequence.
bool Pkcs11::check(std::string_view fn, CK_RV rv) {
    note(fmt::format("{}: {}", fn, rvText(rv)));
    return rv == CKR_OK;
}

bool Pkcs11::finish(bool ok) {
    note(ok ? "Success." : "Failed.");
    return ok;
}

std::string Pkcs11::LastErrorText() const {
    return diag_;
}

// The module is loaded at most once per Pkcs11, so a path set after a successful load is not used.
// A failed load leaves module_ empty, and the next call tries again with the path current at that
// time.
bool Pkcs11::loadModule() {
    if (module_) return true;
    note(fmt::format("Loading {}", libPath_.empty() ? std::string("(no path)") : libPath_));
    auto loaded = Module::Load(libPath_);
    if (!loaded) {
        note(loaded.error());
        return false;
    }
    module_.emplace(std::move(*loaded));
    return true;
}

bool Pkcs11::initializeLocked() {
    if (initialized_) {
        note("The module is already initialized.");
        return true;
    }
    if (!loadModule()) return false;
    const Functions& fn = module_->fn();
    // CKF_OS_LOCKING_OK with no mutex callbacks lets the module use the operating system's own
    // locking for concurrent callers.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = fn.C_Initialize(&args);
    // A module already initialised in this process is accepted and then queried like a freshly
    // initialised one.
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        note(fmt::format("C_Initialize: {}, taken as success", rvText(rv)));
    } else if (!check("C_Initialize", rv)) {
        return false;
    }
    CK_INFO info{};
    if (!check("C_GetInfo", fn.C_GetInfo(&info))) return false;
    note(fmt::format("cryptokiVersion: {}.{}", info.cryptokiVersion.major,
                     info.cryptokiVersion.minor));
    note(fmt::format("manufacturerID: {}",
                     fixedText(info.manufacturerID, sizeof info.manufacturerID)));
    note(fmt::format("libraryDescription: {}",
                     fixedText(info.libraryDescription, sizeof info.libraryDescription)));
    // Set only after C_GetInfo succeeds. A failure here leaves the next call to run C_Initialize
    // again, and that call's CKR_CRYPTOKI_ALREADY_INITIALIZED is accepted.
    initialized_ = true;
    return true;
}

bool Pkcs11::Initialize() {
    begin("Initialize");
    note(fmt::format("sharedLibPath: {}", libPath_));
    return finish(initializeLocked());
}

// Uses the two-call form: first the count, then the ids. A count over 256 is refused before any
// buffer is made. If the second call reports fewer slots the list is cut; it never grows past the
// first count.
bool Pkcs11::listSlots(bool tokenPresentOnly, std::vector<CK_SLOT_ID>& ids) {
    const Functions& fn = module_->fn();
    const CK_BBOOL present = tokenPresentOnly ? CK_TRUE : CK_FALSE;
    CK_ULONG count = 0;
    if (!check("C_GetSlotList", fn.C_GetSlotList(present, nullptr, &count))) return false;
    note(fmt::format("slots: {}", count));
    if (count > kMaxDiscoverSlots) {
        note(fmt::format("More than {} slots.", kMaxDiscoverSlots));
        return false;
    }
    ids.assign(count, CK_SLOT_ID{});
    if (count == 0) return true;
    if (!check("C_GetSlotList", fn.C_GetSlotList(present, ids.data(), &count))) return false;
    ids.resize(std::min<std::size_t>(count, ids.size()));
    return true;
}

CK_RV Pkcs11::readToken(CK_SLOT_ID id, SlotEntry& entry) {
    CK_TOKEN_INFO ti{};
    const CK_RV rv = module_->fn().C_GetTokenInfo(id, &ti);
    if (!check("C_GetTokenInfo", rv)) return rv;
    TokenInfo token;
    token.label = fixedText(ti.label, sizeof ti.label);
    token.serialNumber = fixedText(ti.serialNumber, sizeof ti.serialNumber);
    token.flags = tokenFlagNames(ti.flags);
    // Both lengths go through uint32_t to int32_t, so the low 32 bits are reinterpreted: a
    // CK_ULONG of 0xFFFFFFFF becomes -1.
    token.minPinLen = static_cast<std::int32_t>(static_cast<std::uint32_t>(ti.ulMinPinLen));
    token.maxPinLen = static_cast<std::int32_t>(static_cast<std::uint32_t>(ti.ulMaxPinLen));
    note(fmt::format("label: {}, serialNumber: {}", token.label, token.serialNumber));
    entry.token = std::move(token);
    // The token entry is stored first, but the status returned is the mechanism probe's. A failing
    // probe therefore fails the slot even though its token was read.
    return probeMechanisms(id);
}

// Reads the mechanism list only to note the C_GetMechanismInfo result for CKM_RSA_PKCS and for the
// vendor mechanism, when either is listed; the info itself is discarded. The returned code is that
// of the last call made. With over 512 mechanisms or none listed, that is the OK of the counting
// call. A failing C_GetMechanismInfo is returned only when it is the last one made.
CK_RV Pkcs11::probeMechanisms(CK_SLOT_ID id) {
    const Functions& fn = module_->fn();
    CK_ULONG count = 0;
    CK_RV rv = fn.C_GetMechanismList(id, nullptr, &count);
    if (!check("C_GetMechanismList", rv)) return rv;
    if (count > kMaxMechanisms) {
        note(fmt::format("More than {} mechanisms, list not read.", kMaxMechanisms));
        return rv;
    }
    if (count == 0) return rv;
    std::vector<CK_MECHANISM_TYPE> mechs(count);
    rv = fn.C_GetMechanismList(id, mechs.data(), &count);
    if (!check("C_GetMechanismList", rv)) return rv;
    mechs.resize(std::min<std::size_t>(count, mechs.size()));
    for (const CK_MECHANISM_TYPE m :
         {static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS), kVendorMechanism}) {
        if (std::find(mechs.begin(), mechs.end(), m) == mechs.end()) continue;
        CK_MECHANISM_INFO mi{};
        rv = fn.C_GetMechanismInfo(id, m, &mi);
        check(fmt::format("C_GetMechanismInfo(0x{:X})", m), rv);
    }
    return rv;
}

// Initialises on demand, and runs C_GetInfo on every call before the slots are listed. An early
// failure returns with out holding the slots read so far.
bool Pkcs11::Discover(bool tokenPresentOnly, SlotListing& out) {
    begin("Discover");
    out.slot.clear();
    if (!initialized_ && !initializeLocked()) return finish(false);
    const Functions& fn = module_->fn();
    CK_INFO info{};
    if (!check("C_GetInfo", fn.C_GetInfo(&info))) return finish(false);
    std::vector<CK_SLOT_ID> ids;
    if (!listSlots(tokenPresentOnly, ids)) return finish(false);

    // The status of the last call decides the result.
    CK_RV last = CKR_OK;
    for (const CK_SLOT_ID id : ids) {
        note(fmt::format("slotId: {}", id));
        CK_SLOT_INFO si{};
        last = fn.C_GetSlotInfo(id, &si);
        if (!check("C_GetSlotInfo", last)) return finish(false);
        SlotEntry entry;
        entry.slotDescription = fixedText(si.slotDescription, sizeof si.slotDescription);
        note(fmt::format("slotDescription: {}", entry.slotDescription));
        // A slot whose description starts with UNAVAILABLE is left out of out and does not change
        // last.
        if (entry.slotDescription.starts_with("UNAVAILABLE")) {
            note("Skipping an unavailable slot.");
            continue;
        }
        // Slots without a token are still listed, with no token info. Only the status of the final
        // slot decides success, so a failed token read followed by a good slot still gives true.
        if ((si.flags & CKF_TOKEN_PRESENT) != 0) last = readToken(id, entry);
        out.slot.push_back(std::move(entry));
    }
    return finish(last == CKR_OK);
}

// Fails without calling the module when a session is already open or the module is not
// initialised; this method never initialises. The slot must be among those that have a token
// present right now, at most 100 of them.
std::optional<Session> Pkcs11::OpenSession(CK_SLOT_ID slotId, bool readWrite) {
    begin("OpenSession");
    note(fmt::format("slotId: {}, readWrite: {}", slotId, readWrite));
    if (sessionOpen_) {
        note("PKCS11 session is already open.");
        finish(false);
        return std::nullopt;
    }
    if (!initialized_) {
        note("The module is not initialized.");
        finish(false);
        return std::nullopt;
    }
    const Functions& fn = module_->fn();
    CK_ULONG count = 0;
    if (!check("C_GetSlotList", fn.C_GetSlotList(CK_TRUE, nullptr, &count))) {
        finish(false);
        return std::nullopt;
    }
    if (count > kMaxSessionSlots) {
        note(fmt::format("More than {} slots.", kMaxSessionSlots));
        finish(false);
        return std::nullopt;
    }
    std::vector<CK_SLOT_ID> ids(count);
    if (count > 0 && !check("C_GetSlotList", fn.C_GetSlotList(CK_TRUE, ids.data(), &count))) {
        finish(false);
        return std::nullopt;
    }
    ids.resize(std::min<std::size_t>(count, ids.size()));
    if (std::find(ids.begin(), ids.end(), slotId) == ids.end()) {
        note("Did not find desired slot ID.");
        finish(false);
        return std::nullopt;
    }
    // Always a serial session, as PKCS#11 requires; read-write only on request. No notify callback
    // is passed.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    if (!check("C_OpenSession", fn.C_OpenSession(slotId, flags, nullptr, nullptr, &handle))) {
        finish(false);
        return std::nullopt;
    }
    // Cleared only by Session::CloseSession, which the Session's destructor and move assignment
    // call.
    sessionOpen_ = true;
    finish(true);
    // The Session keeps a raw pointer to this Pkcs11, so the Pkcs11 must outlive it.
    return Session(*this, handle);
}

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(Session&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      handle_(other.handle_),
      loggedIn_(std::exchange(other.loggedIn_, false)),
      certs_(std::move(other.certs_)) {}

// Closes this Session's own handle first, then takes other's. other is left with no owner, so its
// destructor closes nothing.
Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (owner_ != nullptr) CloseSession();
        owner_ = std::exchange(other.owner_, nullptr);
        handle_ = other.handle_;
        loggedIn_ = std::exchange(other.loggedIn_, false);
        certs_ = std::move(other.certs_);
    }
    return *this;
}

Session::~Session() {
    if (owner_ != nullptr) CloseSession();
}

// When logged in, C_Logout is tried first, and C_CloseSession is called whatever it returned; ok
// is false if either failed. The open flag, owner and cached certificates are cleared regardless,
// so a failed close cannot be retried through this Session.
bool Session::CloseSession() {
    if (owner_ == nullptr) return false;
    Pkcs11& o = *owner_;
    const Functions& fn = o.module_->fn();
    o.begin("CloseSession");
    bool ok = true;
    if (loggedIn_) {
        ok = o.check("C_Logout", fn.C_Logout(handle_)) && ok;
        loggedIn_ = false;
    }
    ok = o.check("C_CloseSession", fn.C_CloseSession(handle_)) && ok;
    o.sessionOpen_ = false;
    owner_ = nullptr;
    certs_.clear();
    return o.finish(ok);
}

bool Session::Login(CK_USER_TYPE userType, std::string_view pin) {
    if (owner_ == nullptr) return false;
    Pkcs11& o = *owner_;
    o.begin("Login");
    o.note(fmt::format("userType: {}", userType));
    // The PIN goes to the module as the SecretBuffer's pointer and length.
    util::SecretBuffer bytes(pin);
    const CK_RV rv = o.module_->fn().C_Login(handle_, userType, bytes.data(), bytes.size());
    // A session that is already logged in counts as logged in, so the later CloseSession logs it
    // out.
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        o.note(fmt::format("C_Login: {}, taken as success", rvText(rv)));
        loggedIn_ = true;
        return o.finish(true);
    }
    loggedIn_ = o.check("C_Login", rv);
    return o.finish(loggedIn_);
}

bool Session::Logout() {
    if (owner_ == nullptr) return false;
    Pkcs11& o = *owner_;
    o.begin("Logout");
    const bool ok = o.check("C_Logout", o.module_->fn().C_Logout(handle_));
    // Cleared even when C_Logout fails, so CloseSession does not try it again.
    loggedIn_ = false;
    return o.finish(ok);
}

namespace {

// An attribute's bytes; none when the module refuses it or reports it unavailable.
std::optional<std::vector<std::uint8_t>> readAttribute(const Functions& fn, CK_SESSION_HANDLE s,
                                                       CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type,
                                                       CK_RV& rv) {
    // Reads the length with a null pValue, then fills the buffer. A refused call or
    // CK_UNAVAILABLE_INFORMATION gives none, with rv forced to CKR_ATTRIBUTE_TYPE_INVALID when the
    // module said OK, so the caller always has a failing code to note. A zero length gives an
    // empty vector after one call.
    CK_ATTRIBUTE a{type, nullptr, 0};
    rv = fn.C_GetAttributeValue(s, obj, &a, 1);
    if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
        return std::nullopt;
    }
    std::vector<std::uint8_t> value(a.ulValueLen);
    if (value.empty()) return value;
    a.pValue = value.data();
    rv = fn.C_GetAttributeValue(s, obj, &a, 1);
    if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
        return std::nullopt;
    }
    // The vector shrinks to the length of the second call and never grows past the first.
    value.resize(std::min<std::size_t>(a.ulValueLen, value.size()));
    return value;
}

}  // namespace

// Runs after FindAllCerts has ended its own search, since a session runs one find at a time. It
// reads at most 512 private keys in one C_FindObjects and always ends the search. Keys whose
// CKA_KEY_TYPE is missing or not CK_KEY_TYPE-sized are skipped. CKA_ID, CKA_SUBJECT and, for RSA,
// CKA_MODULUS stay empty when unreadable, and linkKeys never matches on an empty value.
std::vector<KeyFacts> Session::findPrivateKeys() {
    Pkcs11& o = *owner_;
    const Functions& fn = o.module_->fn();
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
    std::vector<KeyFacts> keys;
    if (!o.check("C_FindObjectsInit(private keys)", fn.C_FindObjectsInit(handle_, &tmpl, 1)))
        return keys;
    std::vector<CK_OBJECT_HANDLE> handles(kMaxObjects);
    CK_ULONG found = 0;
    // A failed search counts as no keys found.
    if (!o.check("C_FindObjects", fn.C_FindObjects(handle_, handles.data(), kMaxObjects, &found)))
        found = 0;
    o.check("C_FindObjectsFinal", fn.C_FindObjectsFinal(handle_));
    handles.resize(std::min<std::size_t>(found, handles.size()));
    o.note(fmt::format("private keys: {}", handles.size()));
    for (const CK_OBJECT_HANDLE h : handles) {
        KeyFacts k;
        k.handle = h;
        CK_RV rv = CKR_OK;
        const auto type = readAttribute(fn, handle_, h, CKA_KEY_TYPE, rv);
        if (!type || type->size() != sizeof(CK_KEY_TYPE)) {
            o.note(fmt::format("key {}: CKA_KEY_TYPE: {}", h, rvText(rv)));
            continue;
        }
        std::memcpy(&k.keyType, type->data(), sizeof k.keyType);
        if (auto v = readAttribute(fn, handle_, h, CKA_ID, rv)) k.id = std::move(*v);
        if (auto v = readAttribute(fn, handle_, h, CKA_SUBJECT, rv)) k.subject = std::move(*v);
        if (k.keyType == CKK_RSA) {
            if (auto v = readAttribute(fn, handle_, h, CKA_MODULUS, rv)) k.modulus = std::move(*v);
        }
        keys.push_back(std::move(k));
    }
    return keys;
}

bool Session::FindAllCerts() {
    if (owner_ == nullptr) return false;
    Pkcs11& o = *owner_;
    const Functions& fn = o.module_->fn();
    o.begin("FindAllCerts");
    // The cached certificates are dropped first, so a failed listing leaves none for GetCert.
    certs_.clear();
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
    if (!o.check("C_FindObjectsInit", fn.C_FindObjectsInit(handle_, &tmpl, 1)))
        return o.finish(false);
    std::vector<CK_OBJECT_HANDLE> handles(kMaxObjects);
    CK_ULONG found = 0;
    bool ok =
        o.check("C_FindObjects", fn.C_FindObjects(handle_, handles.data(), kMaxObjects, &found));
    // At most 512 certificate objects are read; a failed search reads none.
    handles.resize(ok ? std::min<std::size_t>(found, handles.size()) : 0);
    o.note(fmt::format("certificate objects: {}", handles.size()));

    std::vector<CertFacts> facts;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const CK_OBJECT_HANDLE h = handles[i];
        CK_RV rv = CKR_OK;
        auto id = readAttribute(fn, handle_, h, CKA_ID, rv);
        if (!id) {
            o.note(fmt::format("certificate {}: CKA_ID: {}", i, rvText(rv)));
            // A certificate without a readable CKA_ID is kept with an empty id. Only a missing or
            // undecodable value drops a certificate; that makes the result false, but the rest are
            // still read.
            id.emplace();
        }
        auto value = readAttribute(fn, handle_, h, CKA_VALUE, rv);
        if (!value) {
            o.note(fmt::format("certificate {}: CKA_VALUE: {}", i, rvText(rv)));
            ok = false;
            continue;
        }
        // The drivers' own decoder: a value it refuses (bytes after the certificate, BER
        // framing) would give empty serial and date texts further on.
        auto decoded = decodedCerts().Decode(*value);
        if (!decoded) {
            o.note(fmt::format("certificate {}: the value is not an X.509 certificate: {}", i,
                               decoded.error()));
            ok = false;
            continue;
        }
        o.note(fmt::format("certificate {}: CKA_ID {}", i, util::HexUpper(*id)));
        decoded->id = *id;
        facts.push_back(std::move(*decoded));
        // facts and certs_ grow together, one entry per kept certificate, so entry i of linkKeys'
        // result belongs to certs_[i].
        certs_.emplace_back(std::move(*value), std::move(*id));
    }
    ok = o.check("C_FindObjectsFinal", fn.C_FindObjectsFinal(handle_)) && ok;

    // A failing key search is noted but does not change ok; the certificates are then simply left
    // without keys.
    const std::vector<KeyFacts> keys = findPrivateKeys();
    const auto links = linkKeys(facts, keys);
    for (std::size_t i = 0; i < certs_.size(); ++i) {
        if (links[i]) {
            certs_[i].key_ = keys[*links[i]].handle;
            o.note(fmt::format("certificate {} linked to key {}", i, keys[*links[i]].handle));
        } else {
            o.note(fmt::format("certificate {} has no private key", i));
        }
    }
    o.note(fmt::format("certificates: {}", certs_.size()));
    return o.finish(ok);
}

std::optional<Certificate> Session::GetCert(std::int64_t index) {
    if (owner_ == nullptr) return std::nullopt;
    Pkcs11& o = *owner_;
    o.begin("GetCert");
    o.note(fmt::format("index: {}", index));
    // The sign test comes first, so the unsigned comparison sees only non-negative indexes. The
    // result is a copy of the Certificate cached by the last FindAllCerts, including its key link.
    if (index < 0 || static_cast<std::uint64_t>(index) >= certs_.size()) {
        o.note(fmt::format("Index out of range ({} certificates).", certs_.size()));
        o.finish(false);
        return std::nullopt;
    }
    o.finish(true);
    return certs_[static_cast<std::size_t>(index)];
}

bool Session::SetPin(std::string_view oldPin, std::string_view newPin) {
    if (owner_ == nullptr) return false;
    Pkcs11& o = *owner_;
    o.begin("SetPin");
    // Success depends only on C_SetPIN's return code.
    util::SecretBuffer oldBytes(oldPin);
    util::SecretBuffer newBytes(newPin);
    return o.finish(
        o.check("C_SetPIN", o.module_->fn().C_SetPIN(handle_, oldBytes.data(), oldBytes.size(),
                                                     newBytes.data(), newBytes.size())));
}

// PKCS#11 expects C_InitPIN in a read-write session logged in as CKU_SO, which the caller arranges
// through OpenSession and Login.
bool Session::InitPin(std::string_view newPin) {
    if (owner_ == nullptr) return false;
    Pkcs11& o = *owner_;
    o.begin("InitPin");
    util::SecretBuffer bytes(newPin);
    return o.finish(
        o.check("C_InitPIN", o.module_->fn().C_InitPIN(handle_, bytes.data(), bytes.size())));
}

std::optional<RsaSigner> Session::SignerFor(const Certificate& cert) {
    if (owner_ == nullptr) return std::nullopt;
    Pkcs11& o = *owner_;
    o.begin("SignerFor");
    // Only a certificate whose key_ was set by FindAllCerts's linking gets a signer.
    if (!cert.key_) {
        o.note("No private key on the token is linked to the certificate.");
        o.finish(false);
        return std::nullopt;
    }
    o.note(fmt::format("private key: {}", *cert.key_));
    o.finish(true);
    // The RsaSigner refers to this Session, so the Session must outlive it.
    return RsaSigner(*this, *cert.key_);
}

// ---------------------------------------------------------------------------------------------
// RsaSigner

std::optional<std::vector<std::uint8_t>> RsaSigner::SignSha256(std::span<const std::uint8_t> data) {
    if (session_->owner_ == nullptr) return std::nullopt;
    Pkcs11& o = *session_->owner_;
    const Functions& fn = o.module_->fn();
    o.begin("SignSha256");
    // The 19-byte prefix followed by room for the 32-byte digest makes a 51-byte DigestInfo.
    // CKM_RSA_PKCS adds only the PKCS #1 v1.5 padding, so the token signs this whole structure.
    std::vector<std::uint8_t> info(kSha256DigestInfo.begin(), kSha256DigestInfo.end());
    info.resize(kSha256DigestInfo.size() + 32);
    unsigned int digestLen = 0;
    if (EVP_Digest(data.data(), data.size(), info.data() + kSha256DigestInfo.size(), &digestLen,
                   EVP_sha256(), nullptr) != 1 ||
        digestLen != 32) {
        o.note("SHA-256 failed.");
        o.finish(false);
        return std::nullopt;
    }
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    if (!o.check("C_SignInit", fn.C_SignInit(session_->handle_, &mech, key_))) {
        o.finish(false);
        return std::nullopt;
    }
    // A null output asks for the length, then a buffer of that size is signed into. Under PKCS#11
    // the length query leaves the operation active, so the second call completes the same
    // signature.
    CK_ULONG len = 0;
    if (!o.check("C_Sign", fn.C_Sign(session_->handle_, info.data(), info.size(), nullptr, &len))) {
        o.finish(false);
        return std::nullopt;
    }
    std::vector<std::uint8_t> sig(len);
    if (!o.check("C_Sign",
                 fn.C_Sign(session_->handle_, info.data(), info.size(), sig.data(), &len))) {
        o.finish(false);
        return std::nullopt;
    }
    // After the second call, len is the signature's actual length, never more than the buffer.
    sig.resize(std::min<std::size_t>(len, sig.size()));
    o.note(fmt::format("signature: {} bytes", sig.size()));
    o.finish(true);
    return sig;
}

}  // namespace tavro::pkcs11
