/*
 * Writes log lines to one file, moving it to a timestamped name once the next line would push it
 * past the size limit, and tidies the moved files on a background thread. Write holds write_mu_
 * across the open, rotate and append steps, so fd_ and size_ change only under that lock. Opening
 * at the first line and each rotation ask for a cleanup. Requests are counted under cleanup_mu_,
 * and one thread, started on the first request, runs CleanupOnce to delete surplus or old rotated
 * files and gzip the rest. The destructor stops that thread before closing the file.
 */
#include "log/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavro::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Only the length of this layout, 23 characters, is used, to reject time parts of any other
// length.
constexpr std::string_view kTimeLayoutExample = "2006-01-02T15-04-05.000";
constexpr std::string_view kGz = ".gz";

std::string ErrnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Owns a descriptor and closes it at scope exit unless release hands it off, leaving -1; Compress
// relies on this when zlib takes over the output descriptor.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// mkdir -p, each new folder with mode 0755 (less what the umask takes away).
std::expected<void, std::string> MakeFolders(const fs::path& dir) {
    // An empty parent means the current folder, which needs no making.
    if (dir.empty()) return {};
    fs::path current;
    // Each prefix of the path is made in turn; an existing component is tolerated, and the stat
    // below catches a final component that exists but is not a folder.
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(fmt::format("mkdir {}: {}", current.string(), ErrnoText(errno)));
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return std::unexpected(fmt::format("stat {}: {}", dir.string(), ErrnoText(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("mkdir {}: not a directory", dir.string()));
    return {};
}

// A log folder that another user owns or may write to is refused: there they could put a link
// or a file of theirs at the log's name and have our lines go wherever they like. A link to the
// folder counts as part of it.
std::expected<void, std::string> CheckFolder(const fs::path& dir) {
    const fs::path folder = dir.empty() ? fs::path(".") : dir;
    const uid_t me = ::geteuid();
    struct stat link {};
    struct stat st {};
    // lstat sees a link itself and stat what it leads to: a link must be ours, and the folder it
    // reaches must be ours with no group or other write bit.
    if (::lstat(folder.c_str(), &link) != 0 || ::stat(folder.c_str(), &st) != 0)
        return std::unexpected(fmt::format("stat {}: {}", folder.string(), ErrnoText(errno)));
    if ((S_ISLNK(link.st_mode) && link.st_uid != me) || st.st_uid != me ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(fmt::format(
            "log folder {} belongs to another user or is writable by others", folder.string()));
    }
    return {};
}

// Opens a log file for appending without following a link at its name; only a plain file will
// do (a pipe or device there would block or swallow the lines).
int OpenLogFile(const fs::path& path, int extra_flags) {
    // O_NOFOLLOW fails on a link at the name, and O_NONBLOCK keeps open from waiting for a reader
    // on a FIFO before fstat can reject it; the 0600 mode applies only when extra_flags includes
    // O_CREAT.
    const int fd =
        ::open(path.c_str(),
               O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set so OpenNew's message names a cause instead of whatever errno last held.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Loops because write may accept only part of the data; an interrupted call is retried, and any
// other error returns with the bytes already written left in the file.
std::expected<void, std::string> WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ErrnoText(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// lstat, so a dangling link or any other kind of entry counts as taken.
bool Exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The UTC time of a rotated name's time part, or nothing when it is not one.
std::optional<Clock::time_point> ParseNameTime(std::string_view s) {
    // Checks the fixed layout YYYY-MM-DDTHH-MM-SS.mmm by position, every non-separator position a
    // digit, and reads the result as UTC.
    if (s.size() != kTimeLayoutExample.size()) return std::nullopt;
    auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.')
        return std::nullopt;
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
         se = num(17, 2), ms = num(20, 3);
    if (!y || !mo || !d || !h || !mi || !se || !ms) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                             day{static_cast<unsigned>(*d)}};
    // ok() rejects impossible dates such as month 13 or 2023-02-29; hours, minutes and seconds are
    // bounded by hand, and three digits cannot exceed 999 milliseconds.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
    return sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*se} + milliseconds{*ms};
}

// On any failure the partial dst is unlinked and src stays; O_NOFOLLOW on both names keeps a link
// at either from being read or overwritten through, and O_TRUNC replaces any file already at dst.
std::expected<void, std::string> Compress(const fs::path& src, const fs::path& dst) {
    Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0)
        return std::unexpected(fmt::format("open {}: {}", src.string(), ErrnoText(errno)));
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return std::unexpected(fmt::format("open {}: {}", dst.string(), ErrnoText(errno)));
    // After release the descriptor belongs to the gzFile and is closed by gzclose, not by Fd.
    gzFile gz = gzdopen(out.release(), "wb");
    if (gz == nullptr) return std::unexpected(fmt::format("gzip {}: out of memory", dst.string()));
    std::vector<char> buf(64 * 1024);
    bool ok = true;
    std::string err;
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = fmt::format("read {}: {}", src.string(), ErrnoText(errno));
            ok = false;
            break;
        }
        if (n == 0) break;
        // A count from gzwrite that differs from the bytes read means the write failed.
        if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
            err = fmt::format("gzip {}: write failed", dst.string());
            ok = false;
            break;
        }
    }
    // gzclose flushes the remaining compressed data, so its failure also leaves the copy
    // incomplete; an earlier error message is kept instead.
    if (gzclose(gz) != Z_OK && ok) {
        err = fmt::format("gzip {}: close failed", dst.string());
        ok = false;
    }
    if (!ok) {
        ::unlink(dst.c_str());
        return std::unexpected(err);
    }
    // Only once the compressed copy is complete does the original go.
    ::unlink(src.c_str());
    return {};
}

}  // namespace

