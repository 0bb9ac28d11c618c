#pragma once
// The process-wide log: JSON lines to a size-rotated file and console lines to standard output.
// Every entry is dropped until InitLogger has succeeded.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace tavro::log {

enum class Level { Debug, Info, Warning, Error };

// A named value of a log entry. A Field refers to the key (and to a string value given as a
// view or C string) without copying it, so build Fields inside the log call, never keep them.
class Field {
  public:
    Field(std::string_view key, std::string_view value) : key_(key), value_(value) {}
    // A null C string is written as empty text.
    Field(std::string_view key, const char* value)
        : key_(key), value_(std::string_view(value ? value : "")) {}
    Field(std::string_view key, const std::string& value)
        : key_(key), value_(std::string_view(value)) {}
    Field(std::string_view key, std::string&& value) : key_(key), value_(std::move(value)) {}
    template <std::same_as<bool> B>
    Field(std::string_view key, B value) : key_(key), value_(static_cast<bool>(value)) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view key, T value) : key_(key), value_(static_cast<std::int64_t>(value)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view key, T value) : key_(key), value_(static_cast<std::uint64_t>(value)) {}
    template <std::floating_point T>
    Field(std::string_view key, T value) : key_(key), value_(static_cast<double>(value)) {}
    // Written as seconds, a decimal number.
    template <class Rep, class Period>
    Field(std::string_view key, std::chrono::duration<Rep, Period> value)
        : key_(key), value_(Seconds{std::chrono::duration<double>(value).count()}) {}

    struct Seconds {
        double value;
    };
    using Value = std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, bool,
                               double, Seconds>;

    std::string_view key() const { return key_; }
    const Value& value() const { return value_; }

  private:
    std::string_view key_;
    Value value_;
};

using Fields = std::initializer_list<Field>;

void Debug(std::string_view msg, Fields fields = {},
           std::source_location loc = std::source_location::current());
void Info(std::string_view msg, Fields fields = {},
          std::source_location loc = std::source_location::current());
void Warning(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current());
void Error(std::string_view msg, Fields fields = {},
           std::source_location loc = std::source_location::current());

// Sets up the process log from a level name ("debug", "info", "warning", "error") and the log
// file's path. An unknown name returns "unknown log level <name>" and leaves the process without
// a log.
std::expected<void, std::string> InitLogger(std::string_view level, const std::string& path);

// Start-up's plain standard-error writer: "YYYY/MM/DD HH:MM:SS " in local time, the text, and a
// line feed when the text does not already end in one.
void PrintStderr(std::string_view text);

}  // namespace tavro::log
