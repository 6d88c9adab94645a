// The engine in the real-time world: device IO threads call the render
// callbacks, and nothing there may allocate.

#include "EngineTestSupport.h"

#include "platform/audio/SampleStreams.h"
#include "platform/audio/testing/AllocationWatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
std::thread::id testThread;
} // namespace

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using platform::testing::AllocationWatch;
using namespace std::chrono_literals;

TEST(EngineRealTime, RenderCallbacksAllocateNothingInAnyMode)
{
    struct Case {
        std::string name;
        bool vpio;
        NoiseSuppressorFrameMode mode;
        int optimal;
        bool gated;
    };
    const Case cases[] = {
        {"HAL, chunked, with voice test and dump", false, NoiseSuppressorFrameMode::chunkedVariable, 200, false},
        {"voice processing, fixed blocks", true, NoiseSuppressorFrameMode::exactOptimal, 480, false},
        {"HAL, whole blocks", false, NoiseSuppressorFrameMode::variable, 480, false},
        {"demand-gated", false, NoiseSuppressorFrameMode::chunkedVariable, 480, true},
    };
    testThread = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig(AudioWorldMode::RealTime);
        rig.env.set("HUSHCASTER_DIAGNOSTIC_DUMP", uniqueTempDir("rt-dump").string());
        rig.env.set("HUSHCASTER_DIAGNOSTIC_DUMP_SECONDS", "1");
        const AudioObjectID mic = rig.addMic(2, std::make_shared<ToneSource>(440.0, 48000.0, 0.3f));
        auto sink = std::make_shared<MemorySink>(48000 * 2, 2, 48000);
        const AudioObjectID out = rig.addOutput(2, sink);
        std::shared_ptr<NoiseSuppressor> suppressor;
        DemandGatedSuppressor* gate = nullptr;
        if (c.gated) {
            auto inner = std::make_shared<FakeSuppressor>();
            inner->channels = 2;
            inner->optimal = c.optimal;
            inner->mode = c.mode;
            inner->delay = 240;
            auto g = std::make_shared<DemandGatedSuppressor>(inner, false);
            gate = g.get();
            suppressor = g;
        } else {
            auto f = std::make_shared<FakeSuppressor>();
            f->channels = 2;
            f->optimal = c.optimal;
            f->mode = c.mode;
            f->gain = 0.5f;
            suppressor = f;
        }
        auto capture = std::make_shared<VoiceTestCapture>(48000, 1);
        auto engine = rig.engine(suppressor, mic, out, std::vector<int>{0, 1}, c.vpio, false, capture);
        engine->start();
        rig.diag->flush();

        std::optional<AllocationWatch> watch;
        watch.emplace([] { return std::this_thread::get_id() != testThread; });
        // Read the meters the way the level monitor does while audio runs.
        float loudest = 0;
        for (int i = 0; i < 30; ++i) {
            loudest = std::max(loudest, engine->currentInputMeanSquare() + engine->currentOutputMeanSquare());
            std::this_thread::sleep_for(5ms);
        }
        engine->muteState().store(1);
        if (gate)
            gate->enabled().store(1);
        const AudioEngine::MetricsSnapshot metrics = engine->flushMetrics();
        std::this_thread::sleep_for(150ms);
        engine->muteState().store(0);
        capture->enabled().store(0);
        std::this_thread::sleep_for(100ms);
        const long foreignAllocations = watch->allocations();
        watch.reset();

        EXPECT_EQ(foreignAllocations, 0);
        EXPECT_GT(loudest, 0.0f);
        EXPECT_GT(metrics.inputFrames, 0);
        EXPECT_GT(engine->inputHealthyCallbackCount(), 10);
        EXPECT_GT(engine->outputHealthyCallbackCount(), 10);
        EXPECT_EQ(engine->inputProcessErrCount(), 0);
        EXPECT_EQ(engine->inputRenderErrCount(), 0);
        EXPECT_GT(capture->published().load(), 0);
        EXPECT_TRUE(engine->stop());
        EXPECT_EQ(rig.world.liveUnitCount(), 0u);
    }
}

// The stepped world runs both callbacks on the test's thread, inside
// advance(), which itself allocates once (its snapshot of the devices): a
// second of cycles in which the output misses one, lets the block it was not
// asked for go and fades over the seam allocates no more than a second of
// cycles on time.
TEST(EngineRealTime, LettingGoOfAMissedOutputCycleAllocatesNothing)
{
    EngineRig rig;
    const AudioObjectID mic = rig.addMic(1, std::make_shared<ToneSource>(440.0, 48000.0, 0.3f), "mic", 256);
    const AudioObjectID out = rig.addOutput(2, nullptr, "out", 256);
    auto engine = rig.engine(std::make_shared<FakeSuppressor>(), mic, out);
    engine->start();
    rig.world.advance(2s);
    ASSERT_TRUE(engine->cushionWarmedUp());
    // This thread's only (the rig's log writer has its own).
    const auto allocationsOverASecond = [&] {
        platform::testing::markThisThread();
        std::optional<AllocationWatch> watch;
        watch.emplace();
        rig.world.advance(1s);
        const long allocations = watch->allocations();
        watch.reset();
        platform::testing::markThisThread(false);
        return allocations;
    };
    const long onTime = allocationsOverASecond();
    const std::int64_t letGo = engine->letGoFrames();
    rig.world.setDeviceLostCycles(out, {true});
    const long withALoss = allocationsOverASecond();
    EXPECT_GT(engine->letGoFrames(), letGo) << "nothing let go";
    EXPECT_EQ(withALoss, onTime);
    EXPECT_TRUE(engine->stop());
}

} // namespace
} // namespace hushcaster
