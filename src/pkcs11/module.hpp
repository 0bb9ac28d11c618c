#pragma once
// A PKCS#11 module loaded by path: the dlopen handle and the module's function list, closed
// when the last owner goes. Loading neither initialises nor finalises the module.

#include <expected>
#include <memory>
#include <string>

#include "pkcs11/ck.hpp"

namespace tavro::pkcs11 {

class Module {
  public:
    // dlopen of the path and C_GetFunctionList; the error names what failed.
    static std::expected<Module, std::string> Load(const std::string& path);

    CK_FUNCTION_LIST& fn() const { return *functions_; }
    const std::string& path() const { return path_; }

  private:
    struct Closer {
        void operator()(void* handle) const noexcept;
    };
    Module(std::unique_ptr<void, Closer> handle, CK_FUNCTION_LIST* functions, std::string path)
        : handle_(std::move(handle)), functions_(functions), path_(std::move(path)) {}

    std::unique_ptr<void, Closer> handle_;
    CK_FUNCTION_LIST* functions_ = nullptr;  // owned by the module, valid while it is loaded
    std::string path_;
};

}  // namespace tavro::pkcs11
