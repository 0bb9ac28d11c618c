/*
 * Tests the log encoders one piece at a time: AppendJsonString's escaping and UTF-8 repair,
 * EncodeJson's key order and value forms, EncodeConsole's tab-separated layout, and
 * AppendTimestamp under several TZ settings. The Timestamp fixture saves TZ before each test and
 * restores it with tzset afterwards, because At changes the process-wide time zone.
 */
#include "log/encoder.hpp"

#include "log/log_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tavro::log::detail {
namespace {

using namespace std::chrono_literals;

// Returns only what AppendJsonString appends, quotes included.
std::string Json(std::string_view s) {
    std::string out;
    AppendJsonString(out, s);
    return out;
}

TEST(JsonString, EscapesLikeTheLineFormatNeeds) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"<a href='x'>&</a>", R"("<a href='x'>&</a>")"},  // written as they are
        {"\x7f", "\"\x7f\""},
        {"Монгол ✓ 😀", "\"Монгол ✓ 😀\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
        {"a\xffz", R"("a\ufffdz")"},
        {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // truncated sequence: one per byte
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
        {"end\xe2\x82", R"("end\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Json(c.in), c.want);
}

// One fixed source location, so the caller field can be checked against its line.
const std::source_location kHere = std::source_location::current();

TEST(EncodeJson, KeysInOrderAndFieldValueForms) {
    const std::string owned = "owned";
    // Durations are written as seconds (1500ms gives 1.5, 1us gives 0.000001), and doubles in
    // plain decimal (1e-7 gives 0.0000001). NaN and -Inf become strings, and the largest uint64 is
    // written exactly.
    const Entry entry{Level::Error,
                      std::chrono::system_clock::now(),
                      kHere,
                      "sign failed",
                      {{"error", "CKR_PIN_INCORRECT"},
                       {"lit", "text"},
                       {"str", owned},
                       {"tmp", std::string("moved")},
                       {"flag", true},
                       {"neg", -5},
                       {"big", std::numeric_limits<std::uint64_t>::max()},
                       {"size", std::size_t{3}},
                       {"ratio", 1.5f},
                       {"tiny", 1e-7},
                       {"huge", 1e21},
                       {"nan", std::numeric_limits<double>::quiet_NaN()},
                       {"inf", -std::numeric_limits<double>::infinity()},
                       {"took", 1500ms},
                       {"wait", 5s},
                       {"us", std::chrono::microseconds(1)}}};
    const std::string line = EncodeJson(entry);
    ASSERT_TRUE(line.ends_with("}\n"));
    // The final character is the only newline in the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_THAT(
        line,
        ::testing::HasSubstr(
            R"("msg":"sign failed","error":"CKR_PIN_INCORRECT","lit":"text","str":"owned","tmp":"moved",)"
            R"("flag":true,"neg":-5,"big":18446744073709551615,"size":3,"ratio":1.5,"tiny":0.0000001,)"
            R"("huge":1000000000000000000000,"nan":"NaN","inf":"-Inf","took":1.5,"wait":5,"us":0.000001})"));

    // ordered_json keeps the line's key order: level, ts, caller and msg come first, then the
    // fields in the order given.
    const auto parsed = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    ASSERT_GE(keys.size(), 5u);
    EXPECT_THAT(std::vector(keys.begin(), keys.begin() + 5),
                ::testing::ElementsAre("level", "ts", "caller", "msg", "error"));
    EXPECT_EQ(parsed["level"], "error");
    EXPECT_EQ(parsed["caller"], fmt::format("log/encoder_test.cpp:{}", kHere.line()));
}

TEST(EncodeJson, LevelNames) {
    const std::pair<Level, std::string_view> cases[] = {{Level::Debug, "debug"},
                                                        {Level::Info, "info"},
                                                        {Level::Warning, "warn"},
                                                        {Level::Error, "error"}};
    for (auto [level, name] : cases) {
        const auto parsed = nlohmann::json::parse(
            EncodeJson({level, std::chrono::system_clock::now(), kHere, "m", {}}));
        EXPECT_EQ(parsed["level"], name);
        // With no fields, exactly the four fixed keys remain.
        EXPECT_EQ(parsed.size(), 4u);
    }
}

TEST(EncodeConsole, TabSeparatedWithSpacedFieldObject) {
    using ::testing::MatchesRegex;
    // The expected layout is timestamp, level, caller and message separated by tabs, then the
    // fields as a JSON object spaced with ": " and ", ". fmt turns {{ into a single brace inside
    // the regex class.
    const std::string line = EncodeConsole({Level::Warning,
                                            std::chrono::system_clock::now(),
                                            kHere,
                                            "slot busy",
                                            {{"error", "x \"y\""}, {"slot", 1}, {"ok", false}}});
    EXPECT_THAT(line,
                MatchesRegex(fmt::format("{}\twarn\tlog/encoder_test[.]cpp:{}\tslot busy\t"
                                         R"([{{]"error": "x [\]"y[\]"", "slot": 1, "ok": false[}}])"
                                         "\n",
                                         testing::kTimestampRe, kHere.line())));

    const std::string bare =
        EncodeConsole({Level::Info, std::chrono::system_clock::now(), kHere, "started", {}});
    // With no fields, the line ends after the message, with no trailing tab or object.
    EXPECT_THAT(bare, MatchesRegex(fmt::format("{}\tinfo\tlog/encoder_test[.]cpp:{}\tstarted\n",
                                               testing::kTimestampRe, kHere.line())));
}

class Timestamp : public ::testing::Test {
  protected:
    void SetUp() override {
        // saved_ stays empty when TZ was unset, and TearDown then unsets TZ instead of setting it.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static std::string At(const char* tz, std::chrono::system_clock::time_point t) {
        // tzset is called so the new TZ takes effect before the timestamp is formatted.
        setenv("TZ", tz, 1);
        tzset();
        std::string out;
        AppendTimestamp(out, t);
        return out;
    }
    std::optional<std::string> saved_;
};

TEST_F(Timestamp, LocalTimeWithMillisecondsAndOffset) {
    using namespace std::chrono;
    // 2025-05-01T10:20:30.123 UTC
    const system_clock::time_point t =
        sys_days{2025y / May / 1} + 10h + 20min + 30s + 123ms + 999us;
    // The 999 µs are dropped: milliseconds are truncated to .123, and a zero offset is written as
    // Z.
    EXPECT_EQ(At("UTC0", t), "2025-05-01T10:20:30.123Z");
    // In POSIX TZ the sign is inverted, so <+08>-8 is UTC+8 (18:20) and <-0330>3:30 is UTC−3:30
    // (06:50).
    EXPECT_EQ(At("<+08>-8", t), "2025-05-01T18:20:30.123+0800");
    EXPECT_EQ(At("<-0330>3:30", t), "2025-05-01T06:50:30.123-0330");
    const system_clock::time_point before_epoch =
        sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms;
    // A time before the epoch still gets its positive fraction, .500.
    EXPECT_EQ(At("UTC0", before_epoch), "1969-12-31T23:59:59.500Z");
}

}  // namespace
}  // namespace tavro::log::detail
