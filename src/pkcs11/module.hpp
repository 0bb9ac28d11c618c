#pragma once
// A PKCS#11 module loaded by path: the dlopen handle and the module's entry points, closed when
// the last owner goes. Loading neither initialises nor finalises the module. Every call into the
// module, its loading and unloading included, is a driver call in flight while it runs
// (util/driver_calls.hpp): the module's raw function list is not reachable from outside.

#include <expected>
#include <memory>
#include <string>

#include "pkcs11/ck.hpp"
#include "util/driver_calls.hpp"

namespace tavro::pkcs11 {

// The module's entry points that this layer calls.
struct Functions {
    explicit Functions(const CK_FUNCTION_LIST& list);

    util::DriverEntry<CK_C_Initialize> C_Initialize;
    util::DriverEntry<CK_C_GetInfo> C_GetInfo;
    util::DriverEntry<CK_C_GetSlotList> C_GetSlotList;
    util::DriverEntry<CK_C_GetSlotInfo> C_GetSlotInfo;
    util::DriverEntry<CK_C_GetTokenInfo> C_GetTokenInfo;
    util::DriverEntry<CK_C_GetMechanismList> C_GetMechanismList;
    util::DriverEntry<CK_C_GetMechanismInfo> C_GetMechanismInfo;
    util::DriverEntry<CK_C_OpenSession> C_OpenSession;
    util::DriverEntry<CK_C_CloseSession> C_CloseSession;
    util::DriverEntry<CK_C_Login> C_Login;
    util::DriverEntry<CK_C_Logout> C_Logout;
    util::DriverEntry<CK_C_InitPIN> C_InitPIN;
    util::DriverEntry<CK_C_SetPIN> C_SetPIN;
    util::DriverEntry<CK_C_GetAttributeValue> C_GetAttributeValue;
    util::DriverEntry<CK_C_FindObjectsInit> C_FindObjectsInit;
    util::DriverEntry<CK_C_FindObjects> C_FindObjects;
    util::DriverEntry<CK_C_FindObjectsFinal> C_FindObjectsFinal;
    util::DriverEntry<CK_C_SignInit> C_SignInit;
    util::DriverEntry<CK_C_Sign> C_Sign;
};

class Module {
  public:
    // dlopen of the path and C_GetFunctionList; the error names what failed.
    static std::expected<Module, std::string> Load(const std::string& path);

    const Functions& fn() const { return functions_; }
    const std::string& path() const { return path_; }

  private:
    struct Closer {
        void operator()(void* handle) const noexcept;
    };
    Module(std::unique_ptr<void, Closer> handle, const CK_FUNCTION_LIST& list, std::string path)
        : handle_(std::move(handle)), functions_(list), path_(std::move(path)) {}

    std::unique_ptr<void, Closer> handle_;
    Functions functions_;  // bound to the module's own list, valid while it is loaded
    std::string path_;
};

}  // namespace tavro::pkcs11
