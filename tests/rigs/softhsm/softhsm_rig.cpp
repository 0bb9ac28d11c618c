/*
 * Builds a private SoftHSM2 environment for tests and drives it through external tools. The
 * constructor makes a temp folder holding a SoftHSM2 configuration, a token store, a work folder
 * and one copy of the shim library per token type. It writes the shim settings file and exports
 * both paths into this process's environment. Keys come from a numbered pool guarded by mu_, read
 * from build-time PEM files or generated. AddTokens fills that pool, initialises tokens with
 * softhsm2-util, builds certificates with OpenSSL and stores them with pkcs11-tool, each tool
 * started through runProgram. Configure and ResetShim can rewrite the shim settings at any time.
 */
#include "rigs/softhsm/softhsm_rig.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

// The parent environment, copied by runProgram so that children inherit it except for the entries
// they override.
extern char** environ;

namespace tavro::rig {
namespace fs = std::filesystem;

namespace {

// SoftHSM2's own PKCS#11 library; pkcs11-tool loads it directly, so provisioning goes around the
// shim copies and their label prefixes.
constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

// Every rig error becomes a std::runtime_error with this prefix; because it is noreturn, functions
// such as ModuleName, Settings and Token can end after it without a return.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("softhsm rig: " + what);
}

// Truncates the file and writes the whole span; the stream state is checked once after the write,
// so a failed open or a failed write both throw.
void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path);
}

