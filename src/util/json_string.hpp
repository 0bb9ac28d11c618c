#pragma once
// The one JSON string writer of the agent, for the wire and for the log.

#include <string>
#include <string_view>

namespace tavro::util {

enum class JsonEscaping {
    // Quote, backslash and control characters (\n \r \t by name, the others as \u00XX).
    Minimal,
    // Also < > & and U+2028, U+2029 as \u escapes, so that the text is safe inside a page's
    // markup or script: the form of every JSON the agent sends.
    HtmlSafe,
};

// Appends text as a JSON string with its quotes. Every byte that is not part of valid UTF-8
// becomes \ufffd; every other character is written as it is.
void AppendJsonString(std::string& out, std::string_view text, JsonEscaping escaping);

}  // namespace tavro::util
