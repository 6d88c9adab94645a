// The voice test's orchestration on virtual time with fake engines; the
// test plays the engine's real-time taps itself.

#include "PipelineRig.h"

#include <cmath>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using Demand = AppState::Demand;

const std::string kSpeak = "Speak naturally, including a few seconds of background noise.";
const std::string kCompare = "Switch Before / After during playback to compare at the same position.";
// Expected when the user stops after too little sound; the same 0.2 seconds cut off by the
// deadline gives kIncomplete instead.
const std::string kTooShort = "Record at least one second of speech to compare.";
const std::string kIncomplete =
    "The microphone did not deliver a complete test. Check permissions and the selected input, then try again.";

struct VoiceTestRig : PipelineRig {
    VoiceTestRig()
    {
        // Tests begin from a running pipeline with demand known to be inactive, the state in which
        // a voice test may start. Without the second step demand would not have been reported as
        // inactive.
        harness.runFor(400ms); // the bootstrap's first build: engine 1 runs
        onMain([&] { state->handleVirtualMicDemand(Demand::inactive); });
    }
    void start()
    {
        onMain([&] { state->startVoiceTest(); });
    }
    // Returns a shared pointer, so a test that keeps it can still inspect the capture after the
    // state has ended the recording.
    std::shared_ptr<VoiceTestCapture> capture() const { return AppStateTestAccess::voiceTestCapture(*state); }

    // The engine's input path for `frames` frames: the raw signal, and the
    // processed one, which is the raw one `delay` samples late.
    static void speak(VoiceTestCapture& capture, std::int64_t frames, int delay = 480)
    {
        // Positions before zero are silent, so with the default delay the first processed block is
        // all zeros. The modulo keeps the sine's argument small enough for float precision in long
        // recordings.
        auto signal = [](std::int64_t n) { return n < 0 ? 0.0f : 0.5f * std::sin(0.01f * float(n % 100000)); };
        std::vector<float> raw(480), processed(480);
        for (std::int64_t at = 0; at < frames; at += 480) {
            // Taking the position from the capture lets consecutive calls continue the same
            // waveform instead of restarting it.
            const std::int64_t n0 = capture.published().load();
            for (int i = 0; i < 480; ++i) {
                raw[i] = signal(n0 + i);
                processed[i] = signal(n0 + i - delay);
            }
            const float* rawPlanes[] = {raw.data()};
            const float* processedPlanes[] = {processed.data()};
            capture.tapBefore(rawPlanes, 1, 480);
            capture.tapAfter(processedPlanes, 1, 480);
        }
    }
};

