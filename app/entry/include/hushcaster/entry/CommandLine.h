#pragma once

// The application's command line: the options it takes, the check every
// launch passes before anything else runs, and the usage text.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hushcaster {

// One option the program takes: its whole name ("--scenario") and whether
// the next argument is its value.
struct OptionSpec {
    std::string_view name;
    bool takesValue = false;
};

// The application's own options, as its usage lists them.
std::span<const OptionSpec> applicationOptions();

// What the command line asks, once checked.
struct CommandLineCheck {
    // Why the command line is refused ("unknown option '--x'"); empty when
    // every argument is an option the program takes, with its value.
    std::string refusal;
    bool helpAsked = false;
};

// Checks the arguments (program path first) as a strict parser does: every
// argument after the program path is one of the application's options, one
// of `extra` (a test entry's own) or one the GUI toolkit takes itself
// ("-platform NAME", "-style=NAME", ... as its documentation lists them), and
// an option that takes a value has one. Anything else (an unknown option, a
// missing value, a stray word, "--uitest=1") is refused.
CommandLineCheck checkCommandLine(const std::vector<std::string>& arguments, std::span<const OptionSpec> extra = {});

// The usage text --help prints (and a refusal prints after its reason).
std::string_view usage();

// The value that follows `name` among the program's arguments, if any.
inline std::optional<std::string> option(const std::vector<std::string>& args, std::string_view name)
{
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return std::nullopt;
}

} // namespace hushcaster
