/*
 * Checks a release endpoint now and then for a newer version. fetchRelease fetches and decodes one
 * JSON release record, rejecting replies that are not 200, have no version or have a non-https
 * download link. newerVersion compares dotted numeric versions. CheckUpdates runs passes until
 * stop: it publishes a newer release in update_ for redraw and notifies once per version. When the
 * latest is not newer, it clears update_.
 */
#include "service/update_check.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "log/log.hpp"
#include "net/url_parts.hpp"
#include "service/device_poll.hpp"
#include "service/pk_service.hpp"
#include "util/text.hpp"

namespace tavro {

namespace {

// A decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> readInteger(std::string_view s) {
    // The sign is taken off before parsing, so that the magnitude 9223372036854775808 can be read
    // unsigned and turned into INT64_MIN.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Only digits may remain, so inputs such as "1a", " 1" or a second sign are rejected before
    // from_chars.
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // from_chars reports out-of-range for magnitudes beyond 64 unsigned bits, for example twenty
    // nines.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        // Negating kMax+1 as int64 would overflow, so that one case returns INT64_MIN directly.
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string ReleaseInfo::DownloadURL() const {
    // The "linux" entry wins unless it is absent or empty. Otherwise the general URL is used.
    if (auto it = Downloads.find("linux"); it != Downloads.end() && !it->second.empty())
        return it->second;
    return URL;
}

bool isHTTPS(std::string_view link) {
    // The parser lower-cases the scheme, so "HTTPS" passes.
    const auto parts = net::ParseUrl(link);
    return parts && parts->scheme == "https" && !parts->host.empty();
}

std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text) {
    text = util::TrimSpace(text);
    // Only a lowercase leading 'v' is stripped: "v1.2.3" gives [1,2,3], while "V1.2" is rejected.
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::vector<std::int64_t> numbers;
    for (;;) {
        const std::size_t dot = text.find('.');
        // An empty part, as in "1..2" or "1.", fails readInteger. A negative part such as "1.-2"
        // fails the check below. A "+2" part is accepted as 2.
        const auto n = readInteger(text.substr(0, dot));
        if (!n || *n < 0) return std::nullopt;
        numbers.push_back(*n);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

bool newerVersion(std::string_view current, std::string_view latest) {
    const auto cur = parseVersion(current);
    const auto lat = parseVersion(latest);
    // If either side does not parse, no update is reported.
    if (!cur || !lat) return false;
    const std::size_t n = std::max(cur->size(), lat->size());
    for (std::size_t i = 0; i < n; ++i) {
        // Missing parts count as 0, so "1.2" against "1.2.0" is not newer. Against "1.10" it is,
        // since 2 < 10.
        const std::int64_t c = i < cur->size() ? (*cur)[i] : 0;
        const std::int64_t l = i < lat->size() ? (*lat)[i] : 0;
        if (c != l) return l > c;
    }
    return false;
}

std::expected<ReleaseInfo, std::string> fetchRelease(const net::HttpsClient& client,
                                                     std::string_view url,
                                                     std::chrono::milliseconds timeout) {
    auto reply = client.Get(url, {}, timeout, kReleaseBodyLimit);
    if (!reply) return std::unexpected(reply.error().message);
    if (reply->status != 200)
        return std::unexpected(fmt::format("update check: HTTP {}", reply->status));

    ReleaseInfo info;
    auto decoded =
        json::DecodeInto(reply->body, info, json::DecodeOptions{.first_value_only = true});
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (info.Version.empty())
        return std::unexpected(std::string("update check: no version in response"));
    const std::string link = info.DownloadURL();
    if (!isHTTPS(link))
        return std::unexpected("update check: download link must be https: " + util::Quote(link));
    return info;
}

void PkService::CheckUpdates(std::stop_token stop, std::string url,
                             std::chrono::milliseconds interval) {
    std::optional<std::string> lastNotified;
    while (!stop.stop_requested()) {
        runRecovered("update check", [&] {
            auto release = fetchRelease(client, url, updateTimeout);
            if (!release) {
                log::Debug("update check failed", {{"url", url}, {"error", release.error()}});
                return;
            }
            if (!newerVersion(Version, release->Version)) {
                update_.store(nullptr);
                return;
            }
            const std::string version = release->Version;
            update_.store(std::make_shared<const ReleaseInfo>(std::move(*release)));
            requestRedraw();
            // The unset optional differs from every version, so the first newer release always
            // notifies. The same version on later passes does not notify again.
            if (version != lastNotified) {
                sendNotice("Шинэ хувилбар", "Тоон гарын үсэг " + version + " гарсан байна.");
                lastNotified = version;
            }
        });
        if (!sleepFor(stop, interval)) return;
    }
}

}  // namespace tavro
