/*
 * Searches bytes for the first PEM block whose BEGIN and END lines match and whose body is valid
 * padded base64, and returns its type and decoded content. The search moves a view, rest, forward:
 * it finds a BEGIN marker, reads the type line, skips header lines, then finds and checks the END
 * line and decodes the body with Base64DecodeStd. A failed check goes back to searching from
 * wherever rest stands, so a broken candidate is passed over. getLine splits off one line at a
 * time and accepts LF or CR LF endings.
 */
#include "util/pem.hpp"

#include <string_view>

#include "util/base64.hpp"

namespace tavro::util {
namespace {

// The markers carry a leading LF so that they match only at a line start; at the very start of the
// data they are matched without it.
constexpr std::string_view kStart = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trimRightBlanks(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The line at the start of data (without its LF or CR LF, trailing blanks removed) and the
// data after it.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
    std::size_t i = data.find('\n');
    std::size_t j = 0;
    if (i == std::string_view::npos) {
        i = data.size();
        j = i;
    } else {
        j = i + 1;
        // For CR LF the CR is cut from the line, but both characters are consumed. With no LF the
        // whole data is the line and nothing follows it.
        if (i > 0 && data[i - 1] == '\r') --i;
    }
    return {trimRightBlanks(data.substr(0, i)), data.substr(j)};
}

std::string removeSpacesAndTabs(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (c != ' ' && c != '\t') out += c;
    }
    return out;
}

}  // namespace

std::optional<PemBlock> FindPemBlock(std::span<const std::uint8_t> bytes) {
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string_view rest = data;
    for (;;) {
        if (rest.starts_with(kStart.substr(1))) {
            rest.remove_prefix(kStart.size() - 1);
        } else if (const std::size_t at = rest.find(kStart); at != std::string_view::npos) {
            rest.remove_prefix(at + kStart.size());
        } else {
            return std::nullopt;
        }

        auto [typeLine, afterType] = getLine(rest);
        rest = afterType;
        // A BEGIN line that doesn't end in dashes is skipped; rest already stands past it.
        if (!typeLine.ends_with(kDashes)) continue;
        typeLine.remove_suffix(kDashes.size());

        bool sawHeaders = false;
        for (;;) {
            // If the data ends among the header lines, no block can follow, so the search ends.
            if (rest.empty()) return std::nullopt;
            const auto [line, next] = getLine(rest);
            // The first line without ':' ends the headers and stays in rest as the start of the
            // body.
            if (line.find(':') == std::string_view::npos) break;
            sawHeaders = true;
            rest = next;
        }

        std::size_t endIndex = 0;
        std::size_t endTrailerIndex = 0;
        // An END line right after the BEGIN line, with no headers, has no LF before it, so it is
        // matched without one and the body is empty.
        if (!sawHeaders && rest.starts_with(kEnd.substr(1))) {
            endIndex = 0;
            endTrailerIndex = kEnd.size() - 1;
        } else {
            endIndex = rest.find(kEnd);
            if (endIndex == std::string_view::npos) continue;
            endTrailerIndex = endIndex + kEnd.size();
        }

        std::string_view trailer = rest.substr(endTrailerIndex);
        // The END line must be exactly the type plus dashes, such as "CERTIFICATE-----". Anything
        // after it on that line may only be blanks or tabs, which getLine trims away.
        const std::size_t trailerLen = typeLine.size() + kDashes.size();
        if (trailer.size() < trailerLen) continue;
        const std::string_view restOfEndLine = trailer.substr(trailerLen);
        trailer = trailer.substr(0, trailerLen);
        if (!trailer.starts_with(typeLine) || !trailer.ends_with(kDashes)) continue;
        if (!getLine(restOfEndLine).first.empty()) continue;

        // Only spaces and tabs are removed here; line breaks are left for the decoder, which skips
        // them.
        auto body = Base64DecodeStd(removeSpacesAndTabs(rest.substr(0, endIndex)));
        if (!body) continue;
        return PemBlock{std::string(typeLine), std::move(*body)};
    }
}

std::vector<std::uint8_t> PemContentOr(std::span<const std::uint8_t> data) {
    // Without a block the caller gets a copy of the data.
    if (auto block = FindPemBlock(data)) return std::move(block->content);
    return {data.begin(), data.end()};
}

}  // namespace tavro::util
