#pragma once
// The pcsc-lite client library, loaded with dlopen when first needed so that the agent starts on
// machines without it. Function types come from winscard.h; nothing is declared by hand.

#include <winscard.h>

#include <expected>
#include <memory>
#include <string>

namespace tavro::pcsc {

// The entry points we call, bound to one loaded library.
struct WinscardApi {
    decltype(&::SCardEstablishContext) EstablishContext = nullptr;
    decltype(&::SCardReleaseContext) ReleaseContext = nullptr;
    decltype(&::SCardIsValidContext) IsValidContext = nullptr;
    decltype(&::SCardListReaders) ListReaders = nullptr;
    decltype(&::SCardGetStatusChange) GetStatusChange = nullptr;
    decltype(&::SCardConnect) Connect = nullptr;
    decltype(&::SCardDisconnect) Disconnect = nullptr;
    decltype(&::SCardStatus) Status = nullptr;
    decltype(&::SCardTransmit) Transmit = nullptr;
    decltype(&::SCardGetAttrib) GetAttrib = nullptr;
};

// Owns the dlopen handle; the table stays valid while the object lives.
class WinscardLib {
  public:
    // Opens the library by file name or path and binds every entry point. The error names the
    // library and the loader's message.
    static std::expected<std::shared_ptr<const WinscardLib>, std::string> Load(
        const std::string& file);

    WinscardLib(const WinscardLib&) = delete;
    WinscardLib& operator=(const WinscardLib&) = delete;
    ~WinscardLib();

    const WinscardApi& api() const { return api_; }
    const std::string& file() const { return file_; }

  private:
    WinscardLib(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}
    void* handle_;
    std::string file_;
    WinscardApi api_;
};

inline constexpr const char* kPcscLiteSoname = "libpcsclite.so.1";

// The system's libpcsclite.so.1, loaded on the first call and kept for the whole process; the
// outcome of that first attempt is returned to every later caller.
const std::expected<std::shared_ptr<const WinscardLib>, std::string>& SystemWinscard();

}  // namespace tavro::pcsc
