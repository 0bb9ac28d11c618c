#pragma once
// The real agent for tests and measurements of its local API under load: its own folders, a
// configuration, the port of its start-up notice, and figures read from /proc.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/agent_sandbox.hpp"
#include "config/child_process.hpp"

namespace tavro::test {

class ApiAgent {
  public:
    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

    // yaml: the configuration file's text. wrapper: a program that starts the agent, given the
    // agent's folder, then the agent's path and arguments.
    ApiAgent(const std::string& agentPath, const std::string& yaml, Env extra = {},
             const std::string& wrapper = "") {
        MakeAgentFolders(dir_.path());
        WriteFile(dir_ / "config.yml", yaml);
        launch_.argv = {agentPath, "-c", dir_ / "config.yml", "-ll", "info"};
        if (!wrapper.empty()) launch_.argv.insert(launch_.argv.begin(), {wrapper, dir_.path()});
        launch_.env = AgentSandboxEnv(dir_.path());
        for (auto& e : extra) launch_.env.push_back(std::move(e));
        launch_.cwd = dir_ / "work";
    }

    const TempFolder& dir() const { return dir_; }

    // Starts the agent and waits for its notice; false when it did not come.
    bool Start(std::chrono::milliseconds within = std::chrono::seconds(30)) {
        child_ = std::make_unique<Child>(launch_);
        if (!child_->WaitForOutput(" started", within)) return false;
        const std::string& out = child_->out();
        const std::string lead = "started: local API on ws://127.0.0.1:";
        const auto at = out.find(lead);
        if (at == std::string::npos) return false;
        port_ = static_cast<std::uint16_t>(std::atoi(out.c_str() + at + lead.size()));
        return port_ != 0;
    }

    Child& child() { return *child_; }
    pid_t pid() const { return child_->pid(); }
    std::uint16_t port() const { return port_; }
    bool Running() const { return ::kill(child_->pid(), 0) == 0 && !zombie(); }

    // A number from /proc/<pid>/status ("Threads", "VmRSS" and "VmHWM" in KiB), -1 if absent.
    long Status(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
        }
        return -1;
    }

    // SIGINT, then the agent's end.
    ChildResult Interrupt() {
        ::kill(pid(), SIGINT);
        return child_->Finish(std::chrono::seconds(20));
    }

    std::string ReadLog() const { return ReadFile(dir_ / "state/tavro-sign/error.log"); }

  private:
    bool zombie() const {
        std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
    }

    TempFolder dir_;
    ChildLaunch launch_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
};

}  // namespace tavro::test
