#pragma once
// Runs a program as a child process for tests: chosen arguments, environment changes and working
// folder; stdin as a pipe that the test closes; stdout and stderr captured. Every wait is
// bounded; a child still running at the end is killed and reaped.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::test {

struct ChildLaunch {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // name → value, or name → nullopt to remove the variable; the rest is inherited.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string cwd;  // empty: inherited
};

struct ChildResult {
    int exitCode = -1;  // -1 when killed by a signal or after a time-out
    bool timedOut = false;
    std::string out;
    std::string err;
};

class Child {
  public:
    explicit Child(const ChildLaunch& launch);  // throws std::runtime_error when it cannot start
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Reads until stdout holds the text (true) or the time is up or stdout ended (false). The
    // default leaves room for a sanitizer build's start on a machine busy with other tests.
    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads until stdout holds the text n times (true) or the time is up or stdout ended.
    bool WaitForCount(const std::string& text, int n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // What stdout held so far.
    const std::string& out() const { return out_; }
    void CloseStdin();
    // Closes the reading ends of stdout and stderr: the child's later writes there find no
    // reader.
    void CloseOutput();
    // Closes stdin, reads both streams to their end and reaps the child.
    ChildResult Finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void pump(int timeoutMs);
    pid_t pid_ = -1;
    int in_ = -1, outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    bool reaped_ = false;
};

ChildResult RunChild(const ChildLaunch& launch,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh private folder under the build's temporary area, removed with its contents at the end.
class TempFolder {
  public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Sets or removes an environment variable of this process for a scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tavro::test
