#pragma once
// The command line: five flags, all with a text value, parsed with the usual rules of Go-style
// flag sets (one or two dashes, "-name value" or "-name=value", parsing ends at the first
// argument that is not a flag or after "--").

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::config {

struct FlagDefaults {
    std::string port = "4000";
    std::string confName = "config.yml";
    std::string logPath = "./log/error.log";
    std::string logLevel = "error";
    // Appended to workDir for the default of -lbp.
    std::string libsSuffix = "/libs/";
    // The executable's folder (platform::GetWorkDir()); "." stands in when it is empty.
    std::string workDir;
};

struct Flags {
    std::string port;      // -p: accepted, without effect
    std::string confName;  // -c
    std::string logPath;   // -lp
    std::string logLevel;  // -ll
    std::string libsPath;  // -lbp
    // Arguments after the last flag; nothing reads them.
    std::vector<std::string> rest;
    // Names (without dashes) of the flags given on the command line.
    std::vector<std::string> given;

    // Whether the flag was on the command line, also when it was set to its default.
    bool flagSet(std::string_view name) const;
};

// Help or a malformed command line. The text goes to standard error as it is (no time prefix),
// then the process ends with the code: 0 after -h/-help, 2 otherwise.
struct FlagExit {
    int code = 2;
    std::string text;
};

// args[0] is the program's name, used in the usage text.
std::expected<Flags, FlagExit> ParseArgs(std::span<const std::string> args,
                                         const FlagDefaults& defaults);
std::expected<Flags, FlagExit> ParseArgs(int argc, const char* const* argv,
                                         const FlagDefaults& defaults);

// Writes exit.text to standard error and ends the process with exit.code.
[[noreturn]] void ExitWith(const FlagExit& exit);

}  // namespace tavro::config
