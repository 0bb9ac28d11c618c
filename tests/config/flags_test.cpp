/*
 * Tests ParseArgs, which turns an argument list and FlagDefaults into either Flags or a FlagExit
 * that carries an exit code and the text to print. The parse helper puts a program name in front
 * and supplies defaults with a work folder, so most tests pass only the flags. The tests cover the
 * defaults, the flag syntax and where parsing stops, the exact usage text, and the help and error
 * exits (code 0 for help, 2 for errors). They also check how odd or empty defaults are quoted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error_of.hpp"
#include "config/flags.hpp"

namespace tavro::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// The libs path default is built from workDir: "/opt/tavro" gives "/opt/tavro/libs/".
FlagDefaults defaults() {
    FlagDefaults d;
    d.workDir = "/opt/tavro";
    return d;
}

// ParseArgs takes the first element as the program name, which the usage text shows as "Usage of
// prog:". The vector is taken by value, so the insert never touches the caller's list.
std::expected<Flags, FlagExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    return ParseArgs(std::span<const std::string>(args), defaults());
}

TEST(ParseArgs, DefaultsWithoutFlags) {
    auto f = parse({});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->port, "4000");
    EXPECT_EQ(f->confName, "config.yml");
    EXPECT_EQ(f->logPath, "./log/error.log");
    EXPECT_EQ(f->logLevel, "error");
    EXPECT_EQ(f->libsPath, "/opt/tavro/libs/");
    // given holds only flags that appear on the command line, so it is empty here even though
    // every field has a value.
    EXPECT_TRUE(f->given.empty());

    // Without a workDir, the libs path falls back to the relative "./libs/".
    FlagDefaults noWorkDir;
    std::vector<std::string> args{"prog"};
    auto g = ParseArgs(std::span<const std::string>(args), noWorkDir);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->libsPath, "./libs/");
}

TEST(ParseArgs, FlagSyntax) {
    struct Case {
        std::vector<std::string> args;
        std::string conf, logPath, logLevel;
        std::vector<std::string> given, rest;
    };
    // Each name appears once in given, in order of first appearance ("-c a -c b" gives one "c").
    // rest holds what is left once parsing stops; a "--" is dropped, but a lone "-" is kept.
    const Case cases[] = {
        // one or two dashes; value after a blank or "="
        {{"-c", "a.yml", "--lp=x.log", "--ll", "debug"},
         "a.yml",
         "x.log",
         "debug",
         {"c", "lp", "ll"},
         {}},
        // "=" inside the value stays; an empty value after "=" is a value
        {{"-c=k=v", "-ll="}, "k=v", "./log/error.log", "", {"c", "ll"}, {}},
        // the next argument is the value even when it looks like a flag
        {{"-c", "-lp"}, "-lp", "./log/error.log", "error", {"c"}, {}},
        // the last one wins; a flag set to its default counts as given
        {{"-c", "a", "-c", "b", "-lp", "./log/error.log"},
         "b",
         "./log/error.log",
         "error",
         {"c", "lp"},
         {}},
        // parsing ends at the first non-flag, at "-" and after "--"
        {{"-c", "a", "run", "-lp", "x"},
         "a",
         "./log/error.log",
         "error",
         {"c"},
         {"run", "-lp", "x"}},
        {{"-", "-c", "a"}, "config.yml", "./log/error.log", "error", {}, {"-", "-c", "a"}},
        {{"--", "-c", "a"}, "config.yml", "./log/error.log", "error", {}, {"-c", "a"}},
        // a path is taken as it is
        {{"-c", "$(rm -rf x); `y` ~/z"},
         "$(rm -rf x); `y` ~/z",
         "./log/error.log",
         "error",
         {"c"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto f = parse(c.args);
        ASSERT_TRUE(f) << f.error().text;
        EXPECT_EQ(f->confName, c.conf);
        EXPECT_EQ(f->logPath, c.logPath);
        EXPECT_EQ(f->logLevel, c.logLevel);
        EXPECT_THAT(f->given, ElementsAreArray(c.given));
        EXPECT_THAT(f->rest, ElementsAreArray(c.rest));
        for (const std::string& name : c.given) EXPECT_TRUE(f->flagSet(name));
        // "p" is never on any command line, so flagSet must report false even though port has a
        // default value.
        EXPECT_FALSE(f->flagSet("p"));
    }
}

// -h exits with code 0. The usage lists the flags sorted by name, each with its description and
// its quoted default.
TEST(ParseArgs, UsageText) {
    auto f = parse({"-h"});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().code, 0);
    EXPECT_EQ(f.error().text,
              "Usage of prog:\n"
              "  -c string\n    \tconfig file for api (default \"config.yml\")\n"
              "  -lbp string\n    \tlibs path (default \"/opt/tavro/libs/\")\n"
              "  -ll string\n    \tlog level: debug, info, warning or error (default \"error\")\n"
              "  -lp string\n    \tlog file path (default \"./log/error.log\")\n"
              "  -p string\n    \tport for api (default \"4000\")\n");
}

TEST(ParseArgs, HelpAndErrors) {
    // The help text is taken once and used as the expected tail of every case below.
    const std::string usage = test::ErrorOf(parse({"-help"})).text;
    ASSERT_THAT(usage, StartsWith("Usage of prog:\n"));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string first;  // the line before the usage; empty for help
    };
    // Help wins with code 0 wherever it appears, even with a value ("-help=1"). Each error exits
    // with 2 and one line naming the problem; the flag is always shown with a single dash, as in
    // "--port=1" becoming "-port".
    const Case cases[] = {
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-help=1", "-c", "x"}, 0, ""},
        {{"-c", "x", "-h"}, 0, ""},
        {{"-x"}, 2, "flag provided but not defined: -x"},
        {{"--port=1"}, 2, "flag provided but not defined: -port"},
        {{"-c"}, 2, "flag needs an argument: -c"},
        {{"-p", "1", "--lbp"}, 2, "flag needs an argument: -lbp"},
        {{"---c"}, 2, "bad flag syntax: ---c"},
        {{"-=x"}, 2, "bad flag syntax: -=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto f = parse(c.args);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().code, c.code);
        EXPECT_EQ(f.error().text, c.first.empty() ? usage : c.first + "\n" + usage);
    }
}

TEST(ParseArgs, UsageQuotesOddDefaults) {
    FlagDefaults d;
    d.workDir = "/a \"b\"\\c\n";
    d.port.clear();  // an empty default is not shown
    std::vector<std::string> args{"prog", "-h"};
    const std::string text = test::ErrorOf(ParseArgs(std::span<const std::string>(args), d)).text;
    EXPECT_THAT(text, ::testing::HasSubstr("libs path (default \"/a \\\"b\\\"\\\\c\\n/libs/\")\n"));
    // With an empty port default, the -p entry ends after its description with no default clause.
    EXPECT_THAT(text, ::testing::EndsWith("  -p string\n    \tport for api\n"));
}

}  // namespace
}  // namespace tavro::config
