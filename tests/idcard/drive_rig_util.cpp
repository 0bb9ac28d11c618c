/*
 * Decodes standard base64 for test checks, turning a decoder error into a thrown exception.
 */
#include "idcard/drive_rig_util.hpp"

#include <stdexcept>

#include "util/base64.hpp"

namespace tavro::idcard::testing {

Bytes Unbase64(std::string_view text) {
    auto b = util::Base64DecodeStd(text);
    if (!b) throw std::runtime_error(b.error());
    return *b;
}

}  // namespace tavro::idcard::testing
