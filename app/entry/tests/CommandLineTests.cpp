/*
 * Runs checkCommandLine over a table of argument lists and compares the exact refusal text, then
 * checks that the usage text covers the application's options. The table goes through the
 * application's options, Qt's and those of a test entry, which are known only when they are passed
 * as the extra table.
 */
#include "hushcaster/entry/CommandLine.h"

#include <gtest/gtest.h>

#include <array>

namespace hushcaster {
namespace {

// One command line and its expected outcome. help comes last with a default, so only a case that
// asks for help has to give it.
struct Case {
    const char* name;
    std::vector<std::string> arguments; // after the program path
    bool withTestEntry;                 // the test entry's options are known too
    std::string refusal;                // empty: accepted
    bool help = false;
};

// Stands for a caller's extra table, with one option that takes a value and one that does not. The
// check receives a span that does not own these entries, so they have to outlive the call.
constexpr std::array kTestEntryOptions{OptionSpec{"--quit-after", true}, OptionSpec{"--close-popover", false}};

// The same option can appear with both outcomes: "--quit-after" is accepted with the extra table
// and unknown without it.
TEST(CommandLine, TakesItsOptionsAndQtsAndRefusesEverythingElse)
{
    const Case cases[] = {
        {"nothing", {}, false, ""},
        {"passive", {"--uitest"}, false, ""},
        {"unregistration", {"--unregister-services"}, false, ""},
        {"a window at launch", {"--uitest-open-settings"}, false, ""},
        {"values", {"--scenario", "a.json", "--plug-in", "b.driver", "--resources", "r"}, false, ""},
        {"a value that looks like an option", {"--resources", "--uitest"}, false, ""},
        {"Qt's platform", {"-platform", "offscreen"}, false, ""},
        {"Qt's platform, two dashes", {"--platform", "offscreen", "--uitest"}, false, ""},
        {"Qt's style after =", {"-style=Fusion"}, false, ""},
        {"Qt's flag", {"-reverse"}, false, ""},
        {"help", {"--help"}, false, "", true},
        {"the test entry's own", {"--uitest", "--quit-after", "1.5", "--close-popover"}, true, ""},

        {"unknown option", {"--no-such-option"}, false, "unknown option '--no-such-option'"},
        {"unknown after known ones", {"--uitest", "--scenario", "a.json", "--bogus"}, false,
            "unknown option '--bogus'"},
        {"scenario without its file", {"--scenario"}, false, "missing value after '--scenario'"},
        {"resources without a folder", {"--uitest", "--resources"}, false, "missing value after '--resources'"},
        {"a flag with a value", {"--uitest=1"}, false, "unknown option '--uitest=1'"},
        {"another letter case", {"--UITEST"}, false, "unknown option '--UITEST'"},
        {"a stray word", {"scenario.json"}, false, "unexpected argument 'scenario.json'"},
        {"Qt's option without its value", {"-platform"}, false, "missing value after '-platform'"},
        {"Qt's flag with a value", {"-reverse=1"}, false, "unexpected value in '-reverse=1'"},
        {"an unknown single-dash option", {"-x"}, false, "unknown option '-x'"},
        {"help with an unknown option", {"--help", "--bogus"}, false, "unknown option '--bogus'"},
        {"the test entry's option in the application", {"--quit-after", "1"}, false, "unknown option '--quit-after'"},
        {"the test entry's option without its value", {"--quit-after"}, true, "missing value after '--quit-after'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // checkCommandLine skips the first element, so a program path has to stand there; without
        // it the first argument of each case would go unchecked.
        std::vector<std::string> arguments{"/usr/bin/hushcaster"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // Both branches are written as spans because an array and an empty span have no common
        // type to choose from by themselves.
        const CommandLineCheck check =
            checkCommandLine(arguments, c.withTestEntry ? std::span<const OptionSpec>(kTestEntryOptions)
                                                        : std::span<const OptionSpec>());
        EXPECT_EQ(check.refusal, c.refusal);
        // helpAsked is compared only for accepted lines. In "--help --bogus" it is already set
        // when the refusal comes, though the case leaves help at false.
        if (c.refusal.empty()) {
            EXPECT_EQ(check.helpAsked, c.help);
        }
    }
}

// Walks the application's own table, so an option added there without a line in the usage text
// fails here.
TEST(CommandLine, TheUsageListsEveryOptionItTakes)
{
    const std::string text(usage());
    // rfind with position 0 can match only at the very start, so this checks how the text begins.
    EXPECT_EQ(text.rfind("usage: hushcaster [OPTION]...\n", 0), 0u);
    for (const OptionSpec& option : applicationOptions()) {
        SCOPED_TRACE(std::string(option.name));
        // The space after the name matters: without it "--uitest" would also be found in the line
        // of "--uitest-open-settings".
        EXPECT_NE(text.find("  " + std::string(option.name) + " "), std::string::npos);
    }
}

} // namespace
} // namespace hushcaster