TEST(VoiceTest, MayStartOnlyWhileTheRunningNeuralPipelineServesNobodyElse)
{
    struct Case {
        const char* name;
        std::function<void(AppState&)> arrange;
        bool canStart;
    };
    // Each later row changes one thing from the rig's starting state, so a refusal can be traced
    // to that condition alone.
    const Case cases[] = {
        {"running, nobody recording", [](AppState&) {}, true},
        {"muted", [](AppState& s) { s.setIsMuted(true); }, false},
        {"a call application records", [](AppState& s) { s.handleVirtualMicDemand(Demand::active); }, false},
        {"demand still unknown", [](AppState& s) { s.handleVirtualMicDemand(Demand::unknown); }, false},
        {"not running", [](AppState& s) { s.setStatus(AppState::Status::starting()); }, false},
        {"engine off", [](AppState& s) { s.setSelectedEngine(AppState::Engine::off); }, false},
        {"denoising off", [](AppState& s) { s.setIsDenoising(false); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, because arrange alters the state.
        VoiceTestRig rig;
        rig.onMainOnly([&] { c.arrange(*rig.state); });
        EXPECT_EQ(rig.state->canStartVoiceTest(), c.canStart);
    }
}

TEST(VoiceTest, AFullTestStopsByItselfWithBothRecordingsAtTheSamePosition)
{
    VoiceTestRig rig;
    rig.start();
    EXPECT_TRUE(rig.state->isVoiceTestRecording());
    EXPECT_EQ(rig.state->voiceTestMessage(), kSpeak);
    ASSERT_TRUE(rig.isActive(2)) << "a new generation carries the capture";
    auto capture = rig.capture();
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(rig.engine(2).configuration.voiceTestCapture, capture);
    // Demand is still inactive here, so only the running test can be holding the gate open.
    EXPECT_EQ(rig.engine(2).demandGate()->load(), 1) << "the test hears the neural stage";
    EXPECT_EQ(rig.state->outputDelayMs(), 10.0);

    VoiceTestRig::speak(*capture, 48000);
    rig.harness.runFor(100ms);
    EXPECT_DOUBLE_EQ(rig.state->voiceTestSeconds(), 1.0);
    // The second feed brings the total to 15 seconds, at which the test stops without a call to
    // stopVoiceTestCapture.
    VoiceTestRig::speak(*capture, 14 * 48000);
    rig.harness.runFor(100ms);

    EXPECT_FALSE(rig.state->isVoiceTestRecording());
    EXPECT_DOUBLE_EQ(rig.state->voiceTestSeconds(), 15.0);
    EXPECT_EQ(rig.state->voiceTestMessage(), kCompare);
    ASSERT_TRUE(rig.state->voiceTestResult());
    const VoiceTestResult& result = *rig.state->voiceTestResult();
    // 15 s at 48000 frames is 720000; less the 480 delayed frames that leaves 719520 samples, or
    // 1439040 bytes after the first 44.
    EXPECT_EQ(result.before.size(), 44u + 2u * (15 * 48000 - 480)) << "16-bit samples, latency trimmed";
    EXPECT_EQ(result.after, result.before) << "\"after\" read 480 samples later lines up with \"before\"";
    EXPECT_EQ(rig.engine(2).demandGate()->load(), 0) << "without the test the gate closes again";
    EXPECT_EQ(capture->enabled().load(), 0);
    EXPECT_EQ(rig.madeEngines(), 3u) << "the test's end rebuilds nothing";
}

TEST(VoiceTest, EndsWhenTheDeadlinePassesOnTheContinuousClock)
{
    struct Case {
        const char* name;
        std::function<void(VoiceTestRig&)> wait;
    };
    // The awake row brackets the deadline: still recording after 44.9 s, over by 45.1 s. In the
    // other row only 1.1 s pass awake, so the test ends only if the 50 s of sleep count too.
    const Case cases[] = {
        {"awake", [](VoiceTestRig& r) {
             r.harness.runFor(44900ms);
             EXPECT_TRUE(r.state->isVoiceTestRecording());
             r.harness.runFor(200ms);
         }},
        {"the machine slept through it", [](VoiceTestRig& r) {
             r.harness.runFor(1s);
             r.harness.clocks().systemSleep(50s);
             r.harness.runFor(100ms);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceTestRig rig;
        rig.start();
        VoiceTestRig::speak(*rig.capture(), 48000 / 5); // a fifth of a second, then nothing
        c.wait(rig);
        EXPECT_FALSE(rig.state->isVoiceTestRecording());
        EXPECT_EQ(rig.state->voiceTestMessage(), kIncomplete);
        EXPECT_EQ(rig.state->voiceTestResult(), std::nullopt);
    }
}

TEST(VoiceTest, EndsEarlyOnStopDemandOrReconfiguration)
{
    struct Case {
        const char* name;
        std::function<void(AppState&)> end;
        std::optional<std::string> message;
        bool result;
    };
    // Two seconds of audio are enough for a result when a call takes over, but a settings change
    // drops the same amount.
    const Case cases[] = {
        {"stopped after 0.2 s", [](AppState& s) { s.stopVoiceTestCapture(); }, kTooShort, false},
        {"a call application starts recording", [](AppState& s) { s.handleVirtualMicDemand(Demand::active); },
            kCompare, true},
        {"the settings change",
            [](AppState& s) { s.setSelectedAEC(AppState::AECMode::voiceProcessing); },
            "Audio settings changed. Record a new test with the current settings.", false},
        {"discarded", [](AppState& s) { s.discardVoiceTest(); }, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceTestRig rig;
        rig.start();
        auto capture = rig.capture();
        // The amount fed depends on the row's name: one starting with "stopped" gets 0.2 s, the
        // others 2 s. Renaming that row would change what it tests.
        VoiceTestRig::speak(*capture, std::string_view(c.name).starts_with("stopped") ? 48000 / 5 : 2 * 48000);
        rig.onMain([&] { c.end(*rig.state); });
        EXPECT_FALSE(rig.state->isVoiceTestRecording());
        EXPECT_EQ(rig.state->voiceTestMessage(), c.message);
        EXPECT_EQ(rig.state->voiceTestResult().has_value(), c.result);
        EXPECT_EQ(capture->enabled().load(), 0) << "the engine's input path stopped writing";
        // Sixty seconds run past the deadline, so a progress task left behind would have replaced
        // the message by now.
        rig.harness.runFor(60s);
        EXPECT_EQ(rig.state->voiceTestMessage(), c.message) << "the progress task ended with the test";
    }
}

TEST(VoiceTest, StartingANewTestClearsTheLastResult)
{
    VoiceTestRig rig;
    rig.start();
    VoiceTestRig::speak(*rig.capture(), 15 * 48000);
    rig.harness.runFor(100ms);
    ASSERT_TRUE(rig.state->voiceTestResult());
    // The old result must disappear as soon as the new test starts, not when it finishes.
    rig.start();
    EXPECT_TRUE(rig.state->isVoiceTestRecording());
    EXPECT_EQ(rig.state->voiceTestResult(), std::nullopt);
    EXPECT_EQ(rig.state->voiceTestMessage(), kSpeak);
}

// A fail-closed controller shuts the test's engine down; the test must end
// rather than stay recording for good.
TEST(VoiceTest, AFailClosedControllerEndsARunningTest)
{
    VoiceTestRig rig;
    // Held before the test starts, so that engine 1's teardown is still pending while engine 2
    // takes over and records.
    rig.teardown.hold();
    rig.start();
    rig.harness.runFor(2s); // engine 1 quarantined, engine 2 records
    ASSERT_TRUE(rig.isActive(2));
    VoiceTestRig::speak(*rig.capture(), 2 * 48000);
    // The proof has to be set before the release, since the held teardown then completes with it
    // and puts the controller into its error state.
    rig.engine(1).teardownProof = {true, false};
    rig.teardown.releaseOne();
    rig.harness.runUntilIdle();
    ASSERT_EQ(rig.state->status(), AppState::Status::error(kUnsafeText));
    rig.harness.runFor(60s);
    EXPECT_FALSE(rig.state->isVoiceTestRecording());
    // The two seconds captured before the shutdown still give a comparison, although the error
    // status prevents another test.
    EXPECT_EQ(rig.state->voiceTestMessage(), kCompare);
    EXPECT_TRUE(rig.state->voiceTestResult());
    EXPECT_FALSE(rig.state->canStartVoiceTest());
}

} // namespace
} // namespace hushcaster
