/*
 * Runs the process-wide log. InitLogger parses a level name, builds a Logger around a new
 * FileWriter and the current output descriptors, and swaps it into a global atomic pointer. Debug,
 * Info, Warning and Error go through Emit, which loads that pointer and forwards to Logger::Log
 * when the level passes. A replaced logger moves into a retired list that is never destroyed, so
 * callers still holding the old pointer can finish. PrintStderr bypasses the logger and writes
 * straight to the error descriptor.
 */
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "log/encoder.hpp"
#include "log/logger.hpp"

namespace tavro::log {
namespace {

// Read only when a Logger is built and by PrintStderr. A Logger keeps its own copies, so a later
// SetOutputFds does not retarget the one already installed.
std::atomic<int> g_out_fd{STDOUT_FILENO};
std::atomic<int> g_err_fd{STDERR_FILENO};

// The log lives until the process ends and is never torn down at exit: tasks may still log while
// static destructors run.
std::atomic<Logger*> g_logger{nullptr};

// Holds every Logger that InitLogger has replaced. The mutex guards the vector, not the loggers in
// it.
struct Retired {
    std::mutex mu;
    std::vector<std::unique_ptr<Logger>> loggers;
};
Retired& RetiredLoggers() {
    // Allocated on the heap and never freed, so the list and every logger in it outlive static
    // destruction.
    static auto* retired = new Retired;  // never destroyed, like the log itself
    return *retired;
}

// Loops because write may take fewer bytes than asked. Each partial count trims the view, and
// EINTR retries. Any other error drops the rest without a report.
void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // EPIPE: the console's reader has gone; the line is dropped, the file log goes on.
            return;  // nowhere left to report it
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Emit(Level level, std::string_view msg, Fields fields, const std::source_location& loc) {
    // The acquire load pairs with the acq_rel exchange in InitLogger, so a non-null pointer seen
    // here is a fully built logger. Until InitLogger succeeds the pointer is null and the entry is
    // dropped.
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger != nullptr && logger->Enabled(level)) logger->Log(level, msg, fields, loc);
}

}  // namespace

Logger::Logger(Level min, std::unique_ptr<FileWriter> file, int out_fd, int err_fd)
    : min_(min), file_(std::move(file)), out_fd_(out_fd), err_fd_(err_fd) {}

void Logger::Log(Level level, std::string_view msg, Fields fields,
                 const std::source_location& caller) {
    // The time is taken once here, so the JSON and console forms of one entry carry the same
    // timestamp.
    const detail::Entry entry{level, std::chrono::system_clock::now(), caller, msg, fields};
    const std::string json = detail::EncodeJson(entry);
    const std::string console = detail::EncodeConsole(entry);
    // A failed file write does not stop the console write below; its own timestamped error line
    // goes to err_fd.
    if (auto r = file_->Write(json); !r) {
        std::string line;
        detail::AppendTimestamp(line, std::chrono::system_clock::now());
        line += " log file write error: ";
        line += r.error();
        line += '\n';
        // The two descriptors have separate mutexes. Lines on each stay whole without serialising
        // error reports against console output.
        std::lock_guard lock(err_mu_);
        WriteAll(err_fd_, line);
    }
    std::lock_guard lock(out_mu_);
    WriteAll(out_fd_, console);
}

void Debug(std::string_view msg, Fields fields, std::source_location loc) {
    Emit(Level::Debug, msg, fields, loc);
}
void Info(std::string_view msg, Fields fields, std::source_location loc) {
    Emit(Level::Info, msg, fields, loc);
}
void Warning(std::string_view msg, Fields fields, std::source_location loc) {
    Emit(Level::Warning, msg, fields, loc);
}
void Error(std::string_view msg, Fields fields, std::source_location loc) {
    Emit(Level::Error, msg, fields, loc);
}

std::expected<void, std::string> InitLogger(std::string_view level, const std::string& path) {
    Level min;
    if (level == "debug") {
        min = Level::Debug;
    } else if (level == "info") {
        min = Level::Info;
    } else if (level == "warning") {
        min = Level::Warning;
    } else if (level == "error") {
        min = Level::Error;
    } else {
        // Returns before anything is built, so a logger installed by an earlier call stays in
        // place.
        return std::unexpected(fmt::format("unknown log level {}", level));
    }
    FileWriterOptions options;
    options.path = path;
    auto file = std::make_unique<FileWriter>(std::move(options));
    auto logger = std::make_unique<Logger>(min, std::move(file), g_out_fd.load(), g_err_fd.load());
    // The release half publishes the fully built logger, and the global pointer now owns it. The
    // previous logger comes back for retirement.
    Logger* old = g_logger.exchange(logger.release(), std::memory_order_acq_rel);
    if (old != nullptr) {
        // Other tasks may still be inside it; it stays alive.
        auto& retired = RetiredLoggers();
        std::lock_guard lock(retired.mu);
        retired.loggers.emplace_back(old);
    }
    return {};
}

void PrintStderr(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from zero, hence the two offsets.
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    line += text;
    // The line feed is added only when missing, so text already ending in one does not leave a
    // blank line.
    if (!line.ends_with('\n')) line += '\n';
    WriteAll(g_err_fd.load(), line);
}

namespace detail {

void SetOutputFds(int out_fd, int err_fd) {
    g_out_fd.store(out_fd);
    g_err_fd.store(err_fd);
}

Logger* Current() {
    return g_logger.load(std::memory_order_acquire);
}

void ResetForTest() {
    // The unique_ptr deletes the installed logger at scope end, and clearing the list deletes
    // every retired one. No pointer from Current or Emit may still be in use.
    std::unique_ptr<Logger> current(g_logger.exchange(nullptr, std::memory_order_acq_rel));
    auto& retired = RetiredLoggers();
    std::lock_guard lock(retired.mu);
    retired.loggers.clear();
}

}  // namespace detail
}  // namespace tavro::log
