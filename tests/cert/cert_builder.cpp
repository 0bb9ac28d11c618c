/*
 * Builds DER certificates and hand-made DER pieces for tests, and parses DER into an editable tree
 * that re-encodes. makeCert fills an OpenSSL X509 from a recipe, using keys that testKey generates
 * once per kind and shares for the whole process. The tlv, cat, oid, atv and name helpers compose
 * encodings byte by byte, so a test can hand makeCert SAN contents that OpenSSL's own builders
 * would not produce. DerNode::parse and DerNode::encode round-trip a tree, and lengthOctets lets a
 * test force a long-form length. Every failure throws std::runtime_error naming the step.
 */
#include "cert/cert_builder.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tavro::cert::testcert {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Binds the OpenSSL free function at compile time, so the owner aliases below carry no function
// pointer.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using X509Owner = std::unique_ptr<X509, Free<X509, X509_free>>;
using NameOwner = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;
using TimeOwner = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>>;
using ExtOwner = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using KeyOwner = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;

// Entries are appended in order; sameRdn passes set -1 so the entry joins the previous RDN,
// otherwise 0 starts a new RDN. The 1 given to OBJ_txt2obj accepts only dotted numeric OIDs, not
// short names.
NameOwner makeName(const std::vector<Attr>& attrs) {
    NameOwner name(X509_NAME_new());
    check(name != nullptr, "name");
    for (const auto& a : attrs) {
        std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT, ASN1_OBJECT_free>> obj(
            OBJ_txt2obj(a.oid.c_str(), 1));
        check(obj != nullptr, "attribute type");
        check(X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), a.type,
                                         reinterpret_cast<const unsigned char*>(a.value.data()),
                                         static_cast<int>(a.value.size()), -1,
                                         a.sameRdn ? -1 : 0) == 1,
              "attribute");
    }
    return name;
}

// A 13-character text is read as UTCTime (YYMMDDHHMMSSZ); any other length as GeneralizedTime,
// e.g. "20300101000000Z" with 15 characters.
TimeOwner makeTime(const std::string& text) {
    TimeOwner t(ASN1_TIME_new());
    check(t != nullptr, "time");
    const int ok = text.size() == 13 ? ASN1_UTCTIME_set_string(t.get(), text.c_str())
                                     : ASN1_GENERALIZEDTIME_set_string(t.get(), text.c_str());
    check(ok == 1, "time text");
    return t;
}

// Both issuer and subject are the certificate itself, and there is no config database, so the
// value must be inline text such as "critical,digitalSignature".
void addConfExtension(X509* x, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    ExtOwner ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    check(X509_add_ext(x, ext.get(), -1) == 1, "add extension");
}

// Short form below 0x80; otherwise a count byte and big-endian length bytes, e.g. 300 = 0x012C
// gives 82 01 2C.
void encodeLength(Bytes& out, std::size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    Bytes len;
    for (; n != 0; n >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(n & 0xFF));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
}

// Reads one TLV at pos and leaves pos just past it; constructed content is parsed recursively
// until it is used up.
DerNode parseOne(const Bytes& der, std::size_t& pos) {
    check(pos + 2 <= der.size(), "der: short");
    DerNode node;
    node.tag = der[pos++];
    std::size_t len = der[pos++];
    if (len & 0x80) {
        const std::size_t n = len & 0x7F;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | der[pos++];
    }
    check(pos + len <= der.size(), "der: length");
    Bytes content(der.begin() + static_cast<long>(pos), der.begin() + static_cast<long>(pos + len));
    pos += len;
    // Constructed nodes keep only children and primitive nodes only content, which is what encode
    // relies on.
    if (node.constructed()) {
        std::size_t inner = 0;
        while (inner < content.size()) node.children.push_back(parseOne(content, inner));
    } else {
        node.content = std::move(content);
    }
    return node;
}

}  // namespace

