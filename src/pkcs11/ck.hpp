#pragma once
// The PKCS#11 header (p11-kit's, in its standard-compatible form) and the names of its values
// that our diagnostics print.

#include <p11-kit/pkcs11.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavro::pkcs11 {

// "CKR_PIN_INCORRECT" and the like; "CKR_VENDOR_DEFINED+0x.." or "CKR_0x.." for unknown values.
std::string rvName(CK_RV rv);

// "CKR_PIN_INCORRECT (0x000000A0)".
std::string rvText(CK_RV rv);

// Names of the set token flags in bit order, CKF_RNG to CKF_SO_PIN_TO_BE_CHANGED; bits outside
// that set have no name and are left out.
std::vector<std::string> tokenFlagNames(CK_FLAGS flags);

}  // namespace tavro::pkcs11
