#pragma once
// The agent starts itself again: the same executable and arguments, with another display's
// variables, so that the toolkit, which fixes its platform once per process, starts again on that
// display. In place (a new image in this process), or as a process of its own when threads that
// may never end would hold the exec back.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/activation.hpp"

namespace tavro::app {

// This process's environment with the display variables replaced by those given (the others of
// the list removed) and, when given, PORT set to the local API's port, so that the new image
// listens where pages found this one.
std::vector<std::string> RestartEnvironment(const std::vector<std::string>& current,
                                            const platform::DisplayEnv& display,
                                            std::optional<std::uint16_t> port);

// Marks every descriptor above the standard three close-on-exec and executes /proc/self/exe with
// the arguments and environment. Returns only when that fails, with the reason. A descriptor that
// another thread opens meanwhile without close-on-exec passes into the new image: the caller
// closes the API's listener first, whose accepted sockets are such descriptors.
std::string ExecSelf(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Starts /proc/self/exe as a process of its own with the arguments and environment: its
// standard streams are this process's, it gets no other descriptor of this one, and its signals
// are as at a fresh start. For a restart that must not wait for this process's threads to end.
// Returns the new process's id, or why it could not start (the executable cannot be run, say).
std::expected<pid_t, std::string> SpawnSelf(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env);

// The environment of this process, as NAME=VALUE entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace tavro::app
