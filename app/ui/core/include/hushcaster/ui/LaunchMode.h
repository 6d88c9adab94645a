#pragma once

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Environment.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hushcaster {

// Whether a class of the given name exists in the process (the test
// frameworks' probe). On this system no such class ever does; tests pass
// their own.
using ClassExists = std::function<bool(std::string_view name)>;

// The launch decision: passive when an argument element (argv[0] included)
// is exactly "--uitest" or "--unregister-services", when the environment has
// "XCTestConfigurationFilePath" (any value, even empty), or when a class
// "XCTestCase" or "XCTest.XCTestCase" exists; normal otherwise.
bool isPassiveLaunch(const std::vector<std::string>& arguments, const platform::Environment& environment,
    const ClassExists& classExists);

bool hasArgument(const std::vector<std::string>& arguments, std::string_view flag);

// "=== app launch v<version> build <build> on <os> ===", each bundle value
// "?" unless the Info dictionary holds it as a text.
std::string launchLine(const platform::Bundle& bundle, std::string_view operatingSystemVersion);

} // namespace hushcaster
