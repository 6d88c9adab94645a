// The application as shipped: no test run.

#include "TestRun.h"

namespace hushcaster {

std::unique_ptr<TestRun> makeTestRun(const std::vector<std::string>&, std::string&) { return nullptr; }

} // namespace hushcaster
