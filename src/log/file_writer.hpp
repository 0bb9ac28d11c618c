#pragma once
// The log file: appends whole lines, rotates by size, and compresses and prunes rotated files on a
// background thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tavro::log {

struct FileWriterOptions {
    std::filesystem::path path;
    // A line that would make the file larger than this first moves the file to a rotated name.
    std::uint64_t max_size = 16 * 1024 * 1024;
    // Rotated files kept, newest first; 0 keeps any number.
    std::size_t max_backups = 10;
    // Rotated files whose name-time is older than this are removed; zero keeps them.
    std::chrono::seconds max_age = std::chrono::days(30);
    // Time of rotation names and of the age check; empty means the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
};

class FileWriter {
  public:
    explicit FileWriter(FileWriterOptions options);
    ~FileWriter();  // finishes the cleanup pass under way, then closes the file
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Appends one line with a single write. The file is opened (its folder made) at the first line.
    // A folder that another user owns or may write to is refused, and a link at the file's name
    // is never followed; each refusal is the line's error, and the next line tries again.
    std::expected<void, std::string> Write(std::string_view line);

    // Blocks until every cleanup pass requested so far has finished.
    void WaitIdle();

    // "<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" beside the log file, the time in UTC.
    static std::filesystem::path RotatedName(const std::filesystem::path& path,
                                             std::chrono::system_clock::time_point time);

  private:
    std::chrono::system_clock::time_point Now() const;
    std::expected<void, std::string> OpenExistingOrNew(std::size_t next);
    std::expected<void, std::string> OpenNew();
    std::expected<void, std::string> Rotate();
    void CloseFile();

    void RequestCleanup();
    void CleanupLoop();
    void CleanupOnce();

    const FileWriterOptions options_;

    std::mutex write_mu_;
    int fd_ = -1;
    std::uint64_t size_ = 0;

    std::mutex cleanup_mu_;
    std::condition_variable cleanup_cv_;
    std::uint64_t cleanup_requested_ = 0;  // passes asked for
    std::uint64_t cleanup_done_ = 0;       // value of cleanup_requested_ that the last pass covered
    bool stopping_ = false;
    std::thread cleanup_thread_;
};

}  // namespace tavro::log
