// The request dispatcher seen from a web page: every message goes over a real WebSocket through
// the local API server into the service, whose caller-token check talks HTTPS to a stub.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/errors.hpp"
#include "service/agent_fixture.hpp"
#include "util/cancellation.hpp"

namespace tavro::servicetest {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// One Agent is shared by every test of this suite. It is built in SetUpTestSuite and deleted in
// TearDownTestSuite, so the WebSocket server and the stub account endpoint start only once.
// Per-test state is reset in SetUp instead.
class HandlerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { agent_ = new Agent(); }
    static void TearDownTestSuite() {
        delete agent_;
        agent_ = nullptr;
    }
    // Each test starts with the account stub answering HTTP 200 with code 200 and with no desktop.
    // A stub reply changed by a table row, or a ScriptedDesktop installed by an earlier test,
    // therefore never carries over into the next test.
    void SetUp() override {
        agent_->stub.SetReply(rig::StubReply{200, R"({"code":200})", {}, {}, false});
        agent_->service->SetDesktop(nullptr);
    }

    Agent& agent() { return *agent_; }
    // Counts every request the stub has recorded since the shared agent started. Tests only use
    // differences of it (after minus before), because the count keeps growing across tests.
    std::size_t calls() const { return agent_->stub.Requests().size(); }

    static Agent* agent_;
};
Agent* HandlerTest::agent_ = nullptr;

// One case of the table test: the message sent, the stub reply set before it, and the expected
// envelope code and message text.
struct Row {
    const char* name;
    std::string message;
    std::optional<rig::StubReply> account;  // the account endpoint's reply; none: not called
    std::int64_t code;
    std::string text;  // the envelope's message
};