// The map and mutex make each key kind generated at most once and shared by every certificate of
// that kind; the returned pointer stays owned by the cache.
EVP_PKEY* testKey(KeyKind kind) {
    static std::mutex mu;
    static std::map<KeyKind, KeyOwner> keys;
    std::lock_guard lock(mu);
    auto& slot = keys[kind];
    if (!slot) {
        switch (kind) {
            case KeyKind::EcP224:
                slot.reset(EVP_EC_gen("P-224"));
                break;
            case KeyKind::EcP256:
                slot.reset(EVP_EC_gen("P-256"));
                break;
            case KeyKind::EcP384:
                slot.reset(EVP_EC_gen("P-384"));
                break;
            case KeyKind::EcP521:
                slot.reset(EVP_EC_gen("P-521"));
                break;
            case KeyKind::Rsa2048:
                slot.reset(EVP_RSA_gen(2048));
                break;
            case KeyKind::Ed25519:
                slot.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
                break;
        }
        check(slot != nullptr, "key");
    }
    return slot.get();
}

Bytes makeCert(const CertRecipe& recipe) {
    X509Owner x(X509_new());
    check(x != nullptr, "x509");
    // The value 2 means X.509 v3, which extensions need.
    check(X509_set_version(x.get(), 2) == 1, "version");

    BIGNUM* bn = nullptr;
    // serialHex is read as hexadecimal; BN_hex2bn returns 0 when no digits parse.
    check(BN_hex2bn(&bn, recipe.serialHex.c_str()) != 0, "serial");
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    check(serial != nullptr, "serial integer");
    X509_set_serialNumber(x.get(), serial);
    ASN1_INTEGER_free(serial);

    auto subject = makeName(recipe.subject);
    // An empty issuer list makes the certificate self-issued under the subject name.
    auto issuer = makeName(recipe.issuer.empty() ? recipe.subject : recipe.issuer);
    check(X509_set_subject_name(x.get(), subject.get()) == 1, "subject");
    check(X509_set_issuer_name(x.get(), issuer.get()) == 1, "issuer");
    // The set1 calls take their own copy, so the temporary time owner may free it at the end of
    // the statement.
    check(X509_set1_notBefore(x.get(), makeTime(recipe.notBefore).get()) == 1, "notBefore");
    check(X509_set1_notAfter(x.get(), makeTime(recipe.notAfter).get()) == 1, "notAfter");

    EVP_PKEY* key = testKey(recipe.key);
    check(X509_set_pubkey(x.get(), key) == 1, "pubkey");

    // recipe.san holds ready GeneralNames DER, placed verbatim as a non-critical extension value,
    // so malformed names reach the code under test as written.
    if (recipe.san) {
        std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>> os(
            ASN1_OCTET_STRING_new());
        check(ASN1_OCTET_STRING_set(os.get(), recipe.san->data(),
                                    static_cast<int>(recipe.san->size())) == 1,
              "san");
        ExtOwner ext(X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, os.get()));
        check(ext != nullptr && X509_add_ext(x.get(), ext.get(), -1) == 1, "san extension");
    }
    if (!recipe.keyUsage.empty()) addConfExtension(x.get(), NID_key_usage, recipe.keyUsage);
    if (!recipe.extKeyUsage.empty())
        addConfExtension(x.get(), NID_ext_key_usage, recipe.extKeyUsage);

    // Ed25519 is signed with a null digest, as OpenSSL requires for that key type.
    if (recipe.key == KeyKind::Ed25519) {
        check(X509_sign(x.get(), key, nullptr) > 0, "sign");
    } else {
        const EVP_MD* md = EVP_get_digestbyname(recipe.digest.c_str());
        check(md != nullptr, "digest");
        // PSS salt length equals the digest length; pctx belongs to mctx and is not freed
        // separately.
        if (recipe.pss) {
            std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>> mctx(EVP_MD_CTX_new());
            EVP_PKEY_CTX* pctx = nullptr;
            check(EVP_DigestSignInit(mctx.get(), &pctx, md, nullptr, key) == 1, "pss init");
            check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "pss padding");
            check(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1, "pss salt");
            check(X509_sign_ctx(x.get(), mctx.get()) > 0, "pss sign");
        } else {
            check(X509_sign(x.get(), key, md) > 0, "sign");
        }
    }

    // The first call only measures; the second writes and advances p.
    const int len = i2d_X509(x.get(), nullptr);
    check(len > 0, "encode");
    Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    return der;
}

