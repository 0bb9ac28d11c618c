/*
 * Implements the card access interface over a loaded winscard library (lib_, which may hold only a
 * load error instead). Every public call builds a Diagnostic, whose destructor files the collected
 * lines as the object's last diagnostic text, so each call replaces the text of the one before. A
 * single PC/SC context is kept in context_. It is dropped when the service reports itself gone,
 * and the next reader listing establishes a new one. FindSmartcards lists readers, takes their
 * states, and opens brief shared connections to read attributes. Connect hands out at most one
 * SCardConnection at a time, tracked through connectionOpen_, which the connection sets on
 * creation and clears on disconnect.
 */
#include "pcsc/scard.hpp"

#include <reader.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "pcsc/reader_state.hpp"
#include "pcsc/scard_errors.hpp"
#include "util/hex.hpp"

namespace tavro::pcsc {

// Collects the lines of one call and hands them to the object as its diagnostic text when the
// call ends, closed by "Success." or "Failed.".
class SCard::Diagnostic {
  public:
    // The text starts with the call's name, e.g. "Connect:\n", and each later line is indented
    // beneath it.
    Diagnostic(SCard& owner, std::string_view call)
        : owner_(owner), text_(fmt::format("{}:\n", call)) {}
    Diagnostic(const Diagnostic&) = delete;
    Diagnostic& operator=(const Diagnostic&) = delete;
    // Runs on every way out of a call, including early returns written as "return d.fail(),
    // nullptr", where fail has already set failed_ before the destructor runs.
    ~Diagnostic() {
        text_ += failed_ ? "  Failed.\n" : "  Success.\n";
        owner_.lastError_ = std::move(text_);
    }

    template <class... Args>
    void line(fmt::format_string<Args...> f, Args&&... args) {
        text_ += "  ";
        text_ += fmt::format(f, std::forward<Args>(args)...);
        text_ += '\n';
    }
    // Notes the failed PC/SC function with its code.
    void call(std::string_view function, long rv) { line("{}: {}", function, ScardErrorText(rv)); }
    // Returns false so that bool functions can end with "return d.fail()", and so that
    // "establish(d) || d.fail()" marks the failure while still yielding false.
    bool fail() {
        failed_ = true;
        return false;
    }
    template <class... Args>
    bool fail(fmt::format_string<Args...> f, Args&&... args) {
        line(f, std::forward<Args>(args)...);
        return fail();
    }

  private:
    SCard& owner_;
    std::string text_;
    bool failed_ = false;
};

namespace {

// Both codes mean the PC/SC service cannot be reached, which makes a held context useless.
bool serviceGone(long rv) {
    return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED;
}

std::string atrHex(const unsigned char* atr, DWORD len) {
    return util::HexUpper(std::span<const std::uint8_t>(atr, len));
}

// Text up to the first zero byte.
std::string cText(const unsigned char* p, DWORD len) {
    const auto* end = std::find(p, p + len, 0);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
}

// A multi-string is a run of zero-terminated strings ended by an empty one; reading stops at that
// empty string or at len. Example "a\0bc\0\0" with len 6: i=0 gives "a" and i=2, then "bc" and
// i=5, where buf[5] is zero. strnlen keeps a missing terminator inside len.
std::vector<std::string> splitMultiString(const char* buf, DWORD len) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < len && buf[i] != '\0') {
        const std::size_t n = ::strnlen(buf + i, len - i);
        out.emplace_back(buf + i, n);
        i += n + 1;
    }
    return out;
}

const char* protocolName(Protocol p) {
    return p == Protocol::T1 ? "T=1" : "T=0";
}

}  // namespace

// Holds a reference to its SCard for diagnostics and library access, so the SCard must outlive it.
// Its destructor disconnects, and that disconnect is what frees the object for the next Connect.
class SCardConnection final : public CardConnection {
  public:
    SCardConnection(SCard& owner, SCARDHANDLE handle, Protocol protocol, std::string atr)
        : owner_(owner), handle_(handle), protocol_(protocol), atr_(std::move(atr)) {
        owner_.connectionOpen_ = true;
    }
    ~SCardConnection() override { Disconnect(); }

    std::string CardAtr() const override { return atr_; }
    Protocol ActiveProtocol() const override { return protocol_; }

