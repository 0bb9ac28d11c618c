#pragma once
// Finding a PEM block inside bytes that were decoded from base64.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro::util {

struct PemBlock {
    std::string type;                   // the word(s) between "-----BEGIN " and "-----"
    std::vector<std::uint8_t> content;  // the decoded body
};

// The first well-formed PEM block in the data, whatever its type, or none. A block starts at
// "-----BEGIN " at the very start or after a line feed, its type line ends with "-----",
// "Key: value" header lines are skipped, the body (blanks and tabs removed) must be valid
// padded base64, and the block ends with "-----END <type>-----" followed only by blanks or tabs
// up to the line end. A malformed candidate is passed over and the search goes on after it.
std::optional<PemBlock> FindPemBlock(std::span<const std::uint8_t> data);

// The content of the first PEM block when the data holds one, else the data unchanged.
std::vector<std::uint8_t> PemContentOr(std::span<const std::uint8_t> data);

}  // namespace tavro::util
