#include "platform/foundation/UnifiedLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace platform {
namespace {

// A logger writes only to the sink its owner handed it: one made without a
// sink is refused at once rather than writing to the process's standard
// error, where a test's or a helper's messages would mix with the real ones.
TEST(Logger, WritesToTheSinkItWasGivenAndNeedsOne)
{
    auto sink = std::make_shared<CapturingLogSink>();
    const Logger logger("zip.Vellik.Hushcaster", "Engine", sink);
    logger.error("render failed");
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0], (LogRecord{"zip.Vellik.Hushcaster", "Engine", LogType::error, "render failed"}));

    try {
        Logger("zip.Vellik.Hushcaster", "Engine", nullptr);
        ADD_FAILURE() << "made without a sink";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "platform::Logger \"zip.Vellik.Hushcaster\" [Engine] has no sink");
    }
}

} // namespace
} // namespace platform
