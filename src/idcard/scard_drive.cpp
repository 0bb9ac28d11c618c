/*
 * Drives the ID card through PC/SC to sign, change or unblock the PIN, list readers and read
 * certificates. Every public method holds the one mutex in Shared for its whole run, so card
 * operations never interleave, and copies of an SCardDrive share that state. Sign, ChangePin and
 * ResetPin connect and run openCard's select sequence, then send their commands through runCommand
 * and judge the answer bytes. GetCert and readCard go straight to gerCert. Only ReadAll uses the
 * per-reader cache, timed by the injected clock.
 */
#include "idcard/scard_drive.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string_view>

#include "cert/subject.hpp"
#include "cert/x509.hpp"
#include "idcard/card_commands.hpp"
#include "idcard/card_record.hpp"
#include "log/log.hpp"
#include "pcsc/scard.hpp"
#include "util/base64.hpp"
#include "util/pem.hpp"

namespace tavro {

using idcard::ApduBuffers;
using idcard::Bytes;
using idcard::CardChannel;
using idcard::Header;
using idcard::kReceiveLimit;

// Held through a shared_ptr, so copies of the drive share one context, mutex and cache.
struct SCardDrive::Shared {
    std::shared_ptr<pcsc::CardAccess> scard;
    Clock clock;
    std::mutex mu;
    idcard::deviceCertRes cache;  // touched only by ReadAll, under mu
};

namespace {

constexpr Header kSelect{0x00, 0xA4, 0x04, 0x00};
constexpr Header kGetData{0x00, 0xCA, 0xCF, 0x7F};
constexpr Header kVerifyPin{0x00, 0x20, 0x00, 0x81};
constexpr Header kVerifyPuk{0x00, 0x20, 0x00, 0x82};
constexpr Header kChangeReference{0x00, 0x24, 0x00, 0x81};
constexpr Header kResetRetryCounter{0x00, 0x2C, 0x00, 0x81};
constexpr Header kMseSet{0x00, 0x22, 0x41, 0xB6};
constexpr std::uint8_t kMseData[] = {0x84, 0x01, 0x02, 0x80, 0x01, 0x42};
constexpr Header kPsoHash{0x00, 0x2A, 0x90, 0xA0};
constexpr Header kGetResponse{0x00, 0xC0, 0x00, 0x00};
constexpr Header kComputeSignature{0x00, 0x2A, 0x9E, 0x9A};

// A card that keeps answering 61xx must not keep us busy forever; real signatures need one or
// two rounds.
constexpr int kMaxGetResponseRounds = 64;

// Success texts returned to the client as they are.
constexpr std::string_view kPinChanged = "Пин код амжилттай солигдлоо";
constexpr std::string_view kPinReset = "Пин код амжилттай шинэчилэгдлээ";

// An operation's card connection after the opening commands.
struct Opened {
    std::unique_ptr<pcsc::CardConnection> conn;
    Bytes aid;
};

// Sends SELECT without data, then GET DATA, then SELECT with the AID for the card's ATR. An
// unknown ATR gives an empty AID, which is still sent. Only exchange failures stop it; answer
// statuses are not checked.
std::expected<Opened, Response> openCard(pcsc::CardAccess& scard, const SignatureRequest& req) {
    Opened o;
    o.conn = scard.Connect(req.Name);
    if (!o.conn) return std::unexpected(ResErr(scard.LastErrorText()));
    CardChannel ch{scard, *o.conn};
    ApduBuffers buf;
    if (auto r = runCommand(ch, buf, kSelect, kReceiveLimit, {}); !r)
        return std::unexpected(ResErr(r.error()));
    if (auto r = runCommand(ch, buf, kGetData, kReceiveLimit, {}); !r)
        return std::unexpected(ResErr(r.error()));
    o.aid = idcard::aidForAtr(o.conn->CardAtr()).value_or(Bytes{});
    if (auto r = runCommand(ch, buf, kSelect, kReceiveLimit, o.aid); !r)
        return std::unexpected(ResErr(r.error()));
    return o;
}

// The first byte of an answer that carries only a status word. An empty answer (the card went
// away mid-command) is no refusal of the PIN: it fails the operation with the diagnostic.
std::optional<Response> noStatus(const CardChannel& ch, const ApduBuffers& buf,
                                 std::string_view command) {
    // Any non-empty answer passes, and the caller then checks its first byte.
    if (!buf.answer.empty()) return std::nullopt;
    return ResErr(ch.diagnostic(fmt::format("{}: the card gave no answer", command)));
}

// Decodes a certificate text read from the card: base64 (as the caller decoded it), a PEM
// block's content when the bytes hold one, then DER.
std::expected<cert::DecodedCert, std::string> decodeCardCert(
    std::span<const std::uint8_t> decoded) {
    const std::vector<std::uint8_t> der = util::PemContentOr(decoded);
    return cert::decodeDer(der);
}

}  // namespace

SCardDrive::SCardDrive(std::shared_ptr<pcsc::CardAccess> scard, Clock clock)
    : s_(std::make_shared<Shared>()) {
    s_->scard = std::move(scard);
    // A null clock falls back to steady_clock, the clock of the cache's TimePoint.
    s_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
    // A failure here is only logged; the drive is still built, and later calls report their own
    // errors.
    if (!s_->scard->EstablishContext()) log::Error(s_->scard->LastErrorText());
}

SCardDrive NewSCardDrive() {
    return SCardDrive(std::make_shared<pcsc::SCard>());
}

SCardDrive NewSCardDrive(std::shared_ptr<pcsc::CardAccess> scard, SCardDrive::Clock clock) {
    return SCardDrive(std::move(scard), std::move(clock));
}

Response SCardDrive::Sign(const SignatureRequest& req) const {
    // The lock covers the whole exchange, the optional certificate read included.
    std::lock_guard lock(s_->mu);
    pcsc::CardAccess& scard = *s_->scard;
    auto opened = openCard(scard, req);
    if (!opened) return std::move(opened.error());
    CardChannel ch{scard, *opened->conn};
    ApduBuffers buf;

    {
        // The padded PIN lives only in this block; runCommand appends its bytes to buf.command.
        util::SecretBuffer pin = idcard::padSecret(req.Pin, idcard::kPinPadded);
        if (auto r = runCommand(ch, buf, kVerifyPin, kReceiveLimit, pin); !r)
            return ResErr(r.error());
    }
    // buf.command still holds the PIN after VERIFY; it is cleared here, before any other step.
    buf.command.clear();
    if (auto bad = noStatus(ch, buf, "VERIFY")) return std::move(*bad);
    // Only the first answer byte is checked; anything other than 0x90 counts as a refused PIN, and
    // nothing more is sent.
    if (buf.answer[0] != 0x90) return ResFromErr(InvalidPin{});

    if (auto r = runCommand(ch, buf, kMseSet, kReceiveLimit, kMseData); !r)
        return ResErr(r.error());

    // Decoding comes after VERIFY and MSE SET, so malformed data is reported as BadRequest only
    // after the PIN was checked.
    auto data = util::Base64DecodeStd(req.Data);
    if (!data) return ResFromErr(BadRequest{});
    // The card gets the SHA-256 digest of the decoded data, not the data itself.
    const std::vector<std::uint8_t> digest = cert::sha256(*data);

    // The command data is the two bytes 0x90 0x20 followed by the 32-byte digest, 34 bytes in all.
    Bytes hash{0x90, 0x20};
    hash.insert(hash.end(), digest.begin(), digest.end());
    if (auto r = runCommand(ch, buf, kPsoHash, kReceiveLimit, hash); !r) return ResErr(r.error());
    // The answers of PSO HASH and this GET RESPONSE are not examined; only the signature command's
    // answer is judged.
    if (auto r = runCommand(ch, buf, kGetResponse, kReceiveLimit, {}); !r) return ResErr(r.error());
    if (auto r = runCommand(ch, buf, kComputeSignature, kReceiveLimit, {}); !r)
        return ResErr(r.error());

    // Used only after the size check below has made sure there are at least two bytes.
    auto sw1 = [&] { return buf.answer[buf.answer.size() - 2]; };
    if (buf.answer.size() < 2) {
        return ResErr(ch.diagnostic(
            fmt::format("COMPUTE DIGITAL SIGNATURE: answer of {} byte(s) has no status word",
                        buf.answer.size())));
    }
    // 61 means more bytes wait for GET RESPONSE; 90 means the signature is complete in this
    // answer.
    if (sw1() != 0x61 && sw1() != 0x90) {
        return ResErr(ch.diagnostic(
            fmt::format("COMPUTE DIGITAL SIGNATURE: the card answered status {:02X} {:02X}", sw1(),
                        buf.answer.back())));
    }
    // The data before the status word starts the signature. For example, a 258-byte answer ending
    // in 61 xx gives 256 bytes and leads to at least one GET RESPONSE round.
    Bytes signature(buf.answer.begin(), buf.answer.end() - 2);
    // Each round fetches more bytes and appends their data. The loop ends at an answer of two
    // bytes or fewer, or at a status byte other than 61.
    for (int round = 0; buf.answer.size() > 2 && sw1() == 0x61; ++round) {
        // After 64 rounds that still report 61, the operation fails instead of asking again.
        if (round == kMaxGetResponseRounds) {
            return ResErr(ch.diagnostic(fmt::format(
                "COMPUTE DIGITAL SIGNATURE: still more data after {} GET RESPONSE commands",
                round)));
        }
        // A failed exchange leaves the answer empty, which ends the loop and fails below.
        (void)runCommand(ch, buf, kGetResponse, kReceiveLimit, {});
        if (buf.answer.size() > 2)
            signature.insert(signature.end(), buf.answer.begin(), buf.answer.end() - 2);
    }
    // The last answer must hold a full status word starting with 90; a failed GET RESPONSE leaves
    // it empty and ends here.
    if (buf.answer.size() < 2) {
        return ResErr(ch.diagnostic(fmt::format(
            "the signature's last answer of {} byte(s) has no status word", buf.answer.size())));
    }
    if (sw1() != 0x90) {
        return ResErr(ch.diagnostic(fmt::format(
            "the signature's last answer has status {:02X} {:02X}", sw1(), buf.answer.back())));
    }
    // A card that reports success without any signature bytes has not signed.
    if (signature.empty())
        return ResErr(ch.diagnostic("COMPUTE DIGITAL SIGNATURE: the card gave no signature bytes"));

    SignRes res;
    res.Signature = util::Base64Encode(signature);
    // A failed certificate read is ignored: the signature is still returned, only without Cert.
    if (req.WithCert) {
        auto text = idcard::gerCert(ch, opened->aid);
        if (text) res.Cert = std::move(*text);
    }
    return ResSuccess(std::move(res));
}

namespace {

// A PIN change and an unblock are one sequence: VERIFY the old secret, then a command that
// carries the old secret and the new PIN, both padded. Only the commands and answers differ.
struct SecretReplacement {
    Header verify;
    // Padded length of the secret VERIFY checks: kPinPadded for the PIN, kPukPadded for the PUK.
    std::size_t secretPadded;
    ErrorCode refused;  // the VERIFY's answer when the card does not take the secret
    Header replace;
    // Command name used in the message when the card gives no answer.
    std::string_view replaceName;
    // Success text returned when the card takes the replacement.
    std::string_view done;
};

constexpr std::string_view kVerifyName = "VERIFY";

Response replaceSecret(pcsc::CardAccess& scard, const SignatureRequest& req,
                       std::string_view secret, const SecretReplacement& step) {
    auto opened = openCard(scard, req);
    if (!opened) return std::move(opened.error());
    CardChannel ch{scard, *opened->conn};
    ApduBuffers buf;

    // data keeps the padded old secret after VERIFY, so the replacement command sends it again
    // with the new PIN behind it.
    util::SecretBuffer data = idcard::padSecret(secret, step.secretPadded);
    if (auto r = runCommand(ch, buf, step.verify, kReceiveLimit, data); !r)
        return ResErr(r.error());
    if (auto bad = noStatus(ch, buf, kVerifyName)) return std::move(*bad);
    if (buf.answer[0] != 0x90) return ResFromErr(step.refused);

    {
        util::SecretBuffer newPin = idcard::padSecret(req.NewPin, idcard::kPinPadded);
        // For example, PIN "1234" and new PIN "5678" give "12340000" + "56780000", 16 bytes; with
        // a PUK the first part is 12 bytes, 20 in all.
        data.append(newPin.data(), newPin.size());
    }
    if (auto r = runCommand(ch, buf, step.replace, kReceiveLimit, data); !r)
        return ResErr(r.error());
    if (auto bad = noStatus(ch, buf, step.replaceName)) return std::move(*bad);
    // Any refusal of the replacement, whatever its status, is reported as InvalidChangePin.
    if (buf.answer[0] != 0x90) return ResFromErr(InvalidChangePin{});
    return ResSuccess(std::string(step.done));
}

}  // namespace

// The old PIN comes from req.Pin and the new one from req.NewPin.
Response SCardDrive::ChangePin(const SignatureRequest& req) const {
    std::lock_guard lock(s_->mu);
    return replaceSecret(*s_->scard, req, req.Pin,
                         {kVerifyPin, idcard::kPinPadded, InvalidPin{}, kChangeReference,
                          "CHANGE REFERENCE DATA", kPinChanged});
}

// The PUK comes from req.PukCode and unblocks the card; the new PIN comes from req.NewPin.
Response SCardDrive::ResetPin(const SignatureRequest& req) const {
    std::lock_guard lock(s_->mu);
    return replaceSecret(*s_->scard, req, req.PukCode,
                         {kVerifyPuk, idcard::kPukPadded, InvalidPuk{}, kResetRetryCounter,
                          "RESET RETRY COUNTER", kPinReset});
}

Response SCardDrive::GetList() const {
    std::lock_guard lock(s_->mu);
    auto listing = s_->scard->FindSmartcards();
    // Every listing failure is reported as DeviceNotFound, without the PC/SC text.
    if (!listing) return ResErr(DeviceNotFound{});
    CardList list;
    for (const pcsc::ReaderEntry& e : listing->reader) {
        // Optional fields that PC/SC does not report become empty strings.
        list.push_back(CardInfo{e.name, e.state, e.vendorName.value_or(""),
                                e.systemName.value_or(""), e.atr.value_or(""), "",
                                e.serialNumber.value_or("")});
    }
    return ResSuccess(std::move(list));
}

Response SCardDrive::GetCert(const SignatureRequest& req) const {
    std::lock_guard lock(s_->mu);
    pcsc::CardAccess& scard = *s_->scard;
    // Connects without openCard's select sequence, since gerCert runs its own selects. The cache
    // is not used.
    auto conn = scard.Connect(req.Name);
    if (!conn) {
        log::Error("scard.Connect() error: ", {{"error", scard.LastErrorText()}});
        return ResFromErr(InitError{});
    }
    const std::string atr = conn->CardAtr();
    auto aid = idcard::aidForAtr(atr);
    // Unlike readCard, an unknown ATR fails here before any command is sent; the message is the
    // ATR followed by a fixed text.
    if (!aid) return ResErr(fmt::format("{} - {}", atr, "atr olsongui"));

    CardChannel ch{scard, *conn};
    auto text = idcard::gerCert(ch, *aid);
    if (!text) {
        log::Error("scard s.gerCert() error: ", {{"error", text.error()}});
        return ResErr(text.error());
    }
    // Base64DecodeRawPrefix is used here, while readCard uses Base64DecodeStd and fails on a
    // decode error.
    auto decoded = decodeCardCert(util::Base64DecodeRawPrefix(*text));
    if (!decoded) {
        log::Error("scard x509.ParseCertificate() error: ", {{"error", decoded.error()}});
        return ResErr(decoded.error());
    }
    const X509& x = *decoded->x509;
    auto subject = cert::GetDNFromCert(X509_get_subject_name(&x));
    if (!subject) {
        log::Error("scard GetDNFromCert() error: ", {{"error", subject.error()}});
        return ResErr(subject.error());
    }

    auto rec = std::make_shared<CertRes>();
    rec->Type = req.Type;
    // The serial here comes from serialNumberHex; readCard uses serialEncodeBig in upper case
    // instead.
    rec->Serial = cert::serialNumberHex(x, false);
    rec->ExpireDate = idcard::expireDateText(cert::notAfterSeconds(x).value_or(0));
    rec->Certificate = std::move(*subject);
    rec->Certificate.SerialNumber = rec->Serial;
    idcard::setValidity(rec->Certificate, x);
    // Falls back to UserId when the subject gives no CivilId.
    if (rec->Certificate.CivilId.empty()) rec->Certificate.CivilId = rec->Certificate.UserId;
    rec->Active = true;
    // Cert64 is the text exactly as read from the card, not a re-encoding.
    rec->Cert64 = std::move(*text);
    return ResSuccess(CertList{std::move(rec)});
}

namespace {

// Reads one card's record for ReadAll. Unlike GetCert it sends an empty AID for an unknown ATR,
// and it stores the reader's listing index and name in the record.
std::expected<std::shared_ptr<const CertRes>, std::string> readCard(pcsc::CardAccess& scard,
                                                                    std::int64_t index,
                                                                    const CardInfo& reader) {
    auto conn = scard.Connect(reader.Name);
    if (!conn) return std::unexpected(scard.LastErrorText());
    const Bytes aid = idcard::aidForAtr(conn->CardAtr()).value_or(Bytes{});
    CardChannel ch{scard, *conn};
    auto text = idcard::gerCert(ch, aid);
    if (!text) return std::unexpected(text.error());
    auto bytes = util::Base64DecodeStd(*text);
    if (!bytes) return std::unexpected(bytes.error());
    auto decoded = decodeCardCert(*bytes);
    if (!decoded) return std::unexpected(decoded.error());
    const X509& x = *decoded->x509;

    auto rec = std::make_shared<CertRes>();
    rec->Type = kTypeIdCard;
    rec->Index = index;
    rec->Name = reader.Name;
    rec->Serial = idcard::serialEncodeBig(x);
    // An EncodeBig text "1a2b" becomes "1A2B", and a zero serial shows as "0X0".
    for (char& c : rec->Serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    rec->ExpireDate = idcard::expireDateText(cert::notAfterSeconds(x).value_or(0));
    rec->Subject = cert::commonName(X509_get_issuer_name(&x));
    // A subject that does not parse gives an empty Certificate instead of failing the read.
    rec->Certificate = cert::GetDNFromCert(X509_get_subject_name(&x)).value_or(Certificate{});
    rec->Certificate.SerialNumber = rec->Serial;
    idcard::setValidity(rec->Certificate, x);
    rec->Active = true;
    // Cert64 is encoded again from the decoded DER bytes, so any PEM wrapping of the card's text
    // is not kept.
    rec->Cert64 = util::Base64Encode(decoded->der);
    return rec;
}

}  // namespace

std::expected<CertList, ErrorCode> SCardDrive::ReadAll() const {
    std::lock_guard lock(s_->mu);
    pcsc::CardAccess& scard = *s_->scard;
    auto listing = scard.FindSmartcards();
    if (!listing) {
        // With no listing, every cached record is dropped, so cards are read again once readers
        // are found.
        s_->cache.clear();
        return std::unexpected(DeviceNotFound{});
    }
    std::vector<CardInfo> readers;
    for (const pcsc::ReaderEntry& e : listing->reader) {
        CardInfo info;
        info.Name = e.name;
        // Only the name and ATR are filled in; they are all that pruneCache, collectCards and
        // readCard use.
        info.CardAtr = e.atr.value_or("");
        readers.push_back(std::move(info));
    }
    idcard::pruneCache(s_->cache, readers);
    // The clock is read once, so every failure recorded in this call gets the same time.
    const idcard::TimePoint now = s_->clock();
    return idcard::collectCards(
        readers, s_->cache,
        [&](std::int64_t i, const CardInfo& r) { return readCard(scard, i, r); }, now);
}

}  // namespace tavro