FileWriter::FileWriter(FileWriterOptions options) : options_(std::move(options)) {}

// stopping_ is set under cleanup_mu_ so the loop's wait sees it and RequestCleanup starts nothing
// new; joining lets a pass already running finish before the file closes.
FileWriter::~FileWriter() {
    {
        std::lock_guard lock(cleanup_mu_);
        stopping_ = true;
    }
    cleanup_cv_.notify_all();
    if (cleanup_thread_.joinable()) cleanup_thread_.join();
    CloseFile();
}

Clock::time_point FileWriter::Now() const {
    return options_.clock ? options_.clock() : Clock::now();
}

// Splits the time point into days and the rest of the day, in UTC: 1.5 s past the epoch turns
// app.log into app-1970-01-01T00-00-01.500.log.
fs::path FileWriter::RotatedName(const fs::path& path, Clock::time_point time) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss hms{ms - day};
    const std::string stamp = fmt::format(
        "{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
        hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
    fs::path name =
        path.parent_path() / (path.stem().string() + "-" + stamp + path.extension().string());
    return name;
}

std::expected<void, std::string> FileWriter::Write(std::string_view line) {
    std::lock_guard lock(write_mu_);
    // A line longer than max_size could not fit even in an empty file, so it is refused before
    // anything is opened.
    if (line.size() > options_.max_size) {
        return std::unexpected(fmt::format("write length {} exceeds maximum file size {}",
                                           line.size(), options_.max_size));
    }
    // fd_ is -1 before the first line and after a failed rotation, so the next Write tries opening
    // again.
    if (fd_ < 0) {
        if (auto r = OpenExistingOrNew(line.size()); !r) return r;
    }
    // With max_size 100 and size_ 90, a 10-byte line fits and an 11-byte line rotates first.
    if (size_ + line.size() > options_.max_size) {
        if (auto r = Rotate(); !r) return r;
    }
    auto r = WriteAll(fd_, line);
    if (!r) return std::unexpected(fmt::format("write {}: {}", options_.path.string(), r.error()));
    size_ += line.size();
    return {};
}

// next is the pending line's length, so an existing file already too full for it is rotated at
// once rather than appended to.
std::expected<void, std::string> FileWriter::OpenExistingOrNew(std::size_t next) {
    struct stat st {};
    // lstat, so a link at the log's name is judged as the link itself.
    if (::lstat(options_.path.c_str(), &st) != 0) {
        // A missing folder, or a file where a folder should be, is for OpenNew to make or report.
        if (errno == ENOENT || errno == ENOTDIR) {
            auto r = OpenNew();
            if (r) RequestCleanup();
            return r;
        }
        return std::unexpected(fmt::format("error getting log file info: stat {}: {}",
                                           options_.path.string(), ErrnoText(errno)));
    }
    // Nothing is opened, moved or cleaned up in a folder that is not ours alone.
    if (auto r = CheckFolder(options_.path.parent_path()); !r) return r;
    RequestCleanup();
    if (static_cast<std::uint64_t>(st.st_size) + next > options_.max_size) return Rotate();
    const int fd = OpenLogFile(options_.path, 0);
    // An existing file that cannot be reopened (a link or anything but a plain file among them)
    // is moved aside for a fresh one.
    if (fd < 0) return OpenNew();
    fd_ = fd;
    // Counting starts from the size lstat saw, and Write adds each line written after that.
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
}

std::expected<void, std::string> FileWriter::OpenNew() {
    if (auto r = MakeFolders(options_.path.parent_path()); !r) {
        return std::unexpected("can't make directories for new logfile: " + r.error());
    }
    if (auto r = CheckFolder(options_.path.parent_path()); !r) return r;
    // Whatever sits at the name, a previous log or an entry that could not be opened, is renamed
    // aside, never written through.
    if (Exists(options_.path)) {
        // Two rotations within one millisecond must not overwrite each other's file.
        auto time = Now();
        fs::path rotated = RotatedName(options_.path, time);
        // The .gz name is checked too, since cleanup may already have compressed a file carrying
        // the same stamp.
        while (Exists(rotated) || Exists(rotated.string() + std::string(kGz))) {
            time += std::chrono::milliseconds(1);
            rotated = RotatedName(options_.path, time);
        }
        if (::rename(options_.path.c_str(), rotated.c_str()) != 0) {
            return std::unexpected(fmt::format("can't rename log file: {}", ErrnoText(errno)));
        }
    }
    // O_TRUNC empties any plain file that appeared at the just-cleared name, so size_ of zero
    // holds.
    const int fd = OpenLogFile(options_.path, O_CREAT | O_TRUNC);
    if (fd < 0)
        return std::unexpected(fmt::format("can't open new logfile: open {}: {}",
                                           options_.path.string(), ErrnoText(errno)));
    fd_ = fd;
    size_ = 0;
    return {};
}

