#pragma once
// The update check: a small JSON release record fetched over HTTPS from the configured feed,
// compared with the running version; a newer release is published in PkService::update.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/json_codec.hpp"
#include "net/https_client.hpp"
#include "util/version.hpp"

namespace tavro {

// The running version, set by the build.
using util::Version;

// Pause between two checks, counted from the end of a check.
inline constexpr std::chrono::hours kUpdateCheckInterval{12};
// At most this many bytes of the feed's body are decoded.
inline constexpr std::size_t kReleaseBodyLimit = 65536;

// The release record of the feed; other keys are ignored.
struct ReleaseInfo {
    std::string Version;
    std::string Notes;
    std::string URL;
    std::map<std::string, std::string> Downloads;

    // The "linux" entry of Downloads when it is not empty, else URL.
    std::string DownloadURL() const;
};

// GET of the feed bounded by `timeout`: status 200 only, at most the first 65,536 bytes decoded,
// a version required and an HTTPS download link. Errors: the client's or the JSON reader's text,
// "update check: HTTP <code>", "update check: no version in response" and
// "update check: download link must be https: \"<link>\"".
std::expected<ReleaseInfo, std::string> fetchRelease(
    const net::HttpsClient& client, std::string_view url,
    std::chrono::milliseconds timeout = net::kUpdateCheckTimeout);

// Whether the link parses as a URL with the scheme https (any letter case) and a host.
bool isHTTPS(std::string_view link);

// The numbers of a version text: blanks trimmed, one leading "v" dropped, parts split at "."
// each a decimal integer of 0 or more (an optional sign, within 64 bits). None when invalid.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text);

// Whether `latest` is a newer version than `current`; false when either is invalid. Missing
// positions count as 0.
bool newerVersion(std::string_view current, std::string_view latest);

}  // namespace tavro

template <>
struct tavro::json::Record<tavro::ReleaseInfo> {
    static constexpr std::string_view name = "ReleaseInfo";
    static constexpr auto fields = std::tuple{
        json::field("version", &ReleaseInfo::Version), json::field("notes", &ReleaseInfo::Notes),
        json::field("url", &ReleaseInfo::URL), json::field("downloads", &ReleaseInfo::Downloads)};
};
