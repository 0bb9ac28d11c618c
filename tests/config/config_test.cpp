/*
 * Tests configuration loading. Init reads a YAML file into a Configuration, with case-insensitive
 * keys and integer conversion that takes YAML numbers and booleans only when they are whole.
 * Environment variables override keys, failure lines name each failing key, and InitConfig
 * searches for the file in a fixed order. Every test runs in ConfigTest, which unsets each
 * variable that bindEnvs names and writes YAML into a fresh TempFolder. That keeps the machine's
 * environment and other tests' files out of every case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <optional>

#include "config/child_process.hpp"
#include "config/config.hpp"
#include "config/decode.hpp"

namespace tavro::config {
namespace {

using test::ScopedEnv;
using test::TempFolder;
using test::WriteFile;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Clears every bound variable so that the machine's environment cannot leak into a test.
class ConfigTest : public ::testing::Test {
  protected:
    ConfigTest() {
        for (const EnvBinding& b : bindEnvs()) cleared_.emplace_back(b.variable, std::nullopt);
    }

    // Every call rewrites the same config.yml in the test's folder, so a test can load several
    // documents in turn.
    std::expected<Configuration, ConfigFailure> load(const std::string& yaml) {
        const std::string path = dir_ / "config.yml";
        WriteFile(path, yaml);
        return Init(path);
    }

    TempFolder dir_;

  private:
    // A std::list because ScopedEnv can be neither copied nor moved, and list growth never
    // relocates elements. Destroying it restores each variable.
    std::list<ScopedEnv> cleared_;
};

// Key case never matters. Quoted "77" and "5" become integers. An unquoted pin 5678 becomes text,
// and the quoted "0012" keeps its zeros. A single scalar under keys becomes a one-element list,
// and unknown keys are ignored.
TEST_F(ConfigTest, EveryKeyWithCaseInsensitiveNames) {
    auto c = load(R"(
PORT: 4001
DeviceId: AbC-01
customerid: "77"
certReadSecond: 30
update_url: https://u.example/feed
Client: {TYPE: 1}
api_base:
  zorbu2: https://z.example
  Quvo: https://q.example
  third: https://t.example
  WS: wss://ws.example/ws
jexa: {baseURL: j, username: u, password: p}
zorbu2: {baseURL: zb}
redis: {password: rp, idle_timeout: "5", address: ra}
tokenInfos:
  - serialId: S1
    pin: "0012"
    keys: [k1, k2]
  - SERIALID: S2
    Pin: 5678
    keys: single
unknown: ignored
)");
    ASSERT_TRUE(c) << c.error().line;
    EXPECT_EQ(c->Port, 4001);
    EXPECT_EQ(c->DeviceID, "AbC-01");
    EXPECT_EQ(c->CustomerID, 77);
    EXPECT_EQ(c->CertReadSecond, 30);
    EXPECT_EQ(c->UpdateURL, "https://u.example/feed");
    EXPECT_EQ(c->Client.Type, 1);
    EXPECT_EQ(c->ApiBase.Zorbu2, "https://z.example");
    EXPECT_EQ(c->ApiBase.Quvo, "https://q.example");
    EXPECT_EQ(c->ApiBase.Third, "https://t.example");
    EXPECT_EQ(c->ApiBase.Ws, "wss://ws.example/ws");
    EXPECT_EQ(c->Redis.IdleTimeout, 5);
    ASSERT_EQ(c->TokenInfos.size(), 2u);
    EXPECT_EQ(c->TokenInfos[0].SerialID, "S1");
    EXPECT_EQ(c->TokenInfos[0].Pin, "0012");
    EXPECT_THAT(c->TokenInfos[0].Keys, ::testing::ElementsAre("k1", "k2"));
    EXPECT_EQ(c->TokenInfos[1].SerialID, "S2");
    EXPECT_EQ(c->TokenInfos[1].Pin, "5678");
    EXPECT_THAT(c->TokenInfos[1].Keys, ::testing::ElementsAre("single"));

    // Wiping secrets empties the whole token list along with both passwords.
    c->WipeSecrets();
    EXPECT_TRUE(c->TokenInfos.empty());
    EXPECT_TRUE(c->Jexa.Password.empty());
    EXPECT_TRUE(c->Redis.Password.empty());
}

// An empty document, comments only, keys with null values, and an explicit zero all leave the
// fields at zero or empty.
TEST_F(ConfigTest, MissingKeysStayZero) {
    for (const std::string yaml :
         {"", "# nothing\n", "port:\nclient:\ntokenInfos:\n", "port: 0\n"}) {
        SCOPED_TRACE(yaml);
        auto c = load(yaml);
        ASSERT_TRUE(c) << c.error().line;
        EXPECT_EQ(c->Port, 0);
        EXPECT_EQ(c->Client.Type, 0);  // no client section: no server link
        EXPECT_TRUE(c->TokenInfos.empty());
        EXPECT_TRUE(c->ApiBase.Ws.empty());
    }
}

// Quoted text converts like bare numbers, and 0x and 0o prefixes work. A plain leading zero stays
// decimal: 04000 is 4000. An empty quoted text is 0. Floats count when their digits are exactly
// whole: 120.00E-1 is 12, and 92233720368547758.07e2 is exactly INT64_MAX.
TEST_F(ConfigTest, IntegerConversion) {
    const std::pair<std::string, std::int64_t> ok[] = {
        {"port: 4000", 4000},
        {"port: \"4000\"", 4000},
        {"port: '-12'", -12},
        {"port: +7", 7},
        {"port: 0x1F", 31},
        {"port: 0o17", 15},
        {"port: 04000", 4000},
        {"port: \"\"", 0},
        {"port: 9223372036854775807", INT64_MAX},
        {"port: -9223372036854775808", INT64_MIN},
        // YAML's own whole floats and booleans, taken exactly from their digits.
        {"port: 4000.0", 4000},
        {"port: 4e3", 4000},
        {"port: 4000.", 4000},
        {"port: 120.00E-1", 12},
        {"port: -.0", 0},
        {"port: 0.004e3", 4},
        {"port: 92233720368547758.07e2", INT64_MAX},
        {"port: -9.223372036854775808e18", INT64_MIN},
        {"port: true", 1},
        {"port: False", 0},
        {"port: TRUE", 1},
    };
    for (const auto& [yaml, want] : ok) {
        SCOPED_TRACE(yaml);
        auto c = load(yaml);
        ASSERT_TRUE(c) << c.error().line;
        EXPECT_EQ(c->Port, want);
    }
}

// 12.501e1 is 125.01, not whole, and "yes" is no boolean here. 9223372036854775808 is INT64_MAX
// plus one. A huge exponent is reported as out of range, not as a parse failure. Nested keys are
// named by path, such as client.type or tokenInfos[0].keys[0].
TEST_F(ConfigTest, WrongShapesNameTheKey) {
    const std::pair<std::string, std::string> bad[] = {
        {"port: abc", "port: cannot parse \"abc\" as an integer"},
        {"port: 40.5", "port: cannot parse \"40.5\" as an integer"},
        {"port: 4000 # x\ncustomerId: 1e-3", "customerId: cannot parse \"1e-3\" as an integer"},
        {"port: 12.501e1", "port: cannot parse \"12.501e1\" as an integer"},
        {"port: .inf", "port: cannot parse \".inf\" as an integer"},
        {"port: yes", "port: cannot parse \"yes\" as an integer"},
        {"port: 9223372036854775808", "port: \"9223372036854775808\" is out of range"},
        {"port: 9.3e18", "port: \"9.3e18\" is out of range"},
        {"port: 1e999999999999", "port: \"1e999999999999\" is out of range"},
        {"port: [1]", "port: expected an integer, got a list"},
        {"deviceId: {a: 1}", "deviceId: expected a text, got a map"},
        {"client: 5", "client: expected a map, got a text"},
        {"client: {type: one}", "client.type: cannot parse \"one\" as an integer"},
        {"redis: {idle_timeout: soon}", "redis.idle_timeout: cannot parse \"soon\""},
        {"tokenInfos: S1", "tokenInfos: expected a list, got a text"},
        {"tokenInfos: [{keys: [[a]]}]", "tokenInfos[0].keys[0]: expected a text, got a list"},
        {"tokenInfos: [5]", "tokenInfos[0]: expected a map, got a text"},
    };
    for (const auto& [yaml, message] : bad) {
        SCOPED_TRACE(yaml);
        auto c = load(yaml);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().code, 2);
        EXPECT_THAT(c.error().line, AllOf(HasSubstr("unable to decode the configuration file"),
                                          HasSubstr(message)));
    }
    // Every failing key is named, not only the first.
    auto c = load("port: a\ncertReadSecond: b\n");
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().line, AllOf(HasSubstr("port: "), HasSubstr("; certReadSecond: ")));
}

// The pin value must not appear in the line, either when its shape is wrong or when the variable's
// YAML does not parse. Only the key and the variable name are reported.
TEST_F(ConfigTest, PinsStayOutOfMessages) {
    auto c = load("tokenInfos: [{serialId: S1, pin: [SECRET-PIN-1]}]");
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().line, HasSubstr("tokenInfos[0].pin: expected a text, got a list"));
    EXPECT_THAT(c.error().line, Not(HasSubstr("SECRET-PIN-1")));

    ScopedEnv bad("TOKENINFOS", "[{serialId: S1, pin: SECRET-PIN-2");
    c = load("port: 1");
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().line, HasSubstr("tokenInfos (from TOKENINFOS): not valid YAML"));
    EXPECT_THAT(c.error().line, Not(HasSubstr("SECRET-PIN-2")));
}

// Every file failure ends with the fatal text appended right after the message, with no separator.
// The missing-file and folder cases below show the whole line.
TEST_F(ConfigTest, UnreadableFilesEndWithTheFatalLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"port: [1\n", "parse "},                  // not YAML
        {"- a\n- b\n", "the document is a list"},  // YAML, but no map of settings
        {"just text\n", "the document is a text"},
    };
    for (const auto& [yaml, message] : cases) {
        SCOPED_TRACE(yaml);
        auto c = load(yaml);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().code, 2);
        EXPECT_THAT(c.error().line,
                    AllOf(HasSubstr(message), EndsWith("Fatal error reading supplied config")));
    }
    auto missing = Init(dir_ / "absent.yml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().line,
              "open " + (dir_ / "absent.yml") +
                  ": No such file or directoryFatal error reading supplied config");
    auto folder = Init(dir_.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().line,
              "read " + dir_.path() + ": Is a directoryFatal error reading supplied config");
}

// An anchor set under an unknown key still serves an alias elsewhere. A cyclic alias ends in a
// failure with code 2 instead of endless recursion.
TEST_F(ConfigTest, AliasesShareNodesAndCyclesFail) {
    auto c = load("base: &b {type: 1}\nclient: *b\nws: &w wss://a\napi_base: {ws: *w}\n");
    ASSERT_TRUE(c) << c.error().line;
    EXPECT_EQ(c->Client.Type, 1);
    EXPECT_EQ(c->ApiBase.Ws, "wss://a");

    auto cyclic = load("client: &c {type: *c}\n");
    ASSERT_FALSE(cyclic);
    EXPECT_EQ(cyclic.error().code, 2);
}

// Every non-section key follows its variable; the value is converted like a quoted file value.
TEST_F(ConfigTest, EnvironmentOverridesEveryKey) {
    // field turns the target value into text so that numeric and text fields compare the same way.
    struct Case {
        const char* variable;
        const char* value;
        std::function<std::string(const Configuration&)> field;
        std::string want;
    };
    auto num = [](std::int64_t v) { return std::to_string(v); };
    const Case cases[] = {
        {"PORT", "5000", [&](auto& c) { return num(c.Port); }, "5000"},
        {"DEVICEID", " spaced id ", [](auto& c) { return c.DeviceID; }, " spaced id "},
        {"CUSTOMERID", "-3", [&](auto& c) { return num(c.CustomerID); }, "-3"},
        {"CERTREADSECOND", "9", [&](auto& c) { return num(c.CertReadSecond); }, "9"},
        {"UPDATE_URL", "https://env/u", [](auto& c) { return c.UpdateURL; }, "https://env/u"},
        {"CLIENT_TYPE", "1", [&](auto& c) { return num(c.Client.Type); }, "1"},
        {"API_BASE_ZORBU2", "z", [](auto& c) { return c.ApiBase.Zorbu2; }, "z"},
        {"API_BASE_QUVO", "q", [](auto& c) { return c.ApiBase.Quvo; }, "q"},
        {"API_BASE_THIRD", "t", [](auto& c) { return c.ApiBase.Third; }, "t"},
        {"API_BASE_WS", "wss://env/ws", [](auto& c) { return c.ApiBase.Ws; }, "wss://env/ws"},
        {"JEXA_BASEURL", "jb", [](auto& c) { return c.Jexa.BaseURL; }, "jb"},
        {"JEXA_USERNAME", "ju", [](auto& c) { return c.Jexa.Username; }, "ju"},
        {"JEXA_PASSWORD", "jp", [](auto& c) { return c.Jexa.Password; }, "jp"},
        {"ZORBU2_BASEURL", "zb", [](auto& c) { return c.Zorbu2.BaseURL; }, "zb"},
        {"REDIS_PASSWORD", "rp", [](auto& c) { return c.Redis.Password; }, "rp"},
        {"REDIS_IDLE_TIMEOUT", "0x10", [&](auto& c) { return num(c.Redis.IdleTimeout); }, "16"},
        {"REDIS_ADDRESS", "ra", [](auto& c) { return c.Redis.Address; }, "ra"},
        {"TOKENINFOS", R"([{"serialId":"E1","pin":"9999","keys":["x"]}])",
         [](auto& c) {
             return c.TokenInfos.size() == 1
                        ? c.TokenInfos[0].SerialID + "/" + c.TokenInfos[0].Pin + "/" +
                              c.TokenInfos[0].Keys.at(0)
                        : "size " + std::to_string(c.TokenInfos.size());
         },
         "E1/9999/x"},
        {"TOKENINFOS", "{serialId: E2, pin: '1'}",
         [](auto& c) { return c.TokenInfos.at(0).SerialID; }, "E2"},
    };
    // There is one case for each of the 18 bindings, plus a second TOKENINFOS case, so a new
    // binding fails this check until it gets a case. Note that DEVICEID keeps its spaces, "0x10"
    // becomes 16, and TOKENINFOS takes a JSON list or a single map in place of the file's entry.
    ASSERT_EQ(bindEnvs().size(), 18u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        // The variable is restored, to unset by the fixture, at the end of each iteration.
        ScopedEnv set(c.variable, c.value);
        // No such key in the file (and no client or api_base section at all) still binds.
        auto cfg = load("tokenInfos: [{serialId: FILE}]\n");
        ASSERT_TRUE(cfg) << cfg.error().line;
        EXPECT_EQ(c.field(*cfg), c.want);
    }
}

// A variable set to an empty string leaves the file's value in place. A non-empty but invalid
// value fails, and the line names both the key and the variable.
TEST_F(ConfigTest, SetButEmptyVariableDoesNotOverride) {
    const std::string yaml = "port: 4100\napi_base: {ws: wss://file/ws}\n";
    {
        ScopedEnv ws("API_BASE_WS", "wss://env/ws");
        auto c = load(yaml);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->ApiBase.Ws, "wss://env/ws");
    }
    {
        ScopedEnv ws("API_BASE_WS", "");
        ScopedEnv port("PORT", "");
        auto c = load(yaml);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->ApiBase.Ws, "wss://file/ws");
        EXPECT_EQ(c->Port, 4100);
    }
    ScopedEnv port("PORT", "abc");
    auto c = load(yaml);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().line, HasSubstr("port (from PORT): cannot parse \"abc\" as an integer"));
}

// A bare "config.yml" is looked for first under $XDG_CONFIG_HOME/tavro-sign when that path is
// absolute, then under $HOME/.config/tavro-sign, then in the resources folder. Any other name is
// opened as given.
TEST_F(ConfigTest, SearchOrder) {
    const std::string resources = dir_ / "bin";
    const std::string xdg = dir_ / "xdg";
    const std::string home = dir_ / "home";
    for (const std::string& d : {resources, xdg, xdg + "/tavro-sign", home, home + "/.config",
                                 home + "/.config/tavro-sign"}) {
        // The parents come before their children in the list, and mkdir 0700 must succeed for each
        // one.
        ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    }
    WriteFile(resources + "/config.yml", "port: 1111\n");
    WriteFile(xdg + "/tavro-sign/config.yml", "port: 2222\n");
    WriteFile(home + "/.config/tavro-sign/config.yml", "port: 3333\n");
    ScopedEnv h("HOME", home);
    auto port = [&](const std::string& name) {
        // -1 marks a failed load, because no case here expects that port.
        auto c = InitConfig(name, resources);
        return c ? c->Port : -1;
    };
    {
        ScopedEnv x("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(port("config.yml"), 2222);
        EXPECT_EQ(port(resources + "/config.yml"), 1111);  // any other name is used as given
    }
    {
        ScopedEnv x("XDG_CONFIG_HOME", "relative/xdg");  // not absolute: the home folder's
        // A relative XDG_CONFIG_HOME is skipped, so the home file wins even though the resources
        // folder also has one.
        EXPECT_EQ(port("config.yml"), 3333);
    }
    ::unlink((home + "/.config/tavro-sign/config.yml").c_str());
    {
        ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(port("config.yml"), 1111);
        ::unlink((resources + "/config.yml").c_str());
        auto c = InitConfig("config.yml", resources);
        ASSERT_FALSE(c);
        // When no candidate exists, the line names the resources folder's path, the last place
        // searched.
        EXPECT_EQ(c.error().line, "open " + resources +
                                      "/config.yml: No such file or directoryFatal error reading "
                                      "supplied config");
    }
}

}  // namespace
}  // namespace tavro::config
