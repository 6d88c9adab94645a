// The application as shipped: no test run.

#include "hushcaster/entry/TestRun.h"

namespace hushcaster {

std::unique_ptr<TestRun> makeTestRun(const std::vector<std::string>&, std::string&) { return nullptr; }

std::span<const OptionSpec> testRunOptions() { return {}; }

} // namespace hushcaster
