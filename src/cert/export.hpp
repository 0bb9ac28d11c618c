#pragma once
// Saving a certificate record as a .cer file (its DER) in the user's downloads folder.

#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"

namespace tavro::cert {

struct exportResult {
    std::string path;                  // the file written; also set when the write failed
    std::optional<std::string> error;  // none on success
};

// Writes the DER of the record's certificate to "<holder>[_<serial>].cer" in $HOME/Downloads
// when that is a folder, else in $HOME. The file, mode 0644 less the umask, takes the name only
// once it is complete: whatever was at the name (a link too) is replaced, and a failed write
// leaves it as it was. A name too long for the file system loses the end of the holder's part.
exportResult exportCert(const CertRes& record);

// Trims white space, then replaces each character that is not a letter, a decimal digit, "-"
// or "_" (of any script) by "_"; "certificate" when nothing is left.
std::string safeFileName(std::string_view text);

}  // namespace tavro::cert
