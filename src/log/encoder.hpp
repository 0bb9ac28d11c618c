#pragma once
// Line formats of the log: the JSON line of the file and the tab-separated console line.

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace tavro::log::detail {

struct Entry {
    Level level;
    std::chrono::system_clock::time_point time;
    std::source_location caller;
    std::string_view msg;
    Fields fields;
};

// "debug", "info", "warn", "error".
std::string_view LevelName(Level level);

// A JSON string with its quotes: quote, backslash and control characters escaped, every byte
// that is not part of valid UTF-8 replaced by \ufffd, everything else written as it is.
void AppendJsonString(std::string& out, std::string_view text);

// Local time as 2025-05-01T18:20:30.123+0800, or with Z when the local offset is zero.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point time);

// The last folder and the file name of a source path, a colon and the line.
void AppendCaller(std::string& out, const std::source_location& caller);

// {"level":..,"ts":..,"caller":..,"msg":..,<fields>} and a line feed.
std::string EncodeJson(const Entry& entry);

// time \t level \t caller \t message [\t {"key": value, ...}] and a line feed.
std::string EncodeConsole(const Entry& entry);

}  // namespace tavro::log::detail
