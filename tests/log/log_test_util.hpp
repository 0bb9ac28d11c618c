/*
 * Shared by the log tests. TempDir owns a fresh directory for its lifetime and removes it
 * afterwards. ReadFile and ReadGzip return whole contents as strings for direct comparison, and
 * SplitLines, Names and Mode turn output, listings and permission bits into values that matchers
 * can check.
 */
#pragma once
// Private temporary folders and file helpers for the log tests.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavro::log::testing {

// POSIX extended regular expressions (gmock's MatchesRegex) of the log's time stamps.
inline constexpr std::string_view kTimestampRe =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}(Z|[+-][0-9]{4})";
// Matches the local date and time prefix that PrintStderr puts in front of its lines, trailing
// space included.
inline constexpr std::string_view kStderrTimeRe =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class TempDir {
  public:
    // mkdtemp fills in the six X's in place and creates the directory; TMPDIR is used only when it
    // is set and not empty.
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavro-log-test-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    // The error_code overload is used so that a failed cleanup cannot throw from a destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string ReadGzip(const std::filesystem::path& p) {
    gzFile gz = gzopen(p.c_str(), "rb");
    // Returns a marker text instead of failing, so a missing or unreadable file shows up in the
    // assertion's diff.
    if (gz == nullptr) return "<cannot open " + p.string() + ">";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    return out;
}

// Splits on line feeds. A last piece without one gets "<no line feed>" appended so a missing final
// newline fails comparisons visibly; an empty text gives no lines, and "a\n" gives exactly one.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Sorted file names of a folder.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline unsigned Mode(const std::filesystem::path& p) {
    // Keeps only the nine read, write and execute bits, dropping file type and special bits such
    // as sticky.
    return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

}  // namespace tavro::log::testing
