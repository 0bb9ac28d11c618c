/*
 * Turns a log entry into one line of text, either a JSON object for the file or a tab-separated
 * console line. Both encoders share the level name, timestamp and caller pieces, and both write
 * the entry's fields through AppendFields. AppendFields hands each field's variant value to
 * ValueWriter. Keys and string values go through util's minimal JSON escaping in both formats,
 * while the console form writes caller and message raw and the JSON form quotes them.
 */
#include "log/encoder.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "util/json_string.hpp"

namespace tavro::log::detail {
namespace {

// NaN and infinities have no JSON number form, so they are written as quoted strings; finite
// values use fixed notation, so 1e20 comes out as 100000000000000000000.
void AppendDouble(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "\"NaN\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    } else {
        // Shortest digits that read back as the same value, never with an exponent.
        std::array<char, 512> buf;
        // 512 bytes holds the longest fixed form of a double, a few hundred digits at either
        // extreme; should to_chars still report an error, fmt's default formatting is used
        // instead.
        auto [end, ec] =
            std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
        if (ec == std::errc{}) {
            out.append(buf.data(), end);
        } else {
            out += fmt::format("{}", v);
        }
    }
}

// One overload per alternative of a field's value: integers in decimal, booleans as bare true or
// false, and Seconds written as its double count.
struct ValueWriter {
    std::string& out;
    void operator()(std::string_view s) const { AppendJsonString(out, s); }
    void operator()(const std::string& s) const { AppendJsonString(out, s); }
    void operator()(std::int64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(std::uint64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(double v) const { AppendDouble(out, v); }
    void operator()(Field::Seconds v) const { AppendDouble(out, v.value); }
};

// Writes the key/value pairs without surrounding braces; spaced picks the console's ", " and ": "
// separators over JSON's compact ones, and an empty list writes nothing.
void AppendFields(std::string& out, Fields fields, bool spaced) {
    bool first = true;
    for (const Field& f : fields) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        AppendJsonString(out, f.key());
        out += spaced ? ": " : ":";
        std::visit(ValueWriter{out}, f.value());
    }
}

}  // namespace

std::string_view LevelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warn";
        case Level::Error:
            return "error";
    }
    // A value outside the four cases falls out of the switch and is reported as error.
    return "error";
}

void AppendJsonString(std::string& out, std::string_view text) {
    util::AppendJsonString(out, text, util::JsonEscaping::Minimal);
}

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Floors to whole milliseconds, then splits into seconds and a non-negative remainder: -1500
    // ms divides to -1 s and -500 ms, adjusted to -2 s and 500 ms so the fraction never prints
    // negative.
    const auto ms_total = floor<milliseconds>(time).time_since_epoch().count();
    auto secs = static_cast<std::time_t>(ms_total / 1000);
    auto ms = ms_total % 1000;
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   ms);
    // tm_gmtoff is the offset east of UTC in seconds as filled by localtime_r; -5400 prints as
    // -0130, so minutes past the hour are kept.
    const long offset = tm.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        const long abs = offset < 0 ? -offset : offset;
        fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", offset < 0 ? '-' : '+', abs / 3600,
                       abs % 3600 / 60);
    }
}

void AppendCaller(std::string& out, const std::source_location& caller) {
    std::string_view path = caller.file_name();
    // Keeps the text after the second-to-last slash, so src/log/file_writer.cpp becomes
    // log/file_writer.cpp; a path with a single slash, or whose only slash is its first character,
    // is written whole.
    if (auto last = path.rfind('/'); last != std::string_view::npos && last > 0) {
        if (auto prev = path.rfind('/', last - 1); prev != std::string_view::npos)
            path.remove_prefix(prev + 1);
    }
    out += path;
    fmt::format_to(std::back_inserter(out), ":{}", caller.line());
}

std::string EncodeJson(const Entry& entry) {
    std::string out;
    out.reserve(128);
    out += R"({"level":")";
    out += LevelName(entry.level);
    out += R"(","ts":")";
    AppendTimestamp(out, entry.time);
    out += R"(","caller":)";
    // Built into its own string first because in JSON the caller must be quoted and escaped as one
    // value.
    std::string caller;
    AppendCaller(caller, entry.caller);
    AppendJsonString(out, caller);
    out += R"(,"msg":)";
    AppendJsonString(out, entry.msg);
    // Fields continue the same object after a comma rather than being nested.
    if (entry.fields.size() != 0) {
        out += ',';
        AppendFields(out, entry.fields, false);
    }
    out += "}\n";
    return out;
}

std::string EncodeConsole(const Entry& entry) {
    std::string out;
    out.reserve(128);
    AppendTimestamp(out, entry.time);
    out += '\t';
    out += LevelName(entry.level);
    out += '\t';
    AppendCaller(out, entry.caller);
    out += '\t';
    // The message goes in unescaped, so tabs or line feeds in it appear in the console line as
    // they are.
    out += entry.msg;
    if (entry.fields.size() != 0) {
        out += "\t{";
        AppendFields(out, entry.fields, true);
        out += '}';
    }
    out += '\n';
    return out;
}

}  // namespace tavro::log::detail