// All rows run in order on a single connection. A row without an account reply leaves the stub as
// the last row set it, which does not matter because such rows expect the stub not to be called at
// all.
TEST_F(HandlerTest, RepliesOfEveryFailureAndEdgeCase) {
    const auto ok = rig::StubReply{200, R"({"code":200})", {}, {}, false};
    // The 400 rows expect no account call, so JSON parsing and validation come before the
    // caller-token check. The refused caller with a short PIN gets 401, not 1009, so the token
    // check comes before the PIN length checks. The line-break token makes no call either, and the
    // request is refused without reaching the stub. Rows with code 200 in a 500 reply, or no code
    // at all, show that only the JSON code is read, never the HTTP status.
    const std::vector<Row> rows = {
        {"not json", "hello", std::nullopt, 400, "bad request json"},
        {"type as text", R"({"token":"t","type":"10"})", std::nullopt, 400, "bad request json"},
        {"negative type", R"({"token":"t","type":-10})", std::nullopt, 400, "bad request json"},
        {"fractional step", R"({"token":"t","type":10,"step":1.5})", std::nullopt, 400,
         "bad request json"},
        {"data after the value", R"({"token":"t","type":10} {})", std::nullopt, 400,
         "bad request json"},
        {"missing token", R"({"type":10})", std::nullopt, 400, "bad request validation"},
        {"type 0", R"({"token":"t","type":0})", std::nullopt, 400, "bad request validation"},
        {"step 3 without new_pin", R"({"token":"t","type":562,"step":3,"pin":"1234"})",
         std::nullopt, 400, "bad request validation"},
        {"step 4 without puk_code", R"({"token":"t","type":562,"step":4,"new_pin":"1234"})",
         std::nullopt, 400, "bad request validation"},
        {"line break in the token", "{\"token\":\"t\\r\\nX-Extra: 1\",\"type\":10}", std::nullopt,
         500, ""},
        {"HTTP error with code 200 accepts", R"({"token":"t","type":10})",
         rig::StubReply{500, R"({"code":200})", {}, {}, false}, 200, "success"},
        {"code 401 refuses", R"({"token":"t","type":10})",
         rig::StubReply{200, R"({"code":401})", {}, {}, false}, 401, "Алдаатай токен"},
        {"no code refuses", R"({"token":"t","type":10})",
         rig::StubReply{200, R"({"message":"ok"})", {}, {}, false}, 401, "Алдаатай токен"},
        {"reply not JSON", R"({"token":"t","type":10})",
         rig::StubReply{200, "<html>", {}, {}, false}, 500,
         "invalid character '<' looking for beginning of value"},
        {"empty reply", R"({"token":"t","type":10})", rig::StubReply{200, "", {}, {}, false}, 500,
         "EOF"},
        {"code as text", R"({"token":"t","type":10})",
         rig::StubReply{200, R"({"code":"200"})", {}, {}, false}, 500,
         "json: cannot unmarshal string into Go struct field TokenResponse.code of type int64"},
        {"short PIN of a refused caller", R"({"token":"t","type":562,"step":2,"pin":"123"})",
         rig::StubReply{200, R"({"code":403})", {}, {}, false}, 401, "Алдаатай токен"},
        {"short PIN", R"({"token":"t","type":562,"step":2,"pin":"123"})", ok, 1009,
         InvalidPinLen{}.Error()},
        {"short new PIN", R"({"token":"t","type":562,"step":3,"pin":"1234","new_pin":"12"})", ok,
         1010, InvalidNewPinLen{}.Error()},
        {"short PUK", R"({"token":"t","type":562,"step":4,"puk_code":"1234567","new_pin":"1234"})",
         ok, 1011, InvalidPukLen{}.Error()},
        {"four-byte PIN passes", R"({"token":"t","type":999,"pin":"1234"})", ok, 1013,
         InvalidType{}.Error()},
        {"four Cyrillic letters pass", R"({"token":"t","type":999,"pin":"абвг"})", ok, 1013,
         InvalidType{}.Error()},
        {"type 999", R"({"token":"t","type":999})", ok, 1013, InvalidType{}.Error()},
        {"ID card step 5", R"({"token":"t","type":289,"step":5})", ok, 1014, InvalidStep{}.Error()},
        {"ID card step 6", R"({"token":"t","type":289,"step":6})", ok, 1014, InvalidStep{}.Error()},
        {"token step 7", R"({"token":"t","type":1330,"step":7})", ok, 1014, InvalidStep{}.Error()},
        {"sign without PIN or desktop", R"({"token":"t","type":818,"step":2})", ok, 1003,
         InvalidPin{}.Error()},
        {"ID card sign without PIN or desktop", R"({"token":"t","type":289,"step":2,"name":"r"})",
         ok, 1003, InvalidPin{}.Error()},
        {"decrypt without PIN or desktop", R"({"token":"t","type":1586,"step":6})", ok, 1003,
         InvalidPin{}.Error()},
        {"keys in any case", R"({"TOKEN":"t","Type":999})", ok, 1013, InvalidType{}.Error()},
    };
    auto ws = agent().connect();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The stub reply is replaced only for rows that carry one. Rows without a reply expect
        // zero calls, so the stale reply is never used.
        if (row.account) agent().stub.SetReply(*row.account);
        const std::size_t before = calls();
        const json reply = json::parse(ws.Request(row.message));
        EXPECT_EQ(reply["code"], row.code);
        // An empty expected text skips the message check. The line-break row uses this, because
        // only its code is pinned.
        if (!row.text.empty()) {
            EXPECT_EQ(reply["message"], row.text);
        }
        // Every row, whether success or failure, expects a null result.
        EXPECT_TRUE(reply["result"].is_null());
        // Exactly one account request for a row that reaches the token check, none for a row
        // rejected earlier. So the check is neither repeated nor skipped within one request.
        EXPECT_EQ(calls() - before, row.account ? 1u : 0u);
    }
}

