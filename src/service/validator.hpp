#pragma once
// The field rules of a local API request.

#include <expected>
#include <string>

#include "model/records.hpp"

namespace tavro {

class RequestValidator {
  public:
    // token not empty, type not 0, puk_code not empty for step 4, new_pin not empty for steps 3
    // and 4. The error names the first field that breaks its rule.
    std::expected<void, std::string> Struct(const SignatureRequest& req) const;
};

}  // namespace tavro
