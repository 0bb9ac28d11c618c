// The probe runs start-up's first two steps; these tests look at what only a process shows:
// exit statuses and the exact standard-error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "config/child_process.hpp"

namespace tavro::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The probe's path comes from the build through TAVRO_CONFIG_PROBE.
const std::string kProbe = TAVRO_CONFIG_PROBE;
// "YYYY/MM/DD HH:MM:SS " of the start-up writer.
const std::string kStamp = R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";

// Puts a backslash before every regex metacharacter, so that a temporary path can be matched
// literally inside MatchesRegex.
std::string escapeRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string value(const std::string& out, const std::string& key) {
    const std::string prefix = key + "=";
    std::size_t at = out.rfind("\n" + prefix);
    at = out.starts_with(prefix) ? 0 : (at == std::string::npos ? at : at + 1);
    if (at == std::string::npos) return "<none>";
    const std::size_t end = out.find('\n', at);
    return out.substr(at + prefix.size(), end - at - prefix.size());
}

// A copy of the probe in a folder of its own, with a private home and configuration folder.
class ProbeTest : public ::testing::Test {
  protected:
    // The probe is copied into bin/, so its resource folder is bin(): the libs default becomes
    // bin()/libs/ and a config.yml placed next to it is read. The home folder is private to the
    // test.
    ProbeTest() {
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(work());
        std::filesystem::copy_file(kProbe, probe());
        std::filesystem::create_directories(dir_ / "home/.config");
    }
    std::string bin() const { return dir_ / "bin"; }
    std::string work() const { return dir_ / "work"; }
    std::string probe() const { return bin() + "/probe"; }

    // The probe's path is argv[0]. HOME is pointed at the private home, and nullopt entries clear
    // the variables the probe reads so the host's environment cannot leak in. The caller's entries
    // are appended after these, and the tests rely on them taking effect, as XDG_CONFIG_HOME does
    // below.
    ChildResult run(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        ChildLaunch launch;
        launch.argv = {probe()};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = {{"HOME", dir_ / "home"},
                      {"XDG_CONFIG_HOME", std::nullopt},
                      {"PORT", std::nullopt},
                      {"API_BASE_WS", std::nullopt},
                      {"CLIENT_TYPE", std::nullopt}};
        launch.env.insert(launch.env.end(), env.begin(), env.end());
        // Relative config paths resolve against work().
        launch.cwd = work();
        return RunChild(launch);
    }

    TempFolder dir_;
};

// Flag failures and help exit before any configuration is read: code 0 or 2, the usage on standard
// error, and nothing on standard output. The program name shown is the probe's full path.
TEST_F(ProbeTest, FlagFailuresAndHelp) {
    const std::string usage =
        "Usage of " + probe() +
        ":\n"
        "  -c string\n    \tconfig file for api (default \"config.yml\")\n"
        "  -lbp string\n    \tlibs path (default \"" +
        bin() +
        "/libs/\")\n"
        "  -ll string\n    \tlog level: debug, info, warning or error (default \"error\")\n"
        "  -lp string\n    \tlog file path (default \"./log/error.log\")\n"
        "  -p string\n    \tport for api (default \"4000\")\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{"-h"}, 0, usage},
        {{"--help"}, 0, usage},
        {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
        {{"-c"}, 2, "flag needs an argument: -c\n" + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ChildResult r = run(c.args);
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// A config.yml beside the binary is read. A config.yml in the user folder
// (XDG_CONFIG_HOME/tavro-sign) is preferred over it, since 2222 wins while bin()/config.yml still
// exists. Once the resource file is removed, start-up fails with exit code 2. The open error is
// followed directly by "Fatal error reading supplied config" with no newline between them, and no
// configuration is printed.
TEST_F(ProbeTest, ResourceFolderAndUserFolder) {
    WriteFile(bin() + "/config.yml", "port: 1111\n");
    ChildResult r = run({"-p", "9"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(value(r.out, "port"), "1111");  // -p changes nothing
    EXPECT_EQ(value(r.out, "flag.lbp"), bin() + "/libs/");
    EXPECT_EQ(value(r.out, "flag.set"), "p");

    const std::string xdg = dir_ / "xdg";
    std::filesystem::create_directories(xdg + "/tavro-sign");
    WriteFile(xdg + "/tavro-sign/config.yml", "port: 2222\n");
    r = run({}, {{"XDG_CONFIG_HOME", xdg}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(value(r.out, "port"), "2222");

    std::filesystem::remove(bin() + "/config.yml");
    r = run({});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, MatchesRegex(kStamp + "open " + escapeRegex(bin()) +
                                    "/config\\.yml: No such file or directoryFatal error reading "
                                    "supplied config\n"));
    EXPECT_EQ(value(r.out, "port"), "<none>");
}

// A relative -c is resolved from the working folder, and a quoted "4000" is still accepted as a
// port. An empty -c, written either as "-c=" or as "-c" "", makes the probe search the working
// folder for config.yml or config.yaml. It fails with the "default config" message when neither
// exists.
TEST_F(ProbeTest, RelativeAndEmptyConfigPath) {
    std::filesystem::create_directories(work() + "/sub");
    WriteFile(work() + "/sub/my.yaml", "port: \"4000\"\nclient: {type: 1}\n");
    ChildResult r = run({"-c", "sub/my.yaml"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(value(r.out, "port"), "4000");
    EXPECT_EQ(value(r.out, "client.type"), "1");
    EXPECT_EQ(value(r.out, "flag.c"), "sub/my.yaml");

    r = run({"-c="});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, MatchesRegex(kStamp + "no config\\.yml or config\\.yaml in .*/work"
                                             "Fatal error reading default config\n"));

    WriteFile(work() + "/config.yaml", "port: 4321\n");
    r = run({"-c", ""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(value(r.out, "port"), "4321");
}

// A value the file cannot decode names the file and the field. A PORT from the environment
// replaces the bad file value, so the same file then loads. An empty API_BASE_WS leaves the file's
// value in place, while a non-empty one replaces it. A missing client section gives type 0.
TEST_F(ProbeTest, DecodeFailureAndEnvironment) {
    WriteFile(work() + "/c.yml", "port: abc\napi_base: {ws: wss://file}\n");
    ChildResult r = run({"-c", "c.yml"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, MatchesRegex(kStamp + "unable to decode the configuration file c\\.yml: "
                                             "port: cannot parse \"abc\" as an integer\n"));

    r = run({"-c", "c.yml"}, {{"PORT", "4000"}, {"API_BASE_WS", ""}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(value(r.out, "port"), "4000");
    EXPECT_EQ(value(r.out, "api_base.ws"), "wss://file");
    EXPECT_EQ(value(r.out, "client.type"), "0");

    r = run({"-c", "c.yml"}, {{"PORT", "1"}, {"API_BASE_WS", "wss://env"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(value(r.out, "api_base.ws"), "wss://env");
}

}  // namespace
}  // namespace tavro::test