// The "app" field picks the account path. Only the exact upper-case names QUVO, THIRD_EMP and
// THIRD_WIDGET get their own paths. Lower case, empty or unknown names all fall back to
// /z/account.
TEST_F(HandlerTest, TokenCheckRequestAndEndpointOfEachApp) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"QUVO", "/q/profile"},
        {"THIRD_EMP", "/t/auth/employee"},
        {"THIRD_WIDGET", "/t/auth/widget"},
        {"quvo", "/z/account"},
        {"", "/z/account"},
        {"ZORBU2", "/z/account"},
        {"third_emp", "/z/account"},
    };
    auto ws = agent().connect();
    for (const auto& [app, path] : rows) {
        SCOPED_TRACE(app);
        const std::size_t before = calls();
        const json reply =
            json::parse(ws.Request(json{{"app", app}, {"token", "tok-1"}, {"type", 10}}.dump()));
        EXPECT_EQ(reply["code"], 200);
        const auto requests = agent().stub.Requests();
        // One new request per message, even though every message carries the same token tok-1. A
        // passed check is not remembered between messages.
        ASSERT_EQ(requests.size(), before + 1);
        const auto& r = requests.back();
        // The check is a bodyless GET that carries the caller's token only in a Bearer
        // Authorization header.
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, path);
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_TRUE(r.body.empty());
    }
}

TEST_F(HandlerTest, TypeTenAnswersTheStoredDeviceList) {
    auto ws = agent().connect();
    // An empty SharedDevices answers with a null result. An empty vector (below) answers with []
    // instead, so "no list stored" and "no devices" stay distinct on the wire.
    agent().devices->Update(SharedDevices{});
    EXPECT_EQ(
        ws.Request(R"({"token":"t","type":10,"step":4,"puk_code":"12345678","new_pin":"1234"})"),
        R"({"code":200,"message":"success","result":null})");

    auto d = std::make_shared<Device>();
    d->Slot = 1;
    d->Name = "Token <1>";
    d->Serial = "ABC";  // never on the wire
    d->Type = 562;
    d->TypeName = requestTypeName(562);
    agent().devices->Update(std::vector<std::shared_ptr<const Device>>{d});
    EXPECT_EQ(
        ws.Request(R"({"token":"t","type":10})"),
        R"({"code":200,"message":"success","result":[{"slot":1,"name":"Token \u003c1\u003e","type":562,)"
        R"("type_name":"Тридум"}]})");
    // Replacing the list with an empty vector yields an empty array, not null.
    agent().devices->Update(std::vector<std::shared_ptr<const Device>>{});
    EXPECT_EQ(ws.Request(R"({"token":"t","type":10})"),
              R"({"code":200,"message":"success","result":[]})");
}

// This type and step go to the smart-card driver rather than the stored list. The test expects
// exactly one reader from the agent's card rig.
TEST_F(HandlerTest, IdCardStepsReachTheCardDriver) {
    auto ws = agent().connect();
    const json reply = json::parse(ws.Request(R"({"token":"t","type":289,"step":0})"));
    EXPECT_EQ(reply["code"], 200);
    ASSERT_TRUE(reply["result"].is_array());
    ASSERT_EQ(reply["result"].size(), 1u);
    EXPECT_EQ(reply["result"][0]["name"], "Test Reader 00 00");
}

