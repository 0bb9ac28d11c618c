#pragma once
// The pcsc-lite client library, loaded with dlopen when first needed so that the agent starts on
// machines without it. Function types come from winscard.h; nothing is declared by hand.

#include <winscard.h>

#include <expected>
#include <memory>
#include <string>

#include "util/driver_calls.hpp"

namespace tavro::pcsc {

// The entry points we call, bound to one loaded library. Each call through them is a driver call
// in flight while it runs (util/driver_calls.hpp).
struct WinscardApi {
    util::DriverEntry<decltype(&::SCardEstablishContext)> EstablishContext;
    util::DriverEntry<decltype(&::SCardReleaseContext)> ReleaseContext;
    util::DriverEntry<decltype(&::SCardIsValidContext)> IsValidContext;
    util::DriverEntry<decltype(&::SCardListReaders)> ListReaders;
    util::DriverEntry<decltype(&::SCardGetStatusChange)> GetStatusChange;
    util::DriverEntry<decltype(&::SCardConnect)> Connect;
    util::DriverEntry<decltype(&::SCardDisconnect)> Disconnect;
    util::DriverEntry<decltype(&::SCardStatus)> Status;
    util::DriverEntry<decltype(&::SCardTransmit)> Transmit;
    util::DriverEntry<decltype(&::SCardGetAttrib)> GetAttrib;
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
