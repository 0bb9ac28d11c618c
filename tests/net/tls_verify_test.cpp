// The server-certificate check, over real TLS handshakes with the HTTPS client against the stub
// server, and on its own where no handshake can show the case.

#include "net/tls_verify.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "common/error_of.hpp"
#include "net/https_client.hpp"
#include "rigs/tls/https_stub.hpp"
#include "rigs/tls/test_pki.hpp"

namespace tavro::net {
namespace {

using rig::HttpsStub;
using rig::TestPki;

struct ServerCase {
    const char* name;
    const rig::Issued& leaf;
    bool send_intermediate;
    bool intermediate_in_extras;
    const char* host;
    const char* error;  // nullptr: the request goes through
};

TEST(VerifyServer, HandshakesPassOrFailAsTheCertificatesSay) {
    const TestPki& pki = TestPki::Get();
    const ServerCase cases[] = {
        {"full chain, IP", pki.leaf, true, false, "127.0.0.1", nullptr},
        {"full chain, name", pki.leaf, true, false, "localhost", nullptr},
        {"leaf only, intermediate among the extras", pki.leaf, false, true, "127.0.0.1", nullptr},
        {"leaf only, intermediate nowhere", pki.leaf, false, false, "127.0.0.1",
         "x509: certificate signed by unknown authority"},
        {"wrong host (IP asked)", pki.wrong_host_leaf, true, false, "127.0.0.1",
         "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
        {"wrong host (name asked)", pki.wrong_host_leaf, true, false, "localhost",
         "x509: certificate is valid for wrong.example, not localhost"},
        {"unknown issuer", pki.other_leaf, false, false, "127.0.0.1",
         "x509: certificate signed by unknown authority"},
        {"expired", pki.expired_leaf, true, false, "127.0.0.1",
         "x509: certificate has expired or is not yet valid: current time "},
        {"client authentication only", pki.client_auth_leaf, true, false, "localhost",
         "x509: certificate specifies an incompatible key usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsStub server({pki.Identity(c.leaf, c.send_intermediate)});
        server.SetReply({200, R"({"code":200})"});
        HttpsClient client({pki.Trust(c.intermediate_in_extras)});
        auto res = client.Get(server.Url("/account", c.host));
        if (c.error == nullptr) {
            ASSERT_TRUE(res) << res.error().message;
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(server.Requests().size(), 1u);
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().kind, HttpError::Kind::Tls);
            EXPECT_NE(res.error().message.find(c.error), std::string::npos) << res.error().message;
            EXPECT_EQ(res.error().message.find("Get \"" + server.Url("/account", c.host) + "\": "),
                      0u)
                << res.error().message;
            EXPECT_TRUE(server.Requests().empty());  // nothing was sent over the failed connection
        }
    }
}

TEST(VerifyServer, PeerExtrasDoNotReachAnotherConnection) {
    const TestPki& pki = TestPki::Get();
    HttpsStub with_chain({pki.Identity(pki.leaf, true)});
    HttpsStub leaf_only({pki.Identity(pki.leaf, false)});
    HttpsClient client({pki.Trust(false)});

    ASSERT_TRUE(client.Get(with_chain.Url()));
    // The intermediate the first server sent must not help the second one.
    auto second = client.Get(leaf_only.Url());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("signed by unknown authority"), std::string::npos)
        << second.error().message;
    EXPECT_TRUE(client.Get(with_chain.Url()));
}

TEST(VerifyServer, OwnFailureTexts) {
    const TestPki& pki = TestPki::Get();
    auto trust = pki.Trust(true);
    std::vector<X509*> none;
    EXPECT_EQ(test::ErrorOf(verifyServer(*trust, "localhost", none)),
              "tls: server sent no certificate");
    std::vector<X509*> chain{pki.leaf.cert.get()};
    EXPECT_EQ(test::ErrorOf(verifyServer(*trust, "", chain)), "tls: no server name to verify");
    EXPECT_TRUE(verifyServer(*trust, "localhost", chain));
    EXPECT_TRUE(verifyServer(*trust, "localhost.", chain));  // a trailing dot names the same host
    EXPECT_TRUE(verifyServer(*trust, "LocalHost", chain));
}

TEST(ExtraIntermediates, EmbeddedTextHoldsTheTwoCertificates) {
    auto certs = ParsePemCertificates(extraIntermediatesPEM);
    ASSERT_TRUE(certs) << certs.error();
    ASSERT_EQ(certs->size(), 2u);
    auto cn = [](X509* c, bool subject) {
        char buf[256] = {};
        X509_NAME_get_text_by_NID(subject ? X509_get_subject_name(c) : X509_get_issuer_name(c),
                                  NID_commonName, buf, sizeof buf);
        return std::string(buf);
    };
    EXPECT_EQ(cn((*certs)[0].get(), true), "Sectigo Public Server Authentication CA DV R36");
    EXPECT_EQ(cn((*certs)[0].get(), false), "Sectigo Public Server Authentication Root R46");
    EXPECT_EQ(cn((*certs)[1].get(), true), "Sectigo Public Server Authentication Root R46");
    EXPECT_EQ(cn((*certs)[1].get(), false), "USERTrust RSA Certification Authority");
    EXPECT_EQ(TrustConfig::System()->intermediates().size(), 2u);
}

// Whether the machine's store holds a certificate of this subject, read the way OpenSSL reads
// it by default (SSL_CERT_FILE and SSL_CERT_DIR included) and apart from the code under test.
bool machineStoreHolds(const X509_NAME* subject) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  &X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
    if (!store || !ctx || X509_STORE_set_default_paths(store.get()) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr) != 1) {
        return false;
    }
    X509_OBJECT* found = X509_STORE_CTX_get_obj_by_subject(ctx.get(), X509_LU_X509, subject);
    X509_OBJECT_free(found);
    ERR_clear_error();
    return found != nullptr;
}

// A server certificate issued by the DV intermediate cannot be made here, so check the bridge
// it would rely on: with only the system roots and the embedded pair, the intermediate itself
// chains up to a root of the system store.
TEST(ExtraIntermediates, BridgeTheIntermediateToTheSystemRoots) {
    auto system = TrustConfig::System();
    ASSERT_EQ(system->intermediates().size(), 2u);
    X509* dv = system->intermediates()[0].get();
    // The roots the pair leads to: R46 (issuer of the DV intermediate) and USERTrust (issuer of
    // the cross-signed R46).
    if (!machineStoreHolds(X509_get_issuer_name(dv)) &&
        !machineStoreHolds(X509_get_issuer_name(system->intermediates()[1].get()))) {
        GTEST_SKIP() << "the system store holds neither the R46 nor the USERTrust root";
    }
    STACK_OF(X509)* pool = sk_X509_new_null();
    sk_X509_push(pool, system->intermediates()[1].get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(ctx, system->roots(), dv, pool), 1);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    const int ok = X509_verify_cert(ctx);
    const int err = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    sk_X509_free(pool);
    EXPECT_EQ(ok, 1) << X509_verify_cert_error_string(err);
}

}  // namespace
}  // namespace tavro::net