// Each malformed message gets its own error reply, and the connection stays usable afterwards. The
// last request, still answered with 1013, proves this.
TEST_F(HandlerTest, MessagesThatAreNotJsonKeepTheConnectionOpen) {
    auto ws = agent().connect();
    struct Bad {
        std::string message;
        bool binary;  // a text message must be UTF-8, so raw bytes go as binary
        std::string text;
    };
    const std::string invalidType = InvalidType{}.Error();
    // Top-level arrays, deep or not, are rejected like any non-object. "null" parses but fails
    // validation. A 5000-deep value under an unknown key is parsed and ignored, so that message
    // reaches the type check. A token holding an invalid UTF-8 byte also reaches the type check.
    const std::vector<Bad> bad = {
        {"", false, "bad request json"},
        {"{", false, "bad request json"},
        {"\xff\xfe", true, "bad request json"},
        {"{\"token\":\"t\xff\",\"type\":999}", true, invalidType},
        {std::string(20000, '['), false, "bad request json"},
        {std::string(9000, '[') + std::string(9000, ']'), false, "bad request json"},
        {R"({"token":"t","type":999,"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
         false, invalidType},
        {"[1,2,3]", false, "bad request json"},
        {"null", false, "bad request validation"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.message.substr(0, 40));
        if (b.binary) {
            ws.SendBinary(b.message);
        } else {
            ws.SendText(b.message);
        }
        const auto reply = ws.Read();
        // The reply's frame type mirrors the request: a text message is answered as text, a binary
        // one as binary.
        EXPECT_EQ(reply.text, !b.binary);
        // A substring match is used, since the parser may add detail after the fixed text.
        EXPECT_THAT(std::string(json::parse(reply.data)["message"]), HasSubstr(b.text));
    }
    EXPECT_EQ(json::parse(ws.Request(R"({"token":"t","type":999})"))["code"], 1013);
}

// This ScriptedDesktop is given no answer, so every prompt closes without a PIN. Each request then
// ends with 1003 before any driver is reached. The desktop records the context each prompt was
// asked to show.
TEST_F(HandlerTest, PinPromptNamesActionSystemAndDevice) {
    auto desktop = std::make_shared<ScriptedDesktop>();
    agent().service->SetDesktop(desktop);
    // The prompt's System is the host and port of the account endpoint, which here is the local
    // stub.
    const std::string host = "127.0.0.1:" + std::to_string(agent().stub.port());
    // The window closes without a PIN: 1003, and the driver is never reached.
    auto ws = agent().connect();
    EXPECT_EQ(json::parse(ws.Request(R"({"token":"t","type":1074,"step":2})"))["code"], 1003);
    EXPECT_EQ(json::parse(ws.Request(R"({"app":"QUVO","token":"t","type":1330,"step":5})"))["code"],
              1003);
    EXPECT_EQ(
        json::parse(ws.Request(R"({"app":"THIRD_EMP","token":"t","type":818,"step":6})"))["code"],
        1003);
    EXPECT_EQ(json::parse(ws.Request(R"({"token":"t","type":289,"step":2})"))["code"], 1003);
    // One prompt per request, in request order. Each prompt names the action and the device for
    // the request's type and step.
    const auto contexts = desktop->contexts();
    ASSERT_EQ(contexts.size(), 4u);
    EXPECT_EQ(contexts[0].Action, "Гарын үсэг зурах");
    EXPECT_EQ(contexts[0].System, host);
    EXPECT_EQ(contexts[0].Device, "Нью компас Кэй [msign]");
    EXPECT_EQ(contexts[1].Action, "Шифрлэх");
    EXPECT_EQ(contexts[1].Device, "Safenet");
    EXPECT_EQ(contexts[2].Action, "Шифр тайлах");
    EXPECT_EQ(contexts[2].Device, "МонПасс");
    EXPECT_EQ(contexts[3].Device, "Иргэний үнэмлэх");
    // A request that carries its PIN opens no window.
    EXPECT_NE(json::parse(ws.Request(R"({"token":"t","type":562,"step":2,"pin":"1234"})"))["code"],
              1003);
    // The count is still four, so the PIN-carrying request opened no window.
    EXPECT_EQ(desktop->contexts().size(), 4u);
}

