#include "SdkWrapperId.h"
#include "hushcore.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hcx {
namespace {

// One test for the whole life of the process-wide cell: unset, ignored
// values, the first accepted value, and nothing after it.
TEST(SdkWrapperId, IsSetOnceAndIgnoresValuesAboveSeven)
{
    EXPECT_EQ(sdk_wrapper_id(), HCX_SDK_WRAPPER_ID_C);

    hcx_set_sdk_wrapper_id(8);
    EXPECT_EQ(sdk_wrapper_id(), HCX_SDK_WRAPPER_ID_C);

    // Racing setters: exactly one value wins and all readers agree on it.
    std::vector<std::thread> threads;
    for (std::uint32_t id : {3u, 6u, 3u, 6u})
        threads.emplace_back([id] { hcx_set_sdk_wrapper_id(id); });
    for (auto& t : threads)
        t.join();
    const std::uint32_t winner = sdk_wrapper_id();
    EXPECT_TRUE(winner == 3 || winner == 6) << winner;

    hcx_set_sdk_wrapper_id(winner == 3 ? 6 : 3);
    hcx_set_sdk_wrapper_id(HCX_SDK_WRAPPER_ID_C);
    EXPECT_EQ(sdk_wrapper_id(), winner);
}

} // namespace
} // namespace hcx
