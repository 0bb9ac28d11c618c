#include "net/url_parts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavro::net {
namespace {

TEST(ParseUrl, TakesWhatABrowserTakesEscapedAsItIsSent) {
    struct Case {
        std::string url;
        std::string escaped;
        std::optional<std::string> target;  // nullopt: the URL does not parse
    };
    const Case cases[] = {
        {"https://example.org/файл.deb", "https://example.org/%D1%84%D0%B0%D0%B9%D0%BB.deb",
         "/%D1%84%D0%B0%D0%B9%D0%BB.deb"},
        {"https://example.org/a b?q=x y#f g", "https://example.org/a%20b?q=x%20y#f%20g",
         "/a%20b?q=x%20y"},
        {R"(https://example.org/a|b{c}^`"<>\[])",
         "https://example.org/a%7Cb%7Bc%7D%5E%60%22%3C%3E%5C%5B%5D",
         "/a%7Cb%7Bc%7D%5E%60%22%3C%3E%5C%5B%5D"},
        // An escape stays as written; a "%" that starts none is escaped itself.
        {"https://example.org/%41%zz/100%", "https://example.org/%41%25zz/100%25",
         "/%41%25zz/100%25"},
        // "?" is data after the query starts; a second "#" is data of the fragment.
        {"https://example.org/p?a=1?b#x?y#z", "https://example.org/p?a=1?b#x?y%23z", "/p?a=1?b"},
        {"https://example.org/:@!$&'()*+,;=-._~", "https://example.org/:@!$&'()*+,;=-._~",
         "/:@!$&'()*+,;=-._~"},
        {"wss://user:pw@[::1]:8443/ws path", "wss://user:pw@[::1]:8443/ws%20path", "/ws%20path"},
        {"https://example.org", "https://example.org", "/"},
        {"HTTPS://example.org?x y", "HTTPS://example.org?x%20y", "/?x%20y"},
        // The authority stays as written, and control characters are never escaped.
        {"https://exa mple.org/", "https://exa mple.org/", std::nullopt},
        {"https://ex|ample.org/", "https://ex|ample.org/", std::nullopt},
        {"https://example.org/a\r\nHost: x", "https://example.org/a\r\nHost:%20x", std::nullopt},
        {"https://example.org/a\x7f", "https://example.org/a\x7f", std::nullopt},
        // Without a scheme nothing is escaped, and nothing parses.
        {"/a b", "/a b", std::nullopt},
        {"1http://x/a b", "1http://x/a b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(EscapeUrl(c.url), c.escaped);
        const auto parts = ParseUrl(c.url);
        ASSERT_EQ(parts.has_value(), c.target.has_value());
        if (parts) {
            EXPECT_EQ(parts->target, *c.target);
        }
    }
}

TEST(ParseUrl, EscapingLeavesHostPortAndUserAlone) {
    const auto parts = ParseUrl("wss://us%20er:p%40ss@[::1]:8443/ws path");
    ASSERT_TRUE(parts.has_value()) << parts.error();
    EXPECT_EQ(parts->scheme, "wss");
    EXPECT_EQ(parts->host, "::1");
    EXPECT_TRUE(parts->host_is_ip);
    EXPECT_EQ(parts->port, "8443");
    EXPECT_EQ(parts->host_header, "[::1]:8443");
    EXPECT_EQ(parts->user, "us er");
    EXPECT_EQ(parts->password, "p@ss");
    EXPECT_EQ(parts->HostPort(), "[::1]:8443");
}

}  // namespace
}  // namespace tavro::net