// Reads the whole file as raw bytes; a file that cannot be opened throws.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Uppercase hex, two digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF".
std::string hexOf(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Deleter that lets unique_ptr own an X509 and free it on every exit path, including a throw from
// fail.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Runs a provisioning tool and throws with its output when it fails.
void mustRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::string out;
    // The tool's stdout and stderr together go into the error message, after the arguments joined
    // with spaces and the exit code.
    const int rc = runProgram(argv, env, &out);
    if (rc != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        fail("`" + cmd + "` exited with " + std::to_string(rc) + ": " + out);
    }
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               std::string* out, int timeoutSeconds) {
    // An empty argv names no program, so it reports -1 like a start failure.
    if (argv.empty()) return -1;
    // Output goes to an anonymous file, read back once the program ended.
    const int fd = memfd_create("rig-output", MFD_CLOEXEC);
    // Without the capture file nothing is started, and the result is -1 as for any other failure.
    if (fd < 0) return -1;
    std::vector<std::string> envStore;
    // An inherited entry is kept unless an extra entry has the same key, and the key includes the
    // '='. So "SOFTHSM2_CONF=/new" replaces "SOFTHSM2_CONF=/old" but leaves "SOFTHSM2_CONF_X=..."
    // alone.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto key = entry.substr(0, entry.find('=') + 1);
        const bool overridden =
            std::any_of(extraEnv.begin(), extraEnv.end(),
                        [&](const std::string& x) { return x.compare(0, key.size(), key) == 0; });
        if (!overridden) envStore.push_back(entry);
    }
    // Extra entries go last, after the surviving inherited ones.
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv is copied because posix_spawnp takes non-const char* arrays; envStore and args must
    // outlive the spawn, since the pointer arrays point into them.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin is /dev/null, and stdout and stderr both go to the capture file, so the
    // two streams share one file in write order.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up in PATH and returns its error code instead of setting errno.
    const int err = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        close(fd);
        if (out) *out = std::string("cannot start ") + argv[0] + ": " + std::strerror(err);
        return -1;
    }
    int status = 0;
    // Polls with WNOHANG every 2 ms. Past the deadline the child is killed with SIGKILL, reaped so
    // that no zombie is left, and reported as -1.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool done = false;
    while (!done) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            done = true;
        } else if (r < 0 && errno != EINTR) {
            break;
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            done = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (out) {
        out->clear();
        // The child's writes moved the shared file offset to the end, so reading starts again from
        // offset 0.
        lseek(fd, 0, SEEK_SET);
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    // A child ended by a signal, or killed on timeout, gives -1; otherwise the result is its exit
    // code, 0 to 255.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// ---------------------------------------------------------------------------------------------

const std::vector<RequestType>& SoftHsmRig::Types() {
    // This order is the order of the sections in the shim settings file and of the entries in
    // settings_.
    static const std::vector<RequestType> types = {kTypeTridium, kTypeMonpass, kTypeNewcompass,
                                                   kTypeETpkcs11, kTypeEpass3003auto};
    return types;
}

// Maps each type to the file name its shim copy is given; any other type throws.
std::string SoftHsmRig::ModuleName(RequestType type) {
    switch (type) {
        case kTypeTridium:
            return "ep2003.so";
        case kTypeMonpass:
            return "ep2003_v2.so";
        case kTypeNewcompass:
            return "libcryptoide_pkcs11.so";
        case kTypeETpkcs11:
            return "libeToken.so";
        case kTypeEpass3003auto:
            return "ShuttleCsp11_3003.so";
        default:
            fail("no module for type " + std::to_string(type));
    }
}

std::string SoftHsmRig::LabelPrefix(RequestType type) {
    // Appended, not "T" + ... + "-": g++ 12 at -O3 reports a false -Wrestrict overlap for the
    // insert at the front that the operator+ form compiles to.
    std::string prefix = "T";
    // Type 562 gives "T562-".
    prefix += std::to_string(type);
    prefix += '-';
    return prefix;
}

ShimSettings SoftHsmRig::Defaults(RequestType type) {
    ShimSettings s;
    // Slot numbering starts at 0 for two types and at 1 for the other three.
    s.base = type == kTypeNewcompass || type == kTypeETpkcs11 ? 0 : 1;
    s.prefix = LabelPrefix(type);
    return s;
}

SoftHsmRig::SoftHsmRig() {
    // TMPDIR is used when it is set and non-empty, else /tmp; mkdtemp replaces the XXXXXX in place
    // to make a unique folder.
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavro-softhsm-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) fail("mkdtemp failed");
    dir_ = templ;
    libDir_ = dir_ + "/libs";
    fs::create_directories(dir_ + "/tokens");
    fs::create_directories(dir_ + "/work");
    fs::create_directories(libDir_);
    softhsmConf_ = dir_ + "/softhsm2.conf";
    {
        // The inner scope closes the stream, so the configuration is complete on disk before
        // anything reads it.
        std::ofstream conf(softhsmConf_);
        conf << "directories.tokendir = " << dir_ << "/tokens\n"
             << "objectstore.backend = file\n"
             << "log.level = ERROR\n"
             << "slots.removable = false\n";
    }
    // Each copy must be a file of its own: dlopen gives links to one file one library.
    for (RequestType t : Types()) {
        // The source folder is fixed at build time; every copy starts with Defaults(t), in Types()
        // order.
        fs::copy_file(fs::path(TAVRO_P11SHIM_LIBS_DIR) / ModuleName(t),
                      fs::path(libDir_) / ModuleName(t), fs::copy_options::overwrite_existing);
        settings_.emplace_back(t, Defaults(t));
    }
    shimConf_ = libDir_ + "/p11shim.conf";
    // The settings file exists before the variables are exported, so a module loaded afterwards
    // finds it.
    writeShimConf();
    // The overwrite flag replaces any value inherited from the caller; child processes get the
    // same paths through Environment().
    setenv("SOFTHSM2_CONF", softhsmConf_.c_str(), 1);
    setenv("P11SHIM_CONF", shimConf_.c_str(), 1);
}

SoftHsmRig::~SoftHsmRig() {
    // The rig owns the pool keys and frees them here, so any pointer handed out by Key stops being
    // usable.
    for (auto& k : keys_) EVP_PKEY_free(k.key);
    std::error_code ec;
    // Setting TAVRO_KEEP_RIG to any value leaves the folder in place; removal errors are ignored
    // through ec.
    if (std::getenv("TAVRO_KEEP_RIG") == nullptr) fs::remove_all(dir_, ec);
}

std::vector<std::string> SoftHsmRig::Environment() const {
    return {"SOFTHSM2_CONF=" + softhsmConf_, "P11SHIM_CONF=" + shimConf_};
}

std::string SoftHsmRig::ModulePath(RequestType type) const {
    return libDir_ + "/" + ModuleName(type);
}

// Each section is named after its module file. List fields repeat their key once per entry, and
// optional text fields are left out when they are empty.
void SoftHsmRig::writeShimConf() {
    std::ostringstream conf;
    for (const auto& [type, s] : settings_) {
        conf << "[" << ModuleName(type) << "]\n";
        conf << "base = " << s.base << "\n";
        conf << "prefix = " << s.prefix << "\n";
        if (!s.description.empty()) conf << "description = " << s.description << "\n";
        conf << "unavailable_slot = " << (s.unavailableSlot ? 1 : 0) << "\n";
        for (const auto& [label, flags] : s.tokenFlags)
            conf << "token_flags = " << label << " " << std::hex << flags << std::dec << "\n";
        for (const auto& label : s.failTokenInfo) conf << "fail_token_info = " << label << "\n";
        for (const auto& label : s.maxPinUnavailable)
            conf << "max_pin_unavailable = " << label << "\n";
        conf << "fail_cert_value = " << s.failCertValue << "\n";
        conf << "fail_last_mechanism_info = " << (s.failLastMechanismInfo ? 1 : 0) << "\n";
        conf << "fail_sign = " << (s.failSign ? 1 : 0) << "\n";
        conf << "fail_initialize = " << (s.failInitialize ? 1 : 0) << "\n";
        conf << "hang_login = " << (s.hangLogin ? 1 : 0) << "\n";
        conf << "hang_set_pin = " << (s.hangSetPin ? 1 : 0) << "\n";
        conf << "hang_token_info = " << (s.hangTokenInfo ? 1 : 0) << "\n";
        if (!s.hangMark.empty()) conf << "hang_mark = " << s.hangMark << "\n";
        if (!s.hangStat.empty()) conf << "hang_stat = " << s.hangStat << "\n";
        conf << "\n";
    }
    // Written aside and renamed, so the shim never reads half a file.
    const std::string tmp = shimConf_ + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << conf.str();
        if (!out) fail("cannot write " + tmp);
    }
    fs::rename(tmp, shimConf_);
}

