/*
 * Maps PC/SC return codes to their macro names and short English texts through one constant table
 * that both public functions search. ScardErrorName returns only the name. ScardErrorText formats
 * the name, the 32-bit hex value and the text. For a code missing from the table, the name is
 * empty and the text falls back to a line with the hex value alone.
 */
#include "pcsc/scard_errors.hpp"

#include <winscard.h>

#include <fmt/format.h>

#include <cstdint>

namespace tavro::pcsc {
namespace {

// One table row: the code as pcsc-lite defines it, the spelling of its macro, and the text printed
// after it. The views point at string literals, so a row stays valid for the whole program.
struct CodeInfo {
    // Compared directly with the long that callers pass in; rows are tried in table order.
    LONG code;
    std::string_view name;
    std::string_view text;
};

// SCARD_E_UNEXPECTED shares its value with SCARD_E_UNSUPPORTED_FEATURE in pcsc-lite, so only the
// latter is listed.
constexpr CodeInfo kCodes[] = {
    {SCARD_S_SUCCESS, "SCARD_S_SUCCESS", "success"},
    {SCARD_F_INTERNAL_ERROR, "SCARD_F_INTERNAL_ERROR", "an internal consistency check failed"},
    {SCARD_E_CANCELLED, "SCARD_E_CANCELLED", "the action was cancelled"},
    {SCARD_E_INVALID_HANDLE, "SCARD_E_INVALID_HANDLE", "the handle is not valid"},
    {SCARD_E_INVALID_PARAMETER, "SCARD_E_INVALID_PARAMETER", "a parameter is not valid"},
    {SCARD_E_INVALID_TARGET, "SCARD_E_INVALID_TARGET",
     "registry start-up information is missing or not valid"},
    {SCARD_E_NO_MEMORY, "SCARD_E_NO_MEMORY", "not enough memory"},
    {SCARD_F_WAITED_TOO_LONG, "SCARD_F_WAITED_TOO_LONG", "an internal timer expired"},
    {SCARD_E_INSUFFICIENT_BUFFER, "SCARD_E_INSUFFICIENT_BUFFER", "the receive buffer is too small"},
    {SCARD_E_UNKNOWN_READER, "SCARD_E_UNKNOWN_READER", "no reader of that name is known"},
    {SCARD_E_TIMEOUT, "SCARD_E_TIMEOUT", "the timeout expired"},
    {SCARD_E_SHARING_VIOLATION, "SCARD_E_SHARING_VIOLATION",
     "the card is held by another connection"},
    {SCARD_E_NO_SMARTCARD, "SCARD_E_NO_SMARTCARD", "no smart card is in the reader"},
    {SCARD_E_UNKNOWN_CARD, "SCARD_E_UNKNOWN_CARD", "the card name is not known"},
    {SCARD_E_CANT_DISPOSE, "SCARD_E_CANT_DISPOSE", "the card cannot be disposed of as asked"},
    {SCARD_E_PROTO_MISMATCH, "SCARD_E_PROTO_MISMATCH",
     "the card does not speak the requested protocol"},
    {SCARD_E_NOT_READY, "SCARD_E_NOT_READY", "the reader or card is not ready"},
    {SCARD_E_INVALID_VALUE, "SCARD_E_INVALID_VALUE", "a parameter value is not valid"},
    {SCARD_E_SYSTEM_CANCELLED, "SCARD_E_SYSTEM_CANCELLED",
     "the action was cancelled by the system"},
    {SCARD_F_COMM_ERROR, "SCARD_F_COMM_ERROR", "an internal communication error occurred"},
    {SCARD_F_UNKNOWN_ERROR, "SCARD_F_UNKNOWN_ERROR",
     "an internal error of unknown source occurred"},
    {SCARD_E_INVALID_ATR, "SCARD_E_INVALID_ATR", "the ATR is not valid"},
    {SCARD_E_NOT_TRANSACTED, "SCARD_E_NOT_TRANSACTED", "no transaction is open"},
    {SCARD_E_READER_UNAVAILABLE, "SCARD_E_READER_UNAVAILABLE", "the reader is not available"},
    {SCARD_P_SHUTDOWN, "SCARD_P_SHUTDOWN", "aborted because the service is shutting down"},
    {SCARD_E_PCI_TOO_SMALL, "SCARD_E_PCI_TOO_SMALL", "the PCI receive buffer is too small"},
    {SCARD_E_READER_UNSUPPORTED, "SCARD_E_READER_UNSUPPORTED",
     "the reader driver is not supported"},
    {SCARD_E_DUPLICATE_READER, "SCARD_E_DUPLICATE_READER", "the reader name is not unique"},
    {SCARD_E_CARD_UNSUPPORTED, "SCARD_E_CARD_UNSUPPORTED", "the card is not supported"},
    {SCARD_E_NO_SERVICE, "SCARD_E_NO_SERVICE", "the PC/SC service (pcscd) is not running"},
    {SCARD_E_SERVICE_STOPPED, "SCARD_E_SERVICE_STOPPED", "the PC/SC service (pcscd) has stopped"},
    {SCARD_E_UNSUPPORTED_FEATURE, "SCARD_E_UNSUPPORTED_FEATURE", "the feature is not supported"},
    {SCARD_E_ICC_INSTALLATION, "SCARD_E_ICC_INSTALLATION", "no primary provider for the card"},
    {SCARD_E_ICC_CREATEORDER, "SCARD_E_ICC_CREATEORDER", "the creation order is not supported"},
    {SCARD_E_DIR_NOT_FOUND, "SCARD_E_DIR_NOT_FOUND", "the directory does not exist on the card"},
    {SCARD_E_FILE_NOT_FOUND, "SCARD_E_FILE_NOT_FOUND", "the file does not exist on the card"},
    {SCARD_E_NO_DIR, "SCARD_E_NO_DIR", "the path is not a directory"},
    {SCARD_E_NO_FILE, "SCARD_E_NO_FILE", "the path is not a file"},
    {SCARD_E_NO_ACCESS, "SCARD_E_NO_ACCESS", "access to the file is denied"},
    {SCARD_E_WRITE_TOO_MANY, "SCARD_E_WRITE_TOO_MANY", "the card is full"},
    {SCARD_E_BAD_SEEK, "SCARD_E_BAD_SEEK", "the file pointer cannot be set"},
    {SCARD_E_INVALID_CHV, "SCARD_E_INVALID_CHV", "the PIN is not correct"},
    {SCARD_E_UNKNOWN_RES_MNG, "SCARD_E_UNKNOWN_RES_MNG",
     "unknown error code from a layered component"},
    {SCARD_E_NO_SUCH_CERTIFICATE, "SCARD_E_NO_SUCH_CERTIFICATE", "the certificate does not exist"},
    {SCARD_E_CERTIFICATE_UNAVAILABLE, "SCARD_E_CERTIFICATE_UNAVAILABLE",
     "the certificate cannot be obtained"},
    {SCARD_E_NO_READERS_AVAILABLE, "SCARD_E_NO_READERS_AVAILABLE",
     "no smart card reader is connected"},
    {SCARD_E_COMM_DATA_LOST, "SCARD_E_COMM_DATA_LOST", "communication with the card lost data"},
    {SCARD_E_NO_KEY_CONTAINER, "SCARD_E_NO_KEY_CONTAINER", "the key container does not exist"},
    {SCARD_E_SERVER_TOO_BUSY, "SCARD_E_SERVER_TOO_BUSY", "the PC/SC service is too busy"},
    {SCARD_W_UNSUPPORTED_CARD, "SCARD_W_UNSUPPORTED_CARD",
     "the reader cannot talk to the card (ATR conflict)"},
    {SCARD_W_UNRESPONSIVE_CARD, "SCARD_W_UNRESPONSIVE_CARD", "the card does not answer a reset"},
    {SCARD_W_UNPOWERED_CARD, "SCARD_W_UNPOWERED_CARD", "the card has no power"},
    {SCARD_W_RESET_CARD, "SCARD_W_RESET_CARD", "the card was reset"},
    {SCARD_W_REMOVED_CARD, "SCARD_W_REMOVED_CARD", "the card was removed"},
    {SCARD_W_SECURITY_VIOLATION, "SCARD_W_SECURITY_VIOLATION",
     "access denied by a security violation"},
    {SCARD_W_WRONG_CHV, "SCARD_W_WRONG_CHV", "the wrong PIN was presented"},
    {SCARD_W_CHV_BLOCKED, "SCARD_W_CHV_BLOCKED", "the PIN is blocked"},
    {SCARD_W_EOF, "SCARD_W_EOF", "the end of the card file was reached"},
    {SCARD_W_CANCELLED_BY_USER, "SCARD_W_CANCELLED_BY_USER", "cancelled by the user"},
    {SCARD_W_CARD_NOT_AUTHENTICATED, "SCARD_W_CARD_NOT_AUTHENTICATED",
     "no PIN was presented to the card"},
};

// Scans the few dozen rows one by one and returns the first row whose code equals rv, or null when
// none does. The public functions share this lookup, so a code is either known to both or unknown
// to both.
const CodeInfo* find(long rv) {
    for (const CodeInfo& c : kCodes) {
        if (c.code == rv) return &c;
    }
    return nullptr;
}

}  // namespace

// An unknown code gives an empty view rather than a formatted fallback, so a caller can test for a
// known code with empty().
std::string_view ScardErrorName(long rv) {
    const CodeInfo* c = find(rv);
    return c != nullptr ? c->name : std::string_view{};
}

std::string ScardErrorText(long rv) {
    // PC/SC codes are 32-bit values; a LONG of 8 bytes carries them unextended.
    const auto hex = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rv) & 0xFFFFFFFFu);
    const CodeInfo* c = find(rv);
    // For an unlisted code the line holds only the masked hex value, with no name and no text.
    if (c == nullptr) return fmt::format("unknown PC/SC error (0x{:08X})", hex);
    // Name, hex and text are joined in that order, with the text after a colon.
    return fmt::format("{} (0x{:08X}): {}", c->name, hex, c->text);
}

}  // namespace tavro::pcsc