std::expected<void, std::string> FileWriter::Rotate() {
    CloseFile();
    auto r = OpenNew();
    if (!r) return r;
    RequestCleanup();
    return {};
}

void FileWriter::CloseFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void FileWriter::RequestCleanup() {
    {
        std::lock_guard lock(cleanup_mu_);
        // Once the destructor has set stopping_, nothing is counted, started or woken.
        if (stopping_) return;
        // Counted before the thread exists, so the new thread's first wait already sees a pending
        // pass and runs it.
        ++cleanup_requested_;
        // At most one thread per writer; it runs until the destructor stops it.
        if (!cleanup_thread_.joinable()) {
            try {
                cleanup_thread_ = std::thread([this] { CleanupLoop(); });
            } catch (const std::system_error&) {
                // No thread to spare: the old files wait for the next rotation's request.
                --cleanup_requested_;
                return;
            }
        }
    }
    cleanup_cv_.notify_all();
}

void FileWriter::WaitIdle() {
    std::unique_lock lock(cleanup_mu_);
    // Passes requested after entry are not waited for; the wait also ends once stopping_ is set.
    const auto target = cleanup_requested_;
    cleanup_cv_.wait(lock, [&] { return stopping_ || cleanup_done_ >= target; });
}

void FileWriter::CleanupLoop() {
    std::unique_lock lock(cleanup_mu_);
    for (;;) {
        cleanup_cv_.wait(lock, [&] { return stopping_ || cleanup_done_ < cleanup_requested_; });
        if (stopping_) break;
        // One pass covers every request made before it starts.
        const auto covering = cleanup_requested_;
        // The lock is dropped during file work so RequestCleanup and WaitIdle are not held up;
        // requests arriving meanwhile raise cleanup_requested_ past covering and cause another
        // pass.
        lock.unlock();
        CleanupOnce();
        lock.lock();
        cleanup_done_ = covering;
        cleanup_cv_.notify_all();
    }
    // Wakes any WaitIdle still waiting so it sees stopping_.
    cleanup_cv_.notify_all();
}

// Lists the rotated files beside the log newest first, removes those beyond max_backups or
// max_age, and gzips the plain ones that remain.
void FileWriter::CleanupOnce() {
    struct Rotated {
        fs::path path;
        std::string name;  // file name without ".gz"
        bool compressed;
        Clock::time_point time;
    };
    const fs::path dir =
        options_.path.parent_path().empty() ? fs::path(".") : options_.path.parent_path();
    // A candidate is prefix, time part and ext after any .gz is stripped: for app.log both
    // app-2024-05-01T10-00-00.000.log and its .gz match, while app.log itself lacks the prefix.
    const std::string prefix = options_.path.stem().string() + "-";
    const std::string ext = options_.path.extension().string();

    std::vector<Rotated> files;
    std::error_code ec;
    // A listing error ends the scan quietly, and the pass works on what was gathered.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A link is never followed: compressing it would copy whatever it points at.
        if (!fs::is_regular_file(it->symlink_status(ec))) continue;
        std::string name = it->path().filename().string();
        bool compressed = false;
        if (name.ends_with(kGz)) {
            compressed = true;
            name.resize(name.size() - kGz.size());
        }
        if (!name.starts_with(prefix) || !name.ends_with(ext) ||
            name.size() < prefix.size() + ext.size())
            continue;
        auto time = ParseNameTime(
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size()));
        if (!time) continue;
        files.push_back({it->path(), name, compressed, *time});
    }
    std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) {
        // Equal times mean the same name, a plain file and its .gz copy, which the path order
        // keeps side by side.
        if (a.time != b.time) return a.time > b.time;
        return a.path > b.path;
    });

    std::vector<Rotated> keep;
    std::vector<fs::path> remove;
    // With max_backups 2, the third distinct name and every later one is removed, both copies of
    // it, while both copies of the first two are kept.
    std::set<std::string> counted;  // a file and its compressed copy count once
    const auto cutoff = Now() - options_.max_age;
    for (auto& f : files) {
        counted.insert(f.name);
        const bool too_many = options_.max_backups > 0 && counted.size() > options_.max_backups;
        // A zero max_age turns the check off; age comes from the time in the name, not from file
        // times on disk.
        const bool too_old = options_.max_age.count() > 0 && f.time < cutoff;
        if (too_many || too_old) {
            remove.push_back(f.path);
        } else {
            keep.push_back(std::move(f));
        }
    }
    for (const auto& p : remove) ::unlink(p.c_str());
    for (const auto& f : keep) {
        // Already compressed copies are left alone; every kept plain file, the newest rotated one
        // included, is compressed here.
        if (f.compressed) continue;
        // A failed compression leaves the plain file; the next pass tries again.
        (void)Compress(f.path, f.path.string() + std::string(kGz));
    }
}

}  // namespace tavro::log
