#pragma once
// An X server of a test's own: Xvfb on a display number it picks itself (-displayfd), stopped by
// the destructor. Needs nothing of Qt, so process tests can start one for the agent.

#include <sys/types.h>

#include <string>

namespace tavro::rig {

class Xvfb {
  public:
    Xvfb();  // throws std::runtime_error when the server does not come up
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& Display() const { return display_; }  // ":N"
    // Ends the server at once (SIGKILL), as a crashed one ends, and reaps it.
    void Kill();

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace tavro::rig
