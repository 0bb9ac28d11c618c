// Token requests over the whole road (WebSocket, dispatcher, token driver) against SoftHSM2
// tokens behind the vendor-named shim modules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "rigs/softhsm/softhsm_rig.hpp"
#include "service/agent_fixture.hpp"
#include "util/base64.hpp"

namespace tavro::servicetest {
namespace {

using nlohmann::json;

// These tests send token requests as JSON over a WebSocket to one shared Agent whose library path
// is the SoftHSM2 rig's module directory, holding a single token "T562-road" with one certificate.
// ask stamps every request with token "t" and type 562, the tridium driver, so the step alone
// picks the action: 0 lists devices, 1 lists certificates, 2 signs, 5 encrypts and 6 decrypts.
// SetUp clears the desktop, so a PIN window comes only from a test that sets one. bytesOf turns
// text into raw bytes for signature checks.
std::vector<std::uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

// A failed decode yields an empty byte list instead of stopping the test.
std::vector<std::uint8_t> unb64(const std::string& s) {
    auto decoded = util::Base64DecodeStd(s);
    return decoded ? *decoded : std::vector<std::uint8_t>{};
}

class TokenRoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rig::CertObject c = rig::Cert(1);
        c.subject = {{"CN", "Road User"}, {"O", "Org"}};
        rig::sharedRig().AddTokens({rig::Token("T562-road", {c})});
        // The agent lives for the whole suite as a raw pointer and is deleted in
        // TearDownTestSuite.
        agent_ = new Agent(AgentOptions{.libsPath = rig::sharedRig().LibDir()});
    }
    static void TearDownTestSuite() {
        delete agent_;
        agent_ = nullptr;
    }
    // The agent is shared, so a scripted desktop left by one test is removed before the next one
    // starts.
    void SetUp() override { agent_->service->SetDesktop(nullptr); }

    static json ask(apitest::WsTestClient& ws, json request) {
        request["token"] = "t";
        request["type"] = 562;
        return json::parse(ws.Request(request.dump()));
    }

    static Agent* agent_;
};
Agent* TokenRoad::agent_ = nullptr;

TEST_F(TokenRoad, ListCertificatesAndSignWithThePinInTheRequest) {
    auto ws = agent_->connect();
    const json list = ask(ws, {{"step", 0}});
    ASSERT_EQ(list["code"], 200) << list.dump();
    ASSERT_EQ(list["result"].size(), 1u);
    EXPECT_EQ(list["result"][0]["slot"], 0);
    // A device is named by its slot description (the module's base name here) and token label.
    EXPECT_EQ(list["result"][0]["name"], "ep2003T562-road");

    const json certs = ask(ws, {{"step", 1}, {"slot", 0}});
    ASSERT_EQ(certs["code"], 200) << certs.dump();
    ASSERT_EQ(certs["result"].size(), 1u);
    const std::string cert64 = certs["result"][0]["cert64"];

    const std::string data = "document to sign";
    const json signed_ = ask(ws, {{"step", 2},
                                  {"slot", 0},
                                  {"index", 0},
                                  {"pin", "1234"},
                                  {"data", util::Base64Encode(data)}});
    ASSERT_EQ(signed_["code"], 200) << signed_.dump();
    const std::string certText = signed_["result"]["cert"];
    // The certificate returned with the signature must match both the one listed at step 1 and the
    // DER the rig stored.
    EXPECT_EQ(unb64(certText), unb64(cert64));
    EXPECT_EQ(unb64(certText), rig::sharedRig().Token("T562-road").certs[0].der);
    EXPECT_TRUE(rig::SoftHsmRig::Verify(unb64(certText), bytesOf(data),
                                        unb64(signed_["result"]["signature"])));

    // A wrong PIN in the request gives code 1003, and the message names the device.
    const json wrong =
        ask(ws, {{"step", 2}, {"slot", 0}, {"pin", "9999"}, {"data", util::Base64Encode(data)}});
    EXPECT_EQ(wrong["code"], 1003);
    EXPECT_NE(std::string(wrong["message"]).find("Тридум"), std::string::npos) << wrong.dump();
}

TEST_F(TokenRoad, PinFromTheWindowSignsEncryptsAndDecrypts) {
    auto desktop = std::make_shared<ScriptedDesktop>();
    // The request carries no pin, so the service asks the desktop, whose scripted window answers
    // "1234" until answer is called again.
    desktop->answer("1234");
    agent_->service->SetDesktop(desktop);
    auto ws = agent_->connect();
    ASSERT_EQ(ask(ws, {{"step", 0}})["code"], 200);

    const std::string data = "prompted";
    const json signed_ = ask(ws, {{"step", 2}, {"slot", 0}, {"data", util::Base64Encode(data)}});
    ASSERT_EQ(signed_["code"], 200) << signed_.dump();
    EXPECT_TRUE(rig::SoftHsmRig::Verify(unb64(signed_["result"]["cert"]), bytesOf(data),
                                        unb64(signed_["result"]["signature"])));

    const std::string plain = "сайн байна уу";
    const json enc = ask(ws, {{"step", 5}, {"slot", 0}, {"data", util::Base64Encode(plain)}});
    ASSERT_EQ(enc["code"], 200) << enc.dump();
    // The ciphertext from step 5 is passed back unchanged; the decrypt result comes back as plain
    // text, not base64.
    const json dec = ask(ws, {{"step", 6}, {"slot", 0}, {"data", enc["result"]["data"]}});
    ASSERT_EQ(dec["code"], 200) << dec.dump();
    EXPECT_EQ(dec["result"]["data"], plain);

    const auto contexts = desktop->contexts();
    // Each of the sign, encrypt and decrypt requests asked for the PIN once, in that order, and
    // each prompt named the same device.
    ASSERT_EQ(contexts.size(), 3u);
    EXPECT_EQ(contexts[0].Action, "Гарын үсэг зурах");
    EXPECT_EQ(contexts[1].Action, "Шифрлэх");
    EXPECT_EQ(contexts[2].Action, "Шифр тайлах");
    for (const auto& c : contexts) EXPECT_EQ(c.Device, "Тридум");

    // A wrong PIN typed in the window is the driver's refusal, not the "no PIN" answer.
    desktop->answer("0000");
    const json wrong = ask(ws, {{"step", 2}, {"slot", 0}, {"data", util::Base64Encode(data)}});
    EXPECT_EQ(wrong["code"], 1003);
    // The window did supply a PIN, so the failure message must differ from InvalidPin's text.
    EXPECT_NE(wrong["message"], InvalidPin{}.Error());
}

}  // namespace
}  // namespace tavro::servicetest
