// Decoding of requests and of the records other layers describe with the same field lists.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error_of.hpp"
#include "model/json.hpp"

namespace tavro {
namespace test_records {

// Two fields whose keys differ only in case: exact matches pick their own field.
struct TwoCase {
    // The keys "id" and "ID" differ only in case, to show that an exact key match wins over a
    // case-folded one.
    std::int64_t lower = 0;
    std::int64_t upper = 0;
};

// Exercises the generic decoders: string, map, list, optional record, a 32-bit integer and a
// double.
struct Release {
    std::string Version;
    std::map<std::string, std::string> Downloads;
    std::vector<std::int64_t> Numbers;
    std::optional<SignRes> Sign;
    std::int32_t Small = 0;
    double Ratio = 0;
};

}  // namespace test_records

template <>
struct json::Record<test_records::TwoCase> {
    static constexpr std::string_view name = "TwoCase";
    // With no exact match, the first field whose key folds is chosen, so "Id" sets lower.
    static constexpr auto fields = std::tuple{field("id", &test_records::TwoCase::lower),
                                              field("ID", &test_records::TwoCase::upper)};
};

template <>
struct json::Record<test_records::Release> {
    using T = test_records::Release;
    static constexpr std::string_view name = "Release";
    // Error texts name this record as Release and use these JSON keys, as in Release.small.
    static constexpr auto fields =
        std::tuple{field("version", &T::Version), field("downloads", &T::Downloads),
                   field("numbers", &T::Numbers), field("sign", &T::Sign, kOmitEmpty),
                   field("small", &T::Small),     field("ratio", &T::Ratio)};
};

namespace {

// Records a failure without stopping the test and returns a default request, so one bad case shows
// its text while the others still run.
SignatureRequest MustDecode(std::string_view text) {
    auto r = json::Decode<SignatureRequest>(text);
    EXPECT_TRUE(r.has_value()) << text << " -> " << r.error();
    return r.value_or(SignatureRequest{});
}

// Every key once in its exact spelling; Slot takes a negative value, while Type and Step are
// unsigned.
TEST(DecodeRequest, AllFields) {
    const auto r = MustDecode(
        R"({"app":"QUVO","token":"t0k","type":562,"step":2,"data":"ZGF0YQ==","pin":"1234",)"
        R"("puk_code":"12345678","new_pin":"5678","index":3,"slot":-1,"name":"ACS 00","withCert":true})");
    EXPECT_EQ(r.App, "QUVO");
    EXPECT_EQ(r.Token, "t0k");
    EXPECT_EQ(r.Type, 562u);
    EXPECT_EQ(r.Step, 2u);
    EXPECT_EQ(r.Data, "ZGF0YQ==");
    EXPECT_EQ(r.Pin, "1234");
    EXPECT_EQ(r.PukCode, "12345678");
    EXPECT_EQ(r.NewPin, "5678");
    EXPECT_EQ(r.Index, 3);
    EXPECT_EQ(r.Slot, -1);
    EXPECT_EQ(r.Name, "ACS 00");
    EXPECT_TRUE(r.WithCert);
}

// Keys match in any case. Unknown keys are skipped whole, including nested objects, arrays and a
// string holding a brace, and keys inside them such as "type" are never taken for fields.
TEST(DecodeRequest, KeysMatchWithoutCaseAndUnknownKeysAreSkipped) {
    const auto r = MustDecode(
        R"({"TYPE":818,"Step":1,"PIN":"9999","Puk_Code":"p","NEW_PIN":"n","WITHCERT":true,)"
        R"("extra":{"nested":[1,{"type":5}],"s":"}"},"more":[["pin"]],"to\u212Aen":"kelvin",)"
        "\"\xC5\xBFlot\":4}");
    EXPECT_EQ(r.Type, 818u);
    EXPECT_EQ(r.Step, 1u);
    EXPECT_EQ(r.Pin, "9999");
    EXPECT_EQ(r.PukCode, "p");
    EXPECT_EQ(r.NewPin, "n");
    EXPECT_TRUE(r.WithCert);
    EXPECT_EQ(r.Token, "kelvin");  // KELVIN SIGN folds onto k
    EXPECT_EQ(r.Slot, 4);          // long s folds onto s
}

// Pairs are applied in order: in the last case "ID" sets upper, then "id" and the folded "iD" both
// set lower, leaving 3 and 1.
TEST(DecodeRequest, ExactKeyPicksItsFieldAndLaterValuesWin) {
    struct Case {
        std::string text;
        std::int64_t lower;
        std::int64_t upper;
    };
    const Case cases[] = {
        {R"({"ID":1})", 0, 1},
        {R"({"id":2})", 2, 0},
        {R"({"Id":3})", 3, 0},  // no exact match: the first field that folds
        {R"({"ID":1,"id":2,"iD":3})", 3, 1},
    };
    for (const auto& c : cases) {
        auto v = json::Decode<test_records::TwoCase>(c.text);
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_EQ(v->lower, c.lower) << c.text;
        EXPECT_EQ(v->upper, c.upper) << c.text;
    }
    // One field under two spellings: the later one wins, as it would in Go.
    EXPECT_EQ(MustDecode(R"({"type":562,"TYPE":818})").Type, 818u);
    EXPECT_EQ(MustDecode(R"({"TYPE":818,"type":562})").Type, 562u);
}

// null for a scalar or string leaves the value already in the record untouched, while other keys
// in the same object are still decoded; a top-level null also succeeds.
TEST(DecodeRequest, NullLeavesFieldsAsTheyWere) {
    SignatureRequest r;
    r.Token = "keep";
    r.Type = 289;
    r.WithCert = true;
    r.Slot = 7;
    ASSERT_TRUE(
        json::DecodeInto(R"({"token":null,"type":null,"withCert":null,"slot":null,"pin":"1"})", r));
    EXPECT_EQ(r.Token, "keep");
    EXPECT_EQ(r.Type, 289u);
    EXPECT_TRUE(r.WithCert);
    EXPECT_EQ(r.Slot, 7);
    EXPECT_EQ(r.Pin, "1");
    EXPECT_TRUE(json::Decode<SignatureRequest>("null").has_value());
}

TEST(DecodeRequest, StringsAreSanitised) {
    struct Case {
        std::string text;
        std::string name;
    };
    const Case cases[] = {
        {"{\"name\":\"a\xFF"
         "b\"}",
         "a\xEF\xBF\xBD"
         "b"},
        {"{\"name\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"{\"name\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"({"name":"\ud83d\ude00"})", "😀"},
        {R"({"name":"\ud800x"})", "\xEF\xBF\xBDx"},
        {R"({"name":"\udc00"})", "\xEF\xBF\xBD"},
        {R"({"name":"\ud800\u0041"})",
         "\xEF\xBF\xBD"
         "A"},
        {R"({"name":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {R"({"name":"\"\\\/\b\f\n\r\t\u00e9\u0000"})",
         std::string("\"\\/\b\f\n\r\t\xC3\xA9\0", 11)},
        {R"({"name":"Иргэний"})", "Иргэний"},
    };
    for (const auto& c : cases) EXPECT_EQ(MustDecode(c.text).Name, c.name) << c.text;
}

// Error texts follow the wording of Go's encoding/json.
TEST(DecodeRequest, FailuresAndTheirTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string field = "json: cannot unmarshal ";
    // Type errors name the JSON kind, or for a number its literal, then record, key and target
    // type. Numbers must fit a field exactly, so -0, 1e3 and 1.0 are refused for integers, as are
    // one past the largest uint64 and one past the largest int64. Syntax errors name the first bad
    // character and where in the grammar it was found.
    const Case cases[] = {
        // Wrong JSON types, numbers out of a field's domain.
        {R"({"type":"562"})",
         field + "string into Go struct field SignatureRequest.type of type uint64"},
        {R"({"step":-1})",
         field + "number -1 into Go struct field SignatureRequest.step of type uint64"},
        {R"({"step":-0})",
         field + "number -0 into Go struct field SignatureRequest.step of type uint64"},
        {R"({"type":1e3})",
         field + "number 1e3 into Go struct field SignatureRequest.type of type uint64"},
        {R"({"type":18446744073709551616})", field + "number 18446744073709551616 into Go struct "
                                                     "field SignatureRequest.type of type uint64"},
        {R"({"slot":1.5})",
         field + "number 1.5 into Go struct field SignatureRequest.slot of type int64"},
        {R"({"slot":1.0})",
         field + "number 1.0 into Go struct field SignatureRequest.slot of type int64"},
        {R"({"index":9223372036854775808})", field + "number 9223372036854775808 into Go struct "
                                                     "field SignatureRequest.index of type int64"},
        {R"({"withCert":"true"})",
         field + "string into Go struct field SignatureRequest.withCert of type bool"},
        {R"({"pin":1234})",
         field + "number into Go struct field SignatureRequest.pin of type string"},
        {R"({"name":{}})",
         field + "object into Go struct field SignatureRequest.name of type string"},
        {R"({"data":[]})",
         field + "array into Go struct field SignatureRequest.data of type string"},
        {R"([{"type":562}])", field + "array into Go value of type SignatureRequest"},
        {R"("text")", field + "string into Go value of type SignatureRequest"},
        // Syntax.
        {"", "unexpected end of JSON input"},
        {"   ", "unexpected end of JSON input"},
        {R"({"type":562)", "unexpected end of JSON input"},
        {R"({"type":562} x)", "invalid character 'x' after top-level value"},
        {R"({"type":562}{})", "invalid character '{' after top-level value"},
        {"xyz", "invalid character 'x' looking for beginning of value"},
        {"<html>", "invalid character '<' looking for beginning of value"},
        {"\xFF", "invalid character '\xC3\xBF' looking for beginning of value"},
        {R"({"type" 562})", "invalid character '5' after object key"},
        {R"({"type":562 "step":1})", "invalid character '\"' after object key:value pair"},
        {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        {R"({'a':1})", "invalid character '\\'' looking for beginning of object key string"},
        {R"([1 2])", "invalid character '2' after array element"},
        {"{\"pin\":\"\x01\"}", "invalid character '\\x01' in string literal"},
        {"{\"pin\":\"a\nb\"}", "invalid character '\\n' in string literal"},
        {R"({"pin":"\q"})", "invalid character 'q' in string escape code"},
        {R"({"pin":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
        {"trux", "invalid character 'x' in literal true (expecting 'e')"},
        // At the end of the text the scanner is fed one space, as Go's is.
        {"nul", "invalid character ' ' in literal null (expecting 'l')"},
        {"-", "invalid character ' ' in numeric literal"},
        {"01", "invalid character '1' after top-level value"},
        {"-a", "invalid character 'a' in numeric literal"},
        {"1.x", "invalid character 'x' after decimal point in numeric literal"},
        {"1ex", "invalid character 'x' in exponent of numeric literal"},
    };
    // Every case must fail; ASSERT stops at an unexpected success so that error() is never read
    // from a value.
    for (const auto& c : cases) {
        auto r = json::Decode<SignatureRequest>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// A type error does not stop decoding: later keys are still applied, the bad field and the
// out-of-range step stay zero, and only the first error is returned.
TEST(DecodeRequest, TypeErrorKeepsTheOtherFieldsLikeGo) {
    SignatureRequest r;
    auto st = json::DecodeInto(R"({"type":"x","token":"t","slot":3,"step":-4,"name":"n"})", r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(
        st.error(),
        "json: cannot unmarshal string into Go struct field SignatureRequest.type of type uint64");
    EXPECT_EQ(r.Token, "t");
    EXPECT_EQ(r.Slot, 3);
    EXPECT_EQ(r.Step, 0u);
    EXPECT_EQ(r.Name, "n");
}

// Nesting up to kMaxDepth levels is accepted. at_limit puts limit-1 arrays inside the object,
// limit levels in all, and ok is limit nested arrays, refused only because the top level is not an
// object. One more level fails with a depth error, and a million unclosed braces must fail without
// crashing.
TEST(DecodeRequest, DeepNestingIsRefusedWithoutCrashing) {
    const std::size_t limit = json::detail::kMaxDepth;
    const std::string ok = std::string(limit, '[') + std::string(limit, ']');
    auto at_limit = json::Decode<SignatureRequest>(R"({"skip":)" + std::string(limit - 1, '[') +
                                                   std::string(limit - 1, ']') + R"(,"type":5})");
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    EXPECT_EQ(at_limit->Type, 5u);
    EXPECT_EQ(test::ErrorOf(json::Decode<SignatureRequest>(ok)),
              "json: cannot unmarshal array into Go value of type SignatureRequest");

    auto deep =
        json::Decode<SignatureRequest>(std::string(limit + 1, '[') + std::string(limit + 1, ']'));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "invalid character '[' exceeded max depth");
    auto objects = json::Decode<SignatureRequest>(std::string(1000000, '{'));
    EXPECT_FALSE(objects.has_value());
}

// first_value_only decodes the first value and ignores what follows it. An empty or blank body
// gives "EOF" and a cut-off value gives "unexpected EOF", instead of the whole-text "unexpected
// end of JSON input".
TEST(DecodeFirstValue, TrailingDataIgnoredAndEmptyBodiesNamed) {
    const json::DecodeOptions first{.first_value_only = true};
    struct Case {
        std::string text;
        std::string error;  // empty: success
        std::string version;
    };
    const Case cases[] = {
        {R"({"version":"1.2"}garbage)", "", "1.2"},
        {R"(  {"version":"1.3"} {"version":"9"})", "", "1.3"},
        {"", "EOF", ""},
        {" \n\t", "EOF", ""},
        {R"({"version":)", "unexpected EOF", ""},
        {R"({"version":"1.2")", "unexpected EOF", ""},
        {"<html>", "invalid character '<' looking for beginning of value", ""},
        {R"({"version":1})",
         "json: cannot unmarshal number into Go struct field Release.version of type string", ""},
    };
    for (const auto& c : cases) {
        auto r = json::Decode<test_records::Release>(c.text, first);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error();
            EXPECT_EQ(r->Version, c.version);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    // A scalar ends at the first byte that cannot continue it.
    std::int64_t n = 0;
    ASSERT_TRUE(json::DecodeInto("123abc", n, first));
    EXPECT_EQ(n, 123);
    EXPECT_FALSE(json::DecodeInto("123abc", n));
}

// The duplicate "linux" key keeps its later value, and -2147483648 is the smallest int32, the
// lower edge of Small.
TEST(DecodeGeneric, MapsListsOptionalsAndNarrowTypes) {
    auto r = json::Decode<test_records::Release>(
        R"({"version":"2.0","downloads":{"linux":"https://a","mac":"https://b","linux":"https://c"},)"
        R"("numbers":[1,-2,3],"sign":{"signature":"s"},"small":-2147483648,"ratio":0.25})");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->Downloads,
              (std::map<std::string, std::string>{{"linux", "https://c"}, {"mac", "https://b"}}));
    EXPECT_EQ(r->Numbers, (std::vector<std::int64_t>{1, -2, 3}));
    ASSERT_TRUE(r->Sign.has_value());
    EXPECT_EQ(r->Sign->Signature, "s");
    EXPECT_EQ(r->Small, INT32_MIN);
    EXPECT_EQ(r->Ratio, 0.25);

    // null resets lists, maps and optionals (and nothing else).
    ASSERT_TRUE(
        json::DecodeInto(R"({"downloads":null,"numbers":null,"sign":null,"version":null})", *r));
    EXPECT_TRUE(r->Downloads.empty());
    EXPECT_TRUE(r->Numbers.empty());
    EXPECT_FALSE(r->Sign.has_value());
    EXPECT_EQ(r->Version, "2.0");

    const std::string prefix = "json: cannot unmarshal ";
    struct Case {
        std::string text;
        std::string error;
    };
    // Inside containers the error names the outer field but the element's type; the nested record
    // reports the path SignRes.sign.cert, and 1e400 does not fit a double.
    const Case cases[] = {
        {R"({"small":2147483648})",
         prefix + "number 2147483648 into Go struct field Release.small of type int32"},
        {R"({"downloads":{"linux":1}})",
         prefix + "number into Go struct field Release.downloads of type string"},
        {R"({"downloads":[]})",
         prefix + "array into Go struct field Release.downloads of type map[string]string"},
        {R"({"numbers":[1,"2"]})",
         prefix + "string into Go struct field Release.numbers of type int64"},
        {R"({"numbers":{}})",
         prefix + "object into Go struct field Release.numbers of type []int64"},
        {R"({"sign":{"cert":true}})",
         prefix + "bool into Go struct field SignRes.sign.cert of type string"},
        {R"({"ratio":1e400})",
         prefix + "number 1e400 into Go struct field Release.ratio of type float64"},
        {R"({"ratio":"1"})", prefix + "string into Go struct field Release.ratio of type float64"},
    };
    for (const auto& c : cases) {
        auto v = json::Decode<test_records::Release>(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error(), c.error);
    }
}

// The version string holds characters that encoders may escape, so decoding must undo whatever
// escaping Encode used; INT64_MAX and 1e-7 check that numbers survive the round trip exactly.
TEST(DecodeGeneric, EncodeThenDecodeGivesTheRecordBack) {
    test_records::Release in;
    in.Version = "v1 <&> \u2028";
    in.Downloads = {{"linux", "https://x/?a=1&b=2"}};
    in.Numbers = {0, -1, INT64_MAX};
    in.Sign = SignRes{"sig", "cert"};
    in.Small = -5;
    in.Ratio = 1e-7;
    auto text = json::Encode(in);
    ASSERT_TRUE(text.has_value());
    auto out = json::Decode<test_records::Release>(*text);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->Version, in.Version);
    EXPECT_EQ(out->Downloads, in.Downloads);
    EXPECT_EQ(out->Numbers, in.Numbers);
    EXPECT_EQ(out->Sign->Cert, "cert");
    EXPECT_EQ(out->Small, -5);
    EXPECT_EQ(out->Ratio, 1e-7);
}

}  // namespace
}  // namespace tavro
