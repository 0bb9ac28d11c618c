/*
 * Parses command-line flags from a fixed table. Each flag is written as "-name value",
 * "-name=value", or the same with two dashes. Parsing stops at the first argument that is not a
 * flag, or after "--", and the remaining arguments go to rest. ParseArgs first sets every Flags
 * member to its default, then overwrites the ones given and records their names in given, so
 * flagSet can tell an explicit value from a default. Errors give code 2 with the problem and the
 * usage text; -h or -help gives code 0 with the usage text alone.
 */
#include "config/flags.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "util/text.hpp"

namespace tavro::config {
namespace {

using util::Quote;

struct FlagDef {
    std::string_view name;
    std::string_view usage;
    std::string Flags::*value;
    std::string defaultValue;
};

// In name order, the order of the usage text.
std::array<FlagDef, 5> flagTable(const FlagDefaults& d) {
    // An empty working folder becomes ".", and the suffix is appended with no separator added.
    const std::string workDir = d.workDir.empty() ? std::string(".") : d.workDir;
    return {{
        {"c", "config file for api", &Flags::confName, d.confName},
        {"lbp", "libs path", &Flags::libsPath, workDir + d.libsSuffix},
        {"ll", "log level: debug, info, warning or error", &Flags::logLevel, d.logLevel},
        {"lp", "log file path", &Flags::logPath, d.logPath},
        {"p", "port for api", &Flags::port, d.port},
    }};
}

std::string usageText(std::string_view program, const std::array<FlagDef, 5>& table) {
    std::string out = fmt::format("Usage of {}:\n", program);
    for (const FlagDef& f : table) {
        // Each entry is printed as "-name string" on one line and a tab-indented description on
        // the next, with a quoted default only when the default is not empty.
        out += fmt::format("  -{} string\n    \t{}", f.name, f.usage);
        if (!f.defaultValue.empty()) out += fmt::format(" (default {})", Quote(f.defaultValue));
        out += '\n';
    }
    return out;
}

}  // namespace

bool Flags::flagSet(std::string_view name) const {
    return std::find(given.begin(), given.end(), name) != given.end();
}

std::expected<Flags, FlagExit> ParseArgs(std::span<const std::string> args,
                                         const FlagDefaults& defaults) {
    // The first argument is the program name used in the usage text; it is empty when there are no
    // arguments.
    const std::string program = args.empty() ? std::string() : args.front();
    const auto table = flagTable(defaults);
    auto fail = [&](std::string problem) {
        return std::unexpected(FlagExit{2, problem + "\n" + usageText(program, table)});
    };

    Flags flags;
    for (const FlagDef& f : table) flags.*f.value = f.defaultValue;

    std::size_t i = args.empty() ? 0 : 1;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // A lone "-" or any argument without a leading dash ends the flags and stays in rest.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags and is dropped
                ++i;
                break;
            }
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        // This rejects forms such as "---x" and "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + arg);
        }
        ++i;
        bool hasValue = false;
        std::string value;
        // "-p=8080" sets p to "8080", and "-p=" sets it to the empty text, which counts as a given
        // value.
        if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            hasValue = true;
            name = name.substr(0, eq);
        }
        const auto def = std::find_if(table.begin(), table.end(),
                                      [&](const FlagDef& f) { return f.name == name; });
        if (def == table.end()) {
            // h and help are recognised only because they are not in the table.
            if (name == "h" || name == "help") {
                return std::unexpected(FlagExit{0, usageText(program, table)});
            }
            return fail(fmt::format("flag provided but not defined: -{}", name));
        }
        if (!hasValue) {
            if (i == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
            // The next argument is taken as the value even when it starts with a dash, so "-p -c"
            // sets p to "-c".
            value = args[i++];
        }
        flags.*def->value = std::move(value);
        // When a flag is repeated the last value wins, and its name is still recorded only once.
        if (!flags.flagSet(name)) flags.given.emplace_back(name);
    }
    flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                      args.end());
    return flags;
}

std::expected<Flags, FlagExit> ParseArgs(int argc, const char* const* argv,
                                         const FlagDefaults& defaults) {
    std::vector<std::string> args;
    // A null entry in argv becomes an empty argument rather than being skipped.
    for (int k = 0; k < argc; ++k) args.emplace_back(argv[k] != nullptr ? argv[k] : "");
    return ParseArgs(std::span<const std::string>(args), defaults);
}

void ExitWith(const FlagExit& exit) {
    // Both the help text and error messages go to standard error.
    std::fwrite(exit.text.data(), 1, exit.text.size(), stderr);
    std::fflush(stderr);
    std::exit(exit.code);
}

}  // namespace tavro::config
