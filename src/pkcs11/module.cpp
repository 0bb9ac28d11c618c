/*
 * Loads a PKCS#11 module by path, asks its C_GetFunctionList for the function table, and wraps
 * each needed entry in a DriverEntry under its PKCS#11 name. The dlopen handle lives in a
 * unique_ptr whose Closer unloads the module. Load returns either a Module owning both handle and
 * table, or the text of the first step that failed.
 */
#include "pkcs11/module.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace tavro::pkcs11 {

// Binds each entry from the module's own list under its PKCS#11 name; only the functions listed
// here can be reached through a Module.
Functions::Functions(const CK_FUNCTION_LIST& list)
    : C_Initialize("C_Initialize", list.C_Initialize),
      C_GetInfo("C_GetInfo", list.C_GetInfo),
      C_GetSlotList("C_GetSlotList", list.C_GetSlotList),
      C_GetSlotInfo("C_GetSlotInfo", list.C_GetSlotInfo),
      C_GetTokenInfo("C_GetTokenInfo", list.C_GetTokenInfo),
      C_GetMechanismList("C_GetMechanismList", list.C_GetMechanismList),
      C_GetMechanismInfo("C_GetMechanismInfo", list.C_GetMechanismInfo),
      C_OpenSession("C_OpenSession", list.C_OpenSession),
      C_CloseSession("C_CloseSession", list.C_CloseSession),
      C_Login("C_Login", list.C_Login),
      C_Logout("C_Logout", list.C_Logout),
      C_InitPIN("C_InitPIN", list.C_InitPIN),
      C_SetPIN("C_SetPIN", list.C_SetPIN),
      C_GetAttributeValue("C_GetAttributeValue", list.C_GetAttributeValue),
      C_FindObjectsInit("C_FindObjectsInit", list.C_FindObjectsInit),
      C_FindObjects("C_FindObjects", list.C_FindObjects),
      C_FindObjectsFinal("C_FindObjectsFinal", list.C_FindObjectsFinal),
      C_SignInit("C_SignInit", list.C_SignInit),
      C_Sign("C_Sign", list.C_Sign) {}

void Module::Closer::operator()(void* handle) const noexcept {
    // Unloading runs the module's destructors.
    if (handle != nullptr) util::InDriver("dlclose", [handle] { return dlclose(handle); });
}

std::expected<Module, std::string> Module::Load(const std::string& path) {
    // An empty path fails at once with its own message, without calling dlopen.
    if (path.empty()) return std::unexpected(std::string("no module path set"));
    // Loading runs the module's constructors.
    std::unique_ptr<void, Closer> handle(util::InDriver("dlopen", [&path] {
        dlerror();
        return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }));
    if (!handle) {
        const char* why = dlerror();
        return std::unexpected(
            fmt::format("dlopen({}) failed: {}", path, why != nullptr ? why : "unknown error"));
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle.get(), "C_GetFunctionList"));
    if (getList == nullptr)
        return std::unexpected(fmt::format("{} has no C_GetFunctionList", path));
    CK_FUNCTION_LIST* functions = nullptr;
    // C_GetFunctionList is itself wrapped as a driver call. It fills functions with a pointer into
    // the module, which is why Module keeps the handle alive for as long as the table it copies
    // from that list.
    const CK_RV rv =
        util::DriverEntry<CK_C_GetFunctionList>("C_GetFunctionList", getList)(&functions);
    if (rv != CKR_OK)
        return std::unexpected(fmt::format("C_GetFunctionList returned {}", rvText(rv)));
    if (functions == nullptr)
        return std::unexpected(std::string("C_GetFunctionList gave no function list"));
    return Module(std::move(handle), *functions, path);
}

}  // namespace tavro::pkcs11