// Watching a page for its leave costs, so only a request that may wait, on a device or on the
// user, asks for its cancellation.
TEST_F(HandlerTest, OnlyDeviceRequestsAskForTheirCancellation) {
    // Counts the calls to Watch and hands out a token from its own source. That source is never
    // stopped, so every request runs to its end.
    struct Counting final : util::Cancellation::Watcher {
        std::stop_token Watch() override {
            ++asked;
            return source.get_token();
        }
        int asked = 0;
        std::stop_source source;
    };
    // Type 10, an unknown type, a missing type and bad JSON never ask for cancellation. Each of
    // the three device requests asks exactly once.
    const std::pair<const char*, int> rows[] = {
        {R"({"token":"t","type":10})", 0},
        {R"({"token":"t","type":999})", 0},
        {R"({"token":"t"})", 0},
        {"{", 0},
        {R"({"token":"t","type":562,"step":0})", 1},
        {R"({"token":"t","type":289,"step":1})", 1},
        {R"({"token":"t","type":1074,"step":2})", 1},
    };
    for (const auto& [message, asked] : rows) {
        SCOPED_TRACE(message);
        Counting watcher;
        (void)agent().service->Handler(message, util::Cancellation(watcher));
        EXPECT_EQ(watcher.asked, asked);
    }
}

// With empty base URLs the check targets a bare path, so the 500 message names "/account". The PIN
// context's System is then empty too.
TEST(HandlerSetup, MissingBaseUrlFailsTheTokenCheck) {
    auto devices = std::make_shared<DeviceList>();
    PkService::Options options;
    options.sCard = NewSCardDrive(std::make_shared<EmptyReaders>());
    auto svc = New({}, {}, "", 0, devices, "/nonexistent", std::move(options));
    const json reply = json::parse(svc->Handler(R"({"token":"t","type":10})"));
    EXPECT_EQ(reply["code"], 500);
    EXPECT_THAT(std::string(reply["message"]), HasSubstr("/account"));
    EXPECT_EQ(svc->pinContext(SignatureRequest{}).System, "");
}

// A 300 ms check time-out against a stub that waits 3 s before answering. The 2 s bound leaves
// slack but still proves the stub's delay was not waited out.
TEST(HandlerSetup, SlowAccountEndpointRunsIntoTheTimeOut) {
    Agent agent(AgentOptions{.callerTokenTimeout = std::chrono::milliseconds(300)});
    agent.stub.SetReply(
        rig::StubReply{200, R"({"code":200})", {}, std::chrono::milliseconds(3000), false});
    const auto start = std::chrono::steady_clock::now();
    const json reply = json::parse(agent.service->Handler(R"({"token":"t","type":10})"));
    EXPECT_EQ(reply["code"], 500);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Peak resident memory of this process, in bytes.
std::uint64_t peakRss() {
    // ru_maxrss is a peak in kilobytes on Linux, hence the factor 1024. Being a peak, it never
    // falls, so a difference shows only new growth.
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
}

// A hostile or broken account endpoint: each answer is a 500 within the real bound, memory stays
// where it was, the token never travels in clear text, and the next caller is served as usual.
TEST(HandlerHostileAccount, HugeCompressedAndDowngradedRepliesFailInTime) {
    Agent agent(AgentOptions{.callerTokenTimeout = kCallerTokenTimeout});
    // A plain-HTTP stub used only as the redirect target. The test expects it never to accept a
    // connection.
    rig::HttpsStub plain(rig::HttpsStubOptions{{}, "127.0.0.1", false, /*plain=*/true});
    plain.SetReply(rig::StubReply{200, R"({"code":200})", {}, {}, false});

    rig::StubReply huge{200, R"({"code":200,"message":")", {}, {}, false};
    huge.chunk = std::string(64 * 1024, 'x');
    // 64 KiB times 1600 is 102,400 KiB, which is 100 MiB.
    huge.repeats = 1600;  // 100 MiB
    // The body is gzip-compressed and labelled with Content-Encoding: gzip. The expected message
    // shows that the 32768-byte limit is applied to the decoded body as well.
    const rig::StubReply bomb{
        200, rig::GzipOfZeros(4096), {{"Content-Encoding", "gzip"}}, {}, false};
    struct Row {
        const char* name;
        rig::StubReply account;
        std::string text;
    };
    const Row rows[] = {
        {"100 MiB reply", huge,
         "Get \"" + agent.stub.Url("/z/account") +
             "\": reply body too large: more than 32768 bytes"},
        {"gzip bomb of 4 GiB", bomb,
         "Get \"" + agent.stub.Url("/z/account") +
             "\": reply body too large: more than 32768 bytes"},
        {"redirect to http",
         {302, "", {{"Location", plain.Url("/account")}}, {}, false},
         "Get \"" + plain.Url("/account") + "\": refusing a redirect from https to http"},
    };
    auto ws = agent.connect();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        agent.stub.SetReply(row.account);
        // Peak memory is taken before each request. Growth must stay under 48 MiB (50,331,648
        // bytes), so the 100 MiB reply was never held whole.
        const std::uint64_t peak = peakRss();
        const auto start = std::chrono::steady_clock::now();
        const json reply = json::parse(ws.Request(R"({"token":"secret","type":10})"));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply["code"], 500);
        EXPECT_EQ(reply["message"], row.text);
        // Each failure must come back before the real caller-token time-out ends, not merely at
        // it.
        EXPECT_LT(took, kCallerTokenTimeout);
        EXPECT_LT(peakRss() - peak, 48u << 20);
        // Prints the measured time and memory growth for each row to the test output.
        std::printf("[ figure   ] %s: 500 after %lld ms, peak resident +%llu KiB\n", row.name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    static_cast<unsigned long long>((peakRss() - peak) / 1024));
    }
    // No connection ever reached the plain stub, so the Bearer token was never sent over plain
    // HTTP.
    EXPECT_EQ(plain.Accepts(), 0);
    // After all three failures a normal reply is restored, and the same connection is served with
    // 200.
    agent.stub.SetReply(rig::StubReply{200, R"({"code":200})", {}, {}, false});
    EXPECT_EQ(json::parse(ws.Request(R"({"token":"secret","type":10})"))["code"], 200);
}