// Prepends the tag and the minimal length, e.g. tag 0x0C with "ab" gives 0C 02 61 62.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    encodeLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes tlv(std::uint8_t tag, std::string_view content) {
    return tlv(tag, Bytes(content.begin(), content.end()));
}

// Concatenates in the order given, with no framing of its own.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The result includes the 06 tag and length, ready to drop into a SEQUENCE.
Bytes oid(std::string_view dotted) {
    std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT, ASN1_OBJECT_free>> obj(
        OBJ_txt2obj(std::string(dotted).c_str(), 1));
    check(obj != nullptr, "oid");
    const int len = i2d_ASN1_OBJECT(obj.get(), nullptr);
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(obj.get(), &p);
    return out;
}

Bytes nameDer(const std::vector<Attr>& attrs) {
    auto name = makeName(attrs);
    const int len = i2d_X509_NAME(name.get(), nullptr);
    check(len > 0, "name encode");
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_X509_NAME(name.get(), &p);
    return out;
}

// One AttributeTypeAndValue SEQUENCE; the caller picks the string tag, e.g. 0x0C for UTF8String.
Bytes atv(std::string_view type, std::uint8_t tag, std::string_view value) {
    return tlv(0x30, cat({oid(type), tlv(tag, value)}));
}

// Entries must already carry their GeneralName context tags; only the outer SEQUENCE is added.
Bytes generalNames(std::initializer_list<Bytes> entries) {
    return tlv(0x30, cat(entries));
}

// otherName as [0] holding the type-id and an explicit [0] around value.
Bytes otherName(std::string_view typeId, const Bytes& value) {
    return tlv(0xA0, cat({oid(typeId), tlv(0xA0, value)}));
}

// directoryName as [4] wrapped around the complete Name encoding.
Bytes directoryName(const std::vector<Attr>& attrs) {
    return tlv(0xA4, nameDer(attrs));
}

// Follows child indices from this node, e.g. {1, 0} is the first child of the second child; an
// empty path returns this node.
DerNode& DerNode::at(const std::vector<std::size_t>& path) {
    DerNode* n = this;
    for (std::size_t i : path) {
        check(i < n->children.size(), "der path");
        n = &n->children[i];
    }
    return *n;
}

// A constructed node is rebuilt from its children, so its content field is ignored. lengthOctets 0
// gives the minimal length; otherwise exactly that many length bytes, e.g. 2 with 5 content bytes
// gives 82 00 05, a non-minimal encoding.
Bytes DerNode::encode() const {
    Bytes inner = content;
    if (constructed()) {
        inner.clear();
        for (const auto& c : children) {
            const Bytes e = c.encode();
            inner.insert(inner.end(), e.begin(), e.end());
        }
    }
    if (lengthOctets == 0) return tlv(tag, inner);
    check(lengthOctets <= sizeof(std::size_t), "length octets");
    Bytes out{tag, static_cast<std::uint8_t>(0x80 | lengthOctets)};
    for (std::size_t i = lengthOctets; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>((inner.size() >> (8 * i)) & 0xFF));
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// The input must be exactly one TLV; trailing bytes throw.
DerNode DerNode::parse(const Bytes& der) {
    std::size_t pos = 0;
    DerNode n = parseOne(der, pos);
    check(pos == der.size(), "der: trailing");
    return n;
}

// Sized at 4 characters per started 3 bytes plus the terminator EVP_EncodeBlock writes; it adds no
// line breaks, and resize drops the terminator, e.g. 4 bytes give 8 characters.
std::string base64(const Bytes& der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(),
                                  static_cast<int>(der.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace tavro::cert::testcert
