#pragma once
// Double-quoted rendering of user text for messages, so that blanks, control characters and
// broken UTF-8 in a value stay visible on a terminal line.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::config {

// "text" with \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes that are not
// valid UTF-8; valid multi-byte characters are kept. With maxBytes, longer input is cut there and
// "..." is appended after the closing quote.
std::string Quote(std::string_view text, std::size_t maxBytes = std::string_view::npos);

}  // namespace tavro::config