// Every proxy variable points at port 1, where nothing listens, and the NO_PROXY variables are
// removed. A client that used a proxy would fail the check, so code 200 shows it connects
// directly.
TEST(HandlerSetup, ProxyVariablesAreIgnored) {
    // Every proxy variable points at a port where nothing listens; NO_PROXY exempts nothing.
    const std::vector<std::pair<const char*, const char*>> vars = {
        {"HTTPS_PROXY", "http://127.0.0.1:1"},
        {"https_proxy", "http://127.0.0.1:1"},
        {"HTTP_PROXY", "http://127.0.0.1:1"},
        {"http_proxy", "http://127.0.0.1:1"},
        {"ALL_PROXY", "http://127.0.0.1:1"},
        {"all_proxy", "http://127.0.0.1:1"},
        {"NO_PROXY", nullptr},
        {"no_proxy", nullptr},
    };
    // Holds each variable's earlier value, with nullopt meaning it was unset, so the loop below
    // can restore the environment exactly.
    std::vector<std::optional<std::string>> saved;
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name);
        saved.push_back(old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::int64_t code = 0;
    {
        // The Agent is built while the proxy variables are set and destroyed at the block's end.
        // The environment is restored before the code is judged.
        Agent agent;
        code = json::parse(agent.service->Handler(R"({"token":"t","type":10})"))["code"];
    }
    for (std::size_t i = 0; i < vars.size(); ++i) {
        if (saved[i]) {
            ::setenv(vars[i].first, saved[i]->c_str(), 1);
        } else {
            ::unsetenv(vars[i].first);
        }
    }
    EXPECT_EQ(code, 200);
}