void SoftHsmRig::Configure(RequestType type, const ShimSettings& settings) {
    // A type that is not in settings_ is ignored, but the file is still rewritten.
    std::lock_guard lock(mu_);
    for (auto& [t, s] : settings_) {
        if (t == type) s = settings;
    }
    writeShimConf();
}

// Returns a copy; an unknown type throws.
ShimSettings SoftHsmRig::Settings(RequestType type) const {
    std::lock_guard lock(mu_);
    for (const auto& [t, s] : settings_) {
        if (t == type) return s;
    }
    fail("unknown type");
}

void SoftHsmRig::ResetShim() {
    std::lock_guard lock(mu_);
    for (auto& [t, s] : settings_) s = Defaults(t);
    writeShimConf();
}

EVP_PKEY* SoftHsmRig::Key(int number) {
    {
        // Fast path: a key already in the pool is returned without reading a file or generating
        // anything.
        std::lock_guard lock(mu_);
        for (const auto& k : keys_) {
            if (k.number == number) return k.key;
        }
    }
    // Keys made at build time are read; others are generated, outside the lock so that several
    // come up in parallel.
    EVP_PKEY* key = nullptr;
    const std::string prebuilt =
        std::string(TAVRO_RIG_KEYS_DIR) + "/key" + std::to_string(number) + ".pem";
    if (FILE* f = std::fopen(prebuilt.c_str(), "r")) {
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    // A prebuilt file that is missing or unreadable falls back to a fresh RSA-2048 key.
    if (key == nullptr) key = EVP_RSA_gen(2048);
    if (key == nullptr) fail("RSA key generation failed");
    // Another thread may have stored the same number while this one worked unlocked. The stored
    // key wins and this one is freed, so every caller gets the same pointer for a given number.
    std::lock_guard lock(mu_);
    for (const auto& k : keys_) {
        if (k.number == number) {
            EVP_PKEY_free(key);
            return k.key;
        }
    }
    // Each pool key is also saved as PEM in the work folder; OpensslSign passes that file to
    // openssl.
    const std::string pem = dir_ + "/work/key" + std::to_string(number) + ".pem";
    FILE* f = std::fopen(pem.c_str(), "w");
    if (f == nullptr) {
        EVP_PKEY_free(key);
        fail("cannot write " + pem);
    }
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    keys_.push_back({number, key, pem});
    return key;
}

std::string SoftHsmRig::KeyPemPath(int number) {
    // Key() makes sure the pool entry exists, so the search below finds it unless Key threw.
    Key(number);
    std::lock_guard lock(mu_);
    for (const auto& k : keys_) {
        if (k.number == number) return k.pem;
    }
    fail("no key");
}

MadeCert SoftHsmRig::makeCert(const CertObject& obj) {
    MadeCert made;
    // Signs with pool key obj.key; value is the DER followed by obj.trailing, so a 900-byte
    // certificate with 4 trailing bytes gives a 904-byte CKA_VALUE.
    made.der = makeCertificate(obj, Key(obj.key));
    made.value = made.der;
    made.value.insert(made.value.end(), obj.trailing.begin(), obj.trailing.end());
    made.key = obj.key;
    made.keyPem = KeyPemPath(obj.key);
    return made;
}

Bytes makeCertificate(const CertObject& obj, EVP_PKEY* key) {
    std::unique_ptr<X509, X509Free> x(X509_new());
    // Version value 2 encodes X.509 v3, the version that can carry extensions such as the subject
    // alternative name.
    X509_set_version(x.get(), 2);
    Bytes serial(16);
    if (!obj.serialHex.empty()) {
        // A given serialHex is parsed as hex and used as it stands.
        BIGNUM* bn = nullptr;
        BN_hex2bn(&bn, obj.serialHex.c_str());
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
        BN_free(bn);
    } else {
        RAND_bytes(serial.data(), static_cast<int>(serial.size()));
        // Random 16 bytes with the top bit cleared and bit 0x10 set, so the serial is positive and
        // its first byte is never zero: 0xFF becomes 0x7F and 0x00 becomes 0x10.
        serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7F) | 0x10);
        BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
        BN_free(bn);
    }
    // Valid from one day before now until validDays days after now.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
    X509_time_adj_ex(X509_getm_notAfter(x.get()), obj.validDays, 0, nullptr);
    X509_NAME* name = X509_get_subject_name(x.get());
    for (const auto& [type, value] : obj.subject) {
        if (X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            fail("bad subject attribute " + type);
        }
    }
    if (!obj.binaryAttribute.empty()) {
        ASN1_OBJECT* oid = OBJ_txt2obj(obj.binaryAttribute.c_str(), 1);
        // A BIT STRING: a value a name may hold, and no text.
        const unsigned char bits[] = {0x00, 0xA5};
        const int ok =
            X509_NAME_add_entry_by_OBJ(name, oid, V_ASN1_BIT_STRING, bits, sizeof bits, -1, 0);
        ASN1_OBJECT_free(oid);
        if (ok != 1) fail("cannot add the attribute " + obj.binaryAttribute);
    }
    // The issuer equals the subject and the key signs its own certificate, which makes the
    // certificate self-signed.
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), key);
    if (!obj.sanEmail.empty()) {
        const std::string v = "email:" + obj.sanEmail;
        X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, v.c_str());
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // SHA-256 with the given key; a signing failure throws before any DER is produced.
    if (X509_sign(x.get(), key, EVP_sha256()) <= 0) fail("certificate signing failed");
    unsigned char* der = nullptr;
    // i2d_X509 allocates the DER buffer, which is copied into Bytes and then freed.
    const int len = i2d_X509(x.get(), &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// Writes the first n certificates of a token. Each becomes DER files in the work folder and then
// pkcs11-tool objects, each run logged in with the user PIN.
void SoftHsmRig::writeObjects(const MadeToken& token, std::size_t n) {
    const auto env = Environment();
    // File names use the label in hex, so any label text gives a usable name: label "T562-a" gives
    // the prefix 543536322D61.
    const std::string base =
        dir_ + "/work/" +
        hexOf(std::span(reinterpret_cast<const std::uint8_t*>(token.recipe.label.data()),
                        token.recipe.label.size()));
    const std::vector<std::string> tool = {"pkcs11-tool",   "--module",         kSoftHsmModule,
                                           "--token-label", token.recipe.label, "--login",
                                           "--pin",         token.recipe.pin};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = tool;
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const CertObject& obj = token.recipe.certs[i];
        const MadeCert& made = token.certs[i];
        // Labels set the order in which the shim returns the certificates.
        char label[32];
        // Two digits keep label order the same as index order below 100: i = 3 gives "cert03" and
        // the key label "keycert03".
        std::snprintf(label, sizeof label, "cert%02zu", i);
        const std::string stem = base + "-" + std::to_string(i);
        writeFile(stem + "-cert.der", made.der);
        writeFile(stem + "-value.der", made.value);
        if (obj.writeKey) {
            EVP_PKEY* key = Key(obj.key);
            unsigned char* p = nullptr;
            int len = i2d_PrivateKey(key, &p);
            writeFile(stem + "-key.der",
                      std::span<const std::uint8_t>(p, static_cast<std::size_t>(len)));
            OPENSSL_free(p);
            p = nullptr;
            len = i2d_PUBKEY(key, &p);
            writeFile(stem + "-pub.der",
                      std::span<const std::uint8_t>(p, static_cast<std::size_t>(len)));
            OPENSSL_free(p);
            // keyId falls back to certId, so by default the key objects and the certificate carry
            // the same CKA_ID.
            const std::string keyId = obj.keyId.value_or(obj.certId);
            std::vector<std::string> keyArgs = {
                "--write-object", stem + "-key.der",         "--type", "privkey", "--id", keyId,
                "--label",        std::string("key") + label};
            // --attr-from copies attributes such as the subject from the certificate onto the
            // private key object.
            if (obj.keySubject) {
                keyArgs.push_back("--attr-from");
                keyArgs.push_back(stem + "-cert.der");
            }
            mustRun(with(keyArgs), env);
            if (obj.writePublicKey) {
                mustRun(with({"--write-object", stem + "-pub.der", "--type", "pubkey", "--id",
                              keyId, "--label", std::string("key") + label}),
                        env);
            }
        }
        // The certificate object stores made.value, so the trailing bytes end up in CKA_VALUE; it
        // is written after its key objects.
        mustRun(with({"--write-object", stem + "-value.der", "--type", "cert", "--id", obj.certId,
                      "--label", label}),
                env);
    }
}