    bool Transmit(Protocol protocol, std::span<const std::uint8_t> command,
                  std::vector<std::uint8_t>& answer, std::size_t maxRecv) override {
        SCard::Diagnostic d(owner_, "Transmit");
        answer.clear();
        // Only the header and the length go into the text: command data may hold a PIN.
        if (command.size() >= 5) {
            d.line("command: {} with {} byte(s) after the header", util::HexUpper(command.first(4)),
                   command.size() - 4);
        } else {
            d.line("command: {} byte(s)", command.size());
        }
        d.line("protocol: {}, receive limit: {}", protocolName(protocol), maxRecv);
        if (!open_) return d.fail("the card connection is closed");
        const WinscardApi* api = owner_.api(d);
        if (api == nullptr) return d.fail();
        // The send header follows the protocol argument, not the protocol negotiated at connect
        // time.
        const SCARD_IO_REQUEST sendPci{
            protocol == Protocol::T1 ? DWORD{SCARD_PROTOCOL_T1} : DWORD{SCARD_PROTOCOL_T0},
            sizeof(SCARD_IO_REQUEST)};
        SCARD_IO_REQUEST recvPci{sendPci.dwProtocol, sizeof(SCARD_IO_REQUEST)};
        // got goes in as the buffer's capacity and comes back as the number of bytes received.
        answer.resize(std::min(maxRecv, SCard::kMaxReceive));
        DWORD got = static_cast<DWORD>(answer.size());
        const LONG rv =
            api->Transmit(handle_, &sendPci, command.data(), static_cast<DWORD>(command.size()),
                          &recvPci, answer.data(), &got);
        if (rv != SCARD_S_SUCCESS) {
            answer.clear();
            d.call("SCardTransmit", rv);
            owner_.noteContextCode(d, rv);
            return d.fail();
        }
        // The min keeps a reported length larger than the buffer from growing the answer.
        answer.resize(std::min<std::size_t>(got, answer.size()));
        // The status word is the last two bytes of the answer.
        if (answer.size() >= 2) {
            d.line("answer: {} byte(s), status {:02X} {:02X}", answer.size(),
                   answer[answer.size() - 2], answer[answer.size() - 1]);
        } else {
            d.line("answer: {} byte(s)", answer.size());
        }
        return true;
    }

    bool Disconnect() override {
        // open_ is cleared before PC/SC is called, so a second Disconnect returns true without
        // touching the handle. A missing library makes the first one return false.
        if (!open_) return true;
        open_ = false;
        owner_.connectionOpen_ = false;
        const auto& lib = owner_.lib_;
        if (!lib) return false;
        // Disconnecting writes no diagnostic text: it runs on every way out and must not hide the
        // text of the call that failed before it.
        return (*lib)->api().Disconnect(handle_, SCARD_LEAVE_CARD) == SCARD_S_SUCCESS;
    }

  private:
    SCard& owner_;
    SCARDHANDLE handle_;
    Protocol protocol_;
    std::string atr_;
    bool open_ = true;
};

SCard::SCard() : SCard(SystemWinscard()) {}

SCard::SCard(std::expected<std::shared_ptr<const WinscardLib>, std::string> lib)
    : lib_(std::move(lib)) {}

// Only the context is released here; an open SCardConnection still refers to this object and must
// be gone before this runs.
SCard::~SCard() {
    if (context_ && lib_) (*lib_)->api().ReleaseContext(*context_);
}

// When the library failed to load, its error message goes into the diagnostic and null comes back.
const WinscardApi* SCard::api(Diagnostic& d) {
    if (!lib_) {
        d.line("{}", lib_.error());
        return nullptr;
    }
    return &(*lib_)->api();
}

// Logs a failure but does not mark the diagnostic failed; each caller decides that for itself.
bool SCard::establish(Diagnostic& d) {
    const WinscardApi* a = api(d);
    if (a == nullptr) return false;
    SCARDCONTEXT ctx = 0;
    const LONG rv = a->EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
    if (rv != SCARD_S_SUCCESS) {
        d.call("SCardEstablishContext", rv);
        return false;
    }
    context_ = ctx;
    d.line("context established (user scope)");
    return true;
}

void SCard::dropContext(Diagnostic& d) {
    if (!context_) return;
    if (lib_) (*lib_)->api().ReleaseContext(*context_);
    context_.reset();
    d.line("the context is lost; the next reader listing establishes a new one");
}

// Any other failure code leaves the context in place.
void SCard::noteContextCode(Diagnostic& d, long rv) {
    if (serviceGone(rv)) dropContext(d);
}

bool SCard::EstablishContext() {
    Diagnostic d(*this, "EstablishContext");
    if (context_) {
        d.line("a context is already established");
        return true;
    }
    return establish(d) || d.fail();
}

