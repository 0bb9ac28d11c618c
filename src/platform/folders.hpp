#pragma once
// The user's folders and the executable's folder.

#include <expected>
#include <string>
#include <string_view>

namespace tavro::platform {

// The name of the lock, the activation socket, the per-user folders and the module folder.
inline constexpr std::string_view kInstanceName = "tavro-sign";

// The folder of the running executable. When it cannot be found, the process ends at once with
// a standard-error line that carries the error (status 1).
std::string GetWorkDir();

// The folder of resources that travel with the executable: the work folder, or the Resources
// folder of an application bundle when the executable lies in its Contents/MacOS.
std::string GetResourceDir();
// The rule of GetResourceDir for a given work folder.
std::string ResourceDirOf(std::string_view workDir);

// $HOME, or an error when it is empty or unset.
std::expected<std::string, std::string> UserHomeDir();
// XDG_CACHE_HOME when set and absolute, else ~/.cache; an error when neither is known.
std::expected<std::string, std::string> UserCacheDir();
// TMPDIR, or "/tmp" when it is empty or unset.
std::string TempDir();

// The per-user folder of the instance lock and the activation socket: <XDG_RUNTIME_DIR>/<name>,
// else <user cache folder>/<name>, else <TempDir>/<name>-<uid>. Made with mode 0700 (missing
// parents too). From <base>/<name> down, every folder must be a real folder (not a link) of this
// user that no one else may write to; otherwise an error is returned and nothing is made inside.
// A shared temporary folder is never used directly: another user could take the name first.
std::expected<std::string, std::string> InstanceDir(std::string_view name = kInstanceName);

// <state>/<name>/error.log, where <state> is XDG_STATE_HOME when not empty, else
// ~/.local/state; the empty text when the home folder is unknown.
std::string userLogPath(std::string_view name = kInstanceName);

}  // namespace tavro::platform
