/*
 * Loads the pcsc-lite client library with dlopen and resolves each SCard entry point into the
 * WinscardApi table of the returned WinscardLib, whose destructor unloads the library. Load
 * collects every missing symbol before failing, so one error names them all. SystemWinscard runs
 * Load once, in a function-local static, and hands that same outcome to every caller.
 */
#include "pcsc/winscard_lib.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tavro::pcsc {
namespace {

// Resolves one symbol. On failure it appends the name to missing, comma-separated, and leaves slot
// untouched, so Load can try every name before deciding.
template <class Entry>
bool bind(void* handle, const char* name, Entry& slot, std::string& missing) {
    void* sym = ::dlsym(handle, name);
    if (sym == nullptr) {
        if (!missing.empty()) missing += ", ";
        missing += name;
        return false;
    }
    slot = Entry(name, reinterpret_cast<typename Entry::Function>(sym));
    return true;
}

}  // namespace

std::expected<std::shared_ptr<const WinscardLib>, std::string> WinscardLib::Load(
    const std::string& file) {
    // Runs as a driver call. Any stale dlerror is cleared first, so the message read after a
    // failure belongs to this dlopen. RTLD_NOW makes unresolved symbols fail here rather than at
    // their first call.
    void* handle = util::InDriver("dlopen", [&file] {
        ::dlerror();
        return ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    });
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected(
            fmt::format("cannot load the PC/SC library {}: {}", file, why ? why : "unknown error"));
    }
    // The owner is built before binding, so the early return on missing symbols releases the
    // handle through the destructor.
    std::shared_ptr<WinscardLib> lib(new WinscardLib(handle, file));
    std::string missing;
    WinscardApi& a = lib->api_;
    bind(handle, "SCardEstablishContext", a.EstablishContext, missing);
    bind(handle, "SCardReleaseContext", a.ReleaseContext, missing);
    bind(handle, "SCardIsValidContext", a.IsValidContext, missing);
    bind(handle, "SCardListReaders", a.ListReaders, missing);
    bind(handle, "SCardGetStatusChange", a.GetStatusChange, missing);
    bind(handle, "SCardConnect", a.Connect, missing);
    bind(handle, "SCardDisconnect", a.Disconnect, missing);
    bind(handle, "SCardStatus", a.Status, missing);
    bind(handle, "SCardTransmit", a.Transmit, missing);
    bind(handle, "SCardGetAttrib", a.GetAttrib, missing);
    if (!missing.empty()) {
        return std::unexpected(fmt::format("the PC/SC library {} lacks {}", file, missing));
    }
    return lib;
}

WinscardLib::~WinscardLib() {
    if (handle_ != nullptr) util::InDriver("dlclose", [this] { return ::dlclose(handle_); });
}

const std::expected<std::shared_ptr<const WinscardLib>, std::string>& SystemWinscard() {
    static const std::expected<std::shared_ptr<const WinscardLib>, std::string> lib =
        WinscardLib::Load(kPcscLiteSoname);
    return lib;
}

}  // namespace tavro::pcsc