void SoftHsmRig::AddTokens(const std::vector<TokenRecipe>& recipes) {
    // Keys first, in parallel: RSA generation is the slow part.
    std::vector<int> numbers;
    // Distinct key numbers from all recipes, in first-seen order, so each key is generated only
    // once.
    for (const auto& recipe : recipes) {
        for (const auto& c : recipe.certs) {
            if (std::find(numbers.begin(), numbers.end(), c.key) == numbers.end())
                numbers.push_back(c.key);
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto trace = [&](const char* what) {
        // Timing lines go to stderr only when TAVRO_RIG_TRACE is set.
        if (std::getenv("TAVRO_RIG_TRACE") == nullptr) return;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        std::fprintf(stderr, "softhsm rig: %s after %lld ms\n", what,
                     static_cast<long long>(ms.count()));
    };
    {
        std::vector<std::future<void>> gen;
        // One async task per number; get() waits for each task and rethrows any exception thrown
        // by Key.
        for (int n : numbers) gen.push_back(std::async(std::launch::async, [this, n] { Key(n); }));
        for (auto& g : gen) g.get();
    }
    trace("keys");
    const auto env = Environment();
    std::vector<MadeToken*> made;
    for (const auto& recipe : recipes) {
        // One at a time: each takes the spare token, and the next spare appears after it.
        mustRun({"softhsm2-util", "--init-token", "--free", "--label", recipe.label, "--pin",
                 recipe.pin, "--so-pin", recipe.soPin},
                env);
        // Each MadeToken is held through unique_ptr so it keeps its address as tokens_ grows; this
        // keeps the raw pointers in made and the references returned by Token valid.
        auto token = std::make_unique<MadeToken>();
        token->recipe = recipe;
        // The pool keys already exist at this point, so makeCert only builds and signs
        // certificates.
        for (const auto& c : recipe.certs) token->certs.push_back(makeCert(c));
        made.push_back(token.get());
        // Only the push is locked, because Token may read tokens_ from another thread.
        std::lock_guard lock(mu_);
        tokens_.push_back(std::move(token));
    }
    trace("tokens");
    // One process at a time: SoftHSM reads every token of the store when a process starts, and
    // one started while another writes to the store was seen to abort on a slot number taken
    // twice (SlotManager::insertToken).
    for (MadeToken* t : made) writeObjects(*t, t->certs.size());
    trace("objects");
}

const MadeToken& SoftHsmRig::AddToken(const TokenRecipe& recipe) {
    AddTokens({recipe});
    // Returns the first provisioned token with this label, which is this one unless an earlier
    // token used the same label.
    return Token(recipe.label);
}

const MadeToken& SoftHsmRig::Token(const std::string& label) const {
    std::lock_guard lock(mu_);
    for (const auto& t : tokens_) {
        if (t->recipe.label == label) return *t;
    }
    fail("no token labelled " + label);
}

Bytes SoftHsmRig::OpensslSign(const MadeCert& cert, std::span<const std::uint8_t> data) {
    std::string stem;
    {
        std::lock_guard lock(mu_);
        // Incrementing fileCounter_ under mu_ gives each call its own files: sign0.in, sign1.in
        // and so on.
        stem = dir_ + "/work/sign" + std::to_string(fileCounter_++);
    }
    writeFile(stem + ".in", data);
    // An empty extra environment leaves openssl with this process's environment; the .sig file
    // holds the raw signature bytes.
    mustRun(
        {"openssl", "dgst", "-sha256", "-sign", cert.keyPem, "-out", stem + ".sig", stem + ".in"},
        {});
    return readFile(stem + ".sig");
}

bool SoftHsmRig::Verify(std::span<const std::uint8_t> certDer, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> signature) {
    // Independent of any rig state: returns false when the DER certificate does not parse or the
    // SHA-256 signature does not verify.
    const unsigned char* p = certDer.data();
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    if (!x) return false;
    // get0: the key still belongs to the certificate and is freed along with it.
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

SoftHsmRig& sharedRig() {
    // Function-local static: built on the first call, only once even with concurrent callers, and
    // destroyed at process exit.
    static SoftHsmRig rig;
    return rig;
}

}  // namespace tavro::rig