// The caller-token check runs the service's own certificate check over real handshakes.
TEST(HandlerTls, CertificateCheckOfTheAccountEndpoint) {
    // Each row runs a stub with its own certificate identity against a new service. The rows cover
    // a full chain, a wrong host name, an unknown issuer, and a leaf-only server with and without
    // the intermediate among the trust's extras.
    const auto& pki = rig::TestPki::Get();
    struct TlsRow {
        const char* name;
        rig::ServerIdentity identity;
        bool intermediateInExtras;
        std::int64_t code;
        std::string text;
    };
    std::vector<TlsRow> rows;
    rows.push_back({"full chain", pki.Identity(pki.leaf), false, 200, "success"});
    rows.push_back({"wrong host", pki.Identity(pki.wrong_host_leaf), false, 500,
                    "x509: certificate is valid for wrong.example, not localhost"});
    rows.push_back({"unknown issuer", pki.Identity(pki.other_leaf), false, 500,
                    "x509: certificate signed by unknown authority"});
    rows.push_back({"leaf only, intermediate among the extras", pki.Identity(pki.leaf, false), true,
                    200, "success"});
    rows.push_back(
        {"leaf only, no extras", pki.Identity(pki.leaf, false), false, 500, "unknown authority"});
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig::HttpsStub stub(rig::HttpsStubOptions{row.identity});
        stub.SetReply(rig::StubReply{200, R"({"code":200})", {}, {}, false});
        PkService::Options options;
        // The flag decides whether the intermediate certificate is added to the extras of the
        // trust handed to the service.
        options.trust = pki.Trust(row.intermediateInExtras);
        options.sCard = NewSCardDrive(std::make_shared<EmptyReaders>());
        // The URL uses the host name localhost, so the name check is made against the leaf
        // certificate. The wrong-host leaf fails exactly that check.
        auto svc = New({}, {stub.Url("", "localhost"), "", "", ""}, "", 0,
                       std::make_shared<DeviceList>(), "/nonexistent", std::move(options));
        const json reply = json::parse(svc->Handler(R"({"token":"t","type":10})"));
        EXPECT_EQ(reply["code"], row.code);
        EXPECT_THAT(std::string(reply["message"]), HasSubstr(row.text));
    }
}

// One server sends the full chain and the other only its leaf, and the trust has no extras. An
// intermediate seen in the first server's handshake must not help verify the second server. The
// third request shows the first server still passes afterwards.
TEST(HandlerTls, PeerExtrasDoNotReachAnotherServer) {
    const auto& pki = rig::TestPki::Get();
    rig::HttpsStub full(rig::HttpsStubOptions{pki.Identity(pki.leaf, true)});
    rig::HttpsStub leafOnly(rig::HttpsStubOptions{pki.Identity(pki.leaf, false)});
    for (auto* s : {&full, &leafOnly})
        s->SetReply(rig::StubReply{200, R"({"code":200})", {}, {}, false});
    PkService::Options options;
    options.trust = pki.Trust(false);
    options.sCard = NewSCardDrive(std::make_shared<EmptyReaders>());
    auto svc = New({}, {full.Url(""), leafOnly.Url(""), "", ""}, "", 0,
                   std::make_shared<DeviceList>(), "/nonexistent", std::move(options));
    EXPECT_EQ(json::parse(svc->Handler(R"({"token":"t","type":10})"))["code"], 200);
    const json second = json::parse(svc->Handler(R"({"app":"QUVO","token":"t","type":10})"));
    EXPECT_EQ(second["code"], 500);
    EXPECT_THAT(std::string(second["message"]), HasSubstr("unknown authority"));
    EXPECT_EQ(json::parse(svc->Handler(R"({"token":"t","type":10})"))["code"], 200);
}

// Five checks, one accepted TCP connection: the connection to the account endpoint is kept open
// and reused.
TEST(HandlerTls, ConnectionsToTheAccountEndpointAreReused) {
    Agent agent;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(json::parse(agent.service->Handler(R"({"token":"t","type":10})"))["code"], 200);
    }
    EXPECT_EQ(agent.stub.Accepts(), 1);
}

}  // namespace
}  // namespace tavro::servicetest
