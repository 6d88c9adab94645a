/*
 * Builds engines through audioEngineFactory and uses them through the interface the factory
 * returns. The first test follows one engine from stopped to running and through teardown, with
 * the rig's world advancing time so that the callbacks run. The second checks that a gated
 * suppressor's demand word is reachable through the engine.
 */
#include "EngineTestSupport.h"

#include "hushcaster/engine/PipelineEngine.h"

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using namespace std::chrono_literals;

// The controller's seam over a real engine in the stepped world: what it reads
// and writes is the engine's own state.
TEST(PipelineEngineSeam, DrivesAndReadsTheRealEngine)
{
    EngineRig rig;
    auto fake = std::make_shared<FakeSuppressor>();
    // A constant 0.5 makes the input's mean square exactly 0.25, whatever number of frames has
    // been measured.
    auto mic = rig.addMic(1, std::make_shared<FunctionSource>([](std::uint64_t, platform::UInt32) { return 0.5f; }));
    auto out = rig.addOutput(2, nullptr);
    auto factory = audioEngineFactory(rig.services());
    auto engine = factory({.suppressor = fake, .inputDeviceID = mic, .outputDeviceID = out, .muted = true});

    EXPECT_EQ(engine->muteState().load(), 1);
    // The plain fake has no demand gate, so there is no word to hand out.
    EXPECT_EQ(engine->demandGate(), nullptr);
    EXPECT_FALSE(engine->useVoiceProcessing());
    EXPECT_EQ(engine->residency(), AudioEngineResidency::stopped);

    engine->start();
    EXPECT_EQ(engine->residency(), AudioEngineResidency::running);
    rig.world.advance(100ms);
    EXPECT_GT(engine->inputCallbackCount(), 0u);
    EXPECT_EQ(engine->inputHealthyCallbackCount(), engine->inputCallbackCount());
    EXPECT_GT(engine->outputCallbackCount(), 0u);
    EXPECT_FLOAT_EQ(engine->currentInputMeanSquare(), 0.25f);
    EXPECT_EQ(engine->currentOutputMeanSquare(), 0.0f); // muted
    EXPECT_GT(engine->flushMetrics().inputFrames, 0);

    EXPECT_EQ(engine->stopOutputUnit(), platform::noErr);
    auto proof = engine->teardown(true);
    EXPECT_TRUE(proof.complete());
    engine->recordExternalTeardown(proof);
    EXPECT_EQ(engine->residency(), AudioEngineResidency::stopped);
    EXPECT_FALSE(engine->requiresExternalRetirement());
    // A proof with one half missing, here an input that was not quiesced, must turn the retirement
    // requirement on, where the complete proof above left it off.
    engine->recordExternalTeardown({.outputSilenced = true, .inputQuiesced = false});
    EXPECT_TRUE(engine->requiresExternalRetirement());
}

TEST(PipelineEngineSeam, ExposesTheDemandGateOfAGatedSuppressor)
{
    EngineRig rig;
    auto fake = std::make_shared<FakeSuppressor>();
    fake->mode = NoiseSuppressorFrameMode::chunkedVariable;
    auto gated = std::make_shared<DemandGatedSuppressor>(fake, false);
    auto engine = audioEngineFactory(rig.services())(
        {.suppressor = gated, .inputDeviceID = rig.addMic(1, nullptr), .outputDeviceID = rig.addOutput(2, nullptr)});
    // Compares addresses: the engine has to expose the suppressor's own word and not a copy, or
    // the store below would not reach the suppressor. Being fatal, it also guards the dereference
    // that follows.
    ASSERT_EQ(engine->demandGate(), &gated->enabled());
    engine->demandGate()->store(1);
    EXPECT_EQ(gated->enabled().load(), 1);
}

} // namespace
} // namespace hushcaster
