#pragma once
// The tokens the driver tests run against, provisioned once per test program, and small helpers.
//
// Every type shows two tokens: "T<type>-a" (slot position 0) and "T<type>-b" (position 1, used by
// the PIN tests), each with one certificate and its own key. Scenario tokens are shown by one
// type when a test sets that type's label prefix to theirs (ShimScope).

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "rigs/softhsm/softhsm_rig.hpp"
#include "token/usb_token_drive.hpp"

namespace tavro::tokentest {

inline constexpr const char* kPin = "1234";
inline constexpr const char* kPuk = "12345678";

// Key pool numbers of the per-type tokens.
inline int keyA(std::size_t typeIndex) {
    return static_cast<int>(typeIndex);
}
inline int keyB(std::size_t typeIndex) {
    return static_cast<int>(5 + typeIndex);
}

inline std::string labelA(RequestType t) {
    return rig::SoftHsmRig::LabelPrefix(t) + "a";
}
inline std::string labelB(RequestType t) {
    return rig::SoftHsmRig::LabelPrefix(t) + "b";
}

inline rig::CertObject userCert(int key, RequestType t, std::string_view which) {
    rig::CertObject c = rig::Cert(key);
    c.subject = {{"CN", "User " + std::to_string(t) + std::string(which)},
                 {"O", "Org"},
                 {"UID", "UID" + std::to_string(t)}};
    c.sanEmail = "user" + std::to_string(t) + "@example.mn";
    c.writePublicKey = which == "a";  // as a token from a vendor has it; the other goes without
    return c;
}

// The tokens of the types given (all five by default) plus the scenario tokens.
inline void provision(std::vector<rig::TokenRecipe> scenarios = {},
                      const std::vector<RequestType>& only = rig::SoftHsmRig::Types()) {
    std::vector<rig::TokenRecipe> recipes;
    const auto& types = rig::SoftHsmRig::Types();
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (std::find(only.begin(), only.end(), types[i]) == only.end()) continue;
        recipes.push_back(rig::Token(labelA(types[i]), {userCert(keyA(i), types[i], "a")}));
        recipes.push_back(rig::Token(labelB(types[i]), {userCert(keyB(i), types[i], "b")}));
    }
    recipes.insert(recipes.end(), scenarios.begin(), scenarios.end());
    rig::sharedRig().AddTokens(recipes);
}

// Changes one type's shim settings for a scope; the defaults come back at its end.
class ShimScope {
  public:
    explicit ShimScope(RequestType t) : t_(t), settings(rig::SoftHsmRig::Defaults(t)) {}
    ShimScope(const ShimScope&) = delete;
    ShimScope& operator=(const ShimScope&) = delete;
    ~ShimScope() { rig::sharedRig().Configure(t_, rig::SoftHsmRig::Defaults(t_)); }
    void apply() { rig::sharedRig().Configure(t_, settings); }
    // Shows only the tokens whose label starts with prefix.
    void show(const std::string& prefix) {
        settings.prefix = prefix;
        apply();
    }

  private:
    RequestType t_;

  public:
    rig::ShimSettings settings;
};

// The process's driver of a type, bound to the rig's copy of its module and listed once, as the
// device poll does before anything else reaches a driver.
inline UsbTokenDrive& driver(RequestType t) {
    static std::vector<std::pair<RequestType, UsbTokenDrive>> drivers = [] {
        std::vector<std::pair<RequestType, UsbTokenDrive>> d;
        for (RequestType type : rig::SoftHsmRig::Types()) {
            d.emplace_back(type, NewUsbTokenDrive(rig::sharedRig().ModulePath(type), type));
            d.back().second.GetListG();
        }
        return d;
    }();
    for (auto& [type, drv] : drivers) {
        if (type == t) return drv;
    }
    throw std::runtime_error("no driver for the type");
}

inline SignatureRequest request(std::int64_t slot, std::int64_t index = 0, std::string data = "",
                                std::string pin = kPin) {
    SignatureRequest r;
    r.Slot = slot;
    r.Index = index;
    r.Data = std::move(data);
    r.Pin = std::move(pin);
    return r;
}

inline std::string b64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline std::vector<std::uint8_t> unb64(std::string_view text) {
    std::vector<std::uint8_t> out(3 * text.size() / 4 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t len = static_cast<std::size_t>(n);
    if (text.ends_with("==")) {
        len -= 2;
    } else if (text.ends_with("=")) {
        len -= 1;
    }
    out.resize(len);
    return out;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace tavro::tokentest
