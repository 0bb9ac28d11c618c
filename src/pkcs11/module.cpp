#include "pkcs11/module.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace tavro::pkcs11 {

void Module::Closer::operator()(void* handle) const noexcept {
    if (handle != nullptr) dlclose(handle);
}

std::expected<Module, std::string> Module::Load(const std::string& path) {
    if (path.empty()) return std::unexpected(std::string("no module path set"));
    dlerror();
    std::unique_ptr<void, Closer> handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        const char* why = dlerror();
        return std::unexpected(
            fmt::format("dlopen({}) failed: {}", path, why != nullptr ? why : "unknown error"));
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle.get(), "C_GetFunctionList"));
    if (getList == nullptr)
        return std::unexpected(fmt::format("{} has no C_GetFunctionList", path));
    CK_FUNCTION_LIST* functions = nullptr;
    const CK_RV rv = getList(&functions);
    if (rv != CKR_OK)
        return std::unexpected(fmt::format("C_GetFunctionList returned {}", rvText(rv)));
    if (functions == nullptr)
        return std::unexpected(std::string("C_GetFunctionList gave no function list"));
    return Module(std::move(handle), functions, path);
}

}  // namespace tavro::pkcs11