// Expects the library loaded and a context held, since both are dereferenced unchecked. Returns
// the PC/SC code. Each of up to three rounds queries the size, then reads into a zero-filled
// buffer one byte longer; an insufficient-buffer answer starts a new round.
long SCard::listReaders(Diagnostic& d, std::vector<std::string>& names) {
    const WinscardApi& a = (*lib_)->api();
    names.clear();
    // The list can grow between the size query and the read; ask again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD len = 0;
        LONG rv = a.ListReaders(*context_, nullptr, nullptr, &len);
        if (rv != SCARD_S_SUCCESS) {
            d.call("SCardListReaders", rv);
            return rv;
        }
        std::vector<char> buf(len + 1, '\0');
        rv = a.ListReaders(*context_, nullptr, buf.data(), &len);
        if (rv == SCARD_E_INSUFFICIENT_BUFFER) continue;
        if (rv != SCARD_S_SUCCESS) {
            d.call("SCardListReaders", rv);
            return rv;
        }
        names = splitMultiString(buf.data(), std::min<DWORD>(len, static_cast<DWORD>(buf.size())));
        return SCARD_S_SUCCESS;
    }
    // Reached only when all three rounds found the buffer too small.
    d.call("SCardListReaders", SCARD_E_INSUFFICIENT_BUFFER);
    return SCARD_E_INSUFFICIENT_BUFFER;
}

