/*
 * Decides from the arguments, environment and loaded classes whether a launch is passive, and
 * formats the launch log line.
 */
#include "hushcaster/ui/LaunchMode.h"

#include <algorithm>

namespace hushcaster {

bool hasArgument(const std::vector<std::string>& arguments, std::string_view flag)
{
    // Matches a whole argument: "--uitest=1" does not count as "--uitest".
    return std::ranges::find(arguments, flag) != arguments.end();
}

// One signal is enough. The environment variable counts by being present, whatever it holds, and
// an empty classExists is skipped instead of called.
bool isPassiveLaunch(const std::vector<std::string>& arguments, const platform::Environment& environment,
    const ClassExists& classExists)
{
    return hasArgument(arguments, "--uitest") || hasArgument(arguments, "--unregister-services")
        || environment.get("XCTestConfigurationFilePath").has_value()
        || (classExists && (classExists("XCTestCase") || classExists("XCTest.XCTestCase")));
}

std::string launchLine(const platform::Bundle& bundle, std::string_view operatingSystemVersion)
{
    // Missing bundle values show as "?", giving "v? build ?".
    return "=== app launch v" + bundle.string("CFBundleShortVersionString").value_or("?") + " build "
        + bundle.string("CFBundleVersion").value_or("?") + " on " + std::string(operatingSystemVersion) + " ===";
}

} // namespace hushcaster
