#pragma once
// The logger behind the free functions of log.hpp, and the hooks tests use to run it against
// their own outputs.

#include <memory>
#include <mutex>
#include <source_location>
#include <string_view>

#include "log/file_writer.hpp"
#include "log/log.hpp"

namespace tavro::log {

// Writes each entry at or above its minimum level as a JSON line to the file writer and as a
// console line to out_fd; a failed file write is reported on err_fd.
class Logger {
  public:
    Logger(Level min, std::unique_ptr<FileWriter> file, int out_fd, int err_fd);

    bool Enabled(Level level) const { return level >= min_; }
    void Log(Level level, std::string_view msg, Fields fields, const std::source_location& caller);
    FileWriter& file() { return *file_; }

  private:
    const Level min_;
    const std::unique_ptr<FileWriter> file_;
    const int out_fd_;
    const int err_fd_;
    std::mutex out_mu_;
    std::mutex err_mu_;
};

namespace detail {

// Standard output and standard error as InitLogger and PrintStderr use them; tests point them at
// files of their own before calling InitLogger.
void SetOutputFds(int out_fd, int err_fd);

// The installed logger, or null while the process has no log.
Logger* Current();

// Drops the installed logger and waits for its background work. Nothing may log meanwhile.
void ResetForTest();

}  // namespace detail
}  // namespace tavro::log