// Opens its own short shared connection. Each attribute that fails is only logged and left unset,
// and the connection is always released at the end.
void SCard::readAttributes(Diagnostic& d, ReaderEntry& entry) {
    const WinscardApi& a = (*lib_)->api();
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG rv = a.Connect(*context_, entry.name.c_str(), SCARD_SHARE_SHARED,
                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
    if (rv != SCARD_S_SUCCESS) {
        d.line("{}: SCardConnect: {}", entry.name, ScardErrorText(rv));
        return;
    }
    auto read = [&](DWORD attr, const char* what) -> std::optional<std::vector<unsigned char>> {
        std::vector<unsigned char> buf(MAX_BUFFER_SIZE);
        DWORD len = static_cast<DWORD>(buf.size());
        const LONG r = a.GetAttrib(h, attr, buf.data(), &len);
        if (r != SCARD_S_SUCCESS) {
            d.line("{}: {}: SCardGetAttrib: {}", entry.name, what, ScardErrorText(r));
            return std::nullopt;
        }
        buf.resize(std::min<std::size_t>(len, buf.size()));
        return buf;
    };
    if (auto v = read(SCARD_ATTR_VENDOR_NAME, "vendor name"))
        entry.vendorName = cText(v->data(), v->size());
    if (auto v = read(SCARD_ATTR_VENDOR_IFD_SERIAL_NO, "serial number"))
        entry.serialNumber = util::HexUpper(*v);
    if (auto v = read(SCARD_ATTR_DEVICE_SYSTEM_NAME, "system name"))
        entry.systemName = cText(v->data(), v->size());
    if (auto v = read(SCARD_ATTR_ATR_STRING, "ATR")) {
        entry.atr = util::HexUpper(*v);
    } else {
        // Several reader drivers (vpcd among them) do not answer the ATR attribute; the card's
        // status on this connection gives the same bytes.
        unsigned char atr[MAX_ATR_SIZE] = {};
        DWORD atrLen = sizeof atr;
        DWORD state = 0;
        DWORD active = 0;
        char readerName[MAX_READERNAME] = {};
        DWORD nameLen = sizeof readerName;
        const LONG r = a.Status(h, readerName, &nameLen, &state, &active, atr, &atrLen);
        if (r == SCARD_S_SUCCESS) {
            entry.atr = atrHex(atr, std::min<DWORD>(atrLen, sizeof atr));
            d.line("{}: ATR taken from the card status", entry.name);
        } else {
            d.line("{}: ATR: SCardStatus: {}", entry.name, ScardErrorText(r));
        }
    }
    a.Disconnect(h, SCARD_LEAVE_CARD);
}

// Loop trace: with a held context, attempt 0 fails with a service-gone code. The context is
// dropped and attempt 1 establishes a new one. If that listing fails too, hadContext is false and
// the call fails. A failure on a context just established is never retried.
std::optional<ReaderListing> SCard::FindSmartcards() {
    Diagnostic d(*this, "FindSmartcards");
    if (api(d) == nullptr) return d.fail(), std::nullopt;
    std::vector<std::string> names;
    for (int attempt = 0;; ++attempt) {
        const bool hadContext = context_.has_value();
        if (!hadContext && !establish(d)) return d.fail(), std::nullopt;
        const long rv = listReaders(d, names);
        if (rv == SCARD_S_SUCCESS) break;
        // A context that outlived its pcscd is replaced once, right away.
        const bool stale = serviceGone(rv) || rv == SCARD_E_INVALID_HANDLE;
        if (stale) dropContext(d);
        if (!(stale && hadContext && attempt == 0)) return d.fail(), std::nullopt;
    }
    if (names.empty()) return d.fail("no card reader is connected"), std::nullopt;

    // The states point into the strings of names, so names must stay unchanged until the states
    // have been read.
    std::vector<SCARD_READERSTATE> states(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        states[i].szReader = names[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // Unaware current states make the call answer at once; the timeout only bounds it.
    const LONG rv = (*lib_)->api().GetStatusChange(*context_, 5000, states.data(),
                                                   static_cast<DWORD>(states.size()));
    if (rv != SCARD_S_SUCCESS) {
        d.call("SCardGetStatusChange", rv);
        noteContextCode(d, rv);
        return d.fail(), std::nullopt;
    }

    ReaderListing listing;
    for (std::size_t i = 0; i < names.size(); ++i) {
        ReaderEntry e;
        e.name = names[i];
        e.eventState = states[i].dwEventState;
        e.state = StateWords(states[i].dwEventState);
        d.line("{}: {}", e.name, e.state);
        // The same present-and-not-exclusive test that the listing's optional fields are
        // documented with.
        const unsigned long flags = states[i].dwEventState;
        if ((flags & SCARD_STATE_PRESENT) != 0 && (flags & SCARD_STATE_EXCLUSIVE) == 0)
            readAttributes(d, e);
        listing.reader.push_back(std::move(e));
    }
    return listing;
}

// Does not establish a context on its own; a listing or EstablishContext must come first.
std::unique_ptr<CardConnection> SCard::Connect(std::string_view reader) {
    Diagnostic d(*this, "Connect");
    d.line("reader: \"{}\", shared, T=0 or T=1", reader);
    const WinscardApi* a = api(d);
    if (a == nullptr) return d.fail(), nullptr;
    if (!context_) return d.fail("no PC/SC context is established"), nullptr;
    if (connectionOpen_) return d.fail("a card connection is already open on this object"), nullptr;

    const std::string name(reader);
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    // Starts as invalid-value, so a name holding a zero byte fails at the common check below
    // without reaching PC/SC.
    LONG rv = SCARD_E_INVALID_VALUE;
    // PC/SC takes the name as a C string, so a name with a zero byte would reach it cut short and
    // could name another reader: refused as PC/SC refuses a value it cannot take. Every other name
    // goes to PC/SC as it is (a name beyond its length limit is refused there).
    if (name.find('\0') != std::string::npos) {
        d.line("the reader name holds a zero byte");
    } else {
        rv = a->Connect(*context_, name.c_str(), SCARD_SHARE_SHARED,
                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
        // The unknown-reader answer is logged here because the fallback below replaces rv; any
        // other code is logged once, by the check after the fallback.
        if (rv == SCARD_E_UNKNOWN_READER) d.call("SCardConnect", rv);
    }
    // Only PC/SC's own answer that no reader has the name falls back to the first reader.
    if (rv == SCARD_E_UNKNOWN_READER) {
        std::vector<std::string> names;
        const long lr = listReaders(d, names);
        if (lr != SCARD_S_SUCCESS) {
            noteContextCode(d, lr);
            return d.fail(), nullptr;
        }
        if (names.empty()) return d.fail("no card reader is connected"), nullptr;
        d.line("using the first listed reader \"{}\"", names.front());
        rv = a->Connect(*context_, names.front().c_str(), SCARD_SHARE_SHARED,
                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
    }
    if (rv != SCARD_S_SUCCESS) {
        d.call("SCardConnect", rv);
        noteContextCode(d, rv);
        return d.fail(), nullptr;
    }

    // ATRs longer than 32 bytes do not fit and fail the connection.
    char readerName[MAX_READERNAME] = {};
    DWORD readerLen = sizeof readerName;
    DWORD state = 0;
    DWORD active = 0;
    unsigned char atr[32] = {};
    DWORD atrLen = sizeof atr;
    rv = a->Status(h, readerName, &readerLen, &state, &active, atr, &atrLen);
    if (rv != SCARD_S_SUCCESS) {
        d.call("SCardStatus", rv);
        a->Disconnect(h, SCARD_LEAVE_CARD);
        noteContextCode(d, rv);
        return d.fail(), nullptr;
    }
    // Any active protocol other than T=1 is reported as T=0.
    const Protocol p = active == SCARD_PROTOCOL_T1 ? Protocol::T1 : Protocol::T0;
    std::string atrText = atrHex(atr, std::min<DWORD>(atrLen, sizeof atr));
    d.line("connected, protocol {}, ATR {}", protocolName(p), atrText);
    // The new connection marks connectionOpen_, which makes a second Connect fail until it
    // disconnects.
    return std::make_unique<SCardConnection>(*this, h, p, std::move(atrText));
}

}  // namespace tavro::pcsc
