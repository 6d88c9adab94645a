/*
 * Drives a real engine against a simulated audio world and checks the order in which its capture
 * and output units start, stop and are disposed, and what it gives back to the hardware
 * afterwards. Tests build an engine through the rig, move it between running, parked and stopped,
 * then read the unit calls, logs and device values the rig recorded. Injected faults make chosen
 * unit calls fail or hang, to show what a teardown may still claim and what it must keep alive.
 * The later tests run several engines on the same devices, where a shared registry decides which
 * one restores a changed setting.
 */
#include "EngineTestSupport.h"

#include "platform/audio/AudioUnits.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/Harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using namespace std::chrono_literals;
using Residency = AudioEngineResidency;

class ResidencyTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so the rig must stay first: both device ids below
    // are made through it.
    EngineRig rig;
    std::shared_ptr<FakeSuppressor> fake = std::make_shared<FakeSuppressor>();
    AudioObjectID mic = rig.addMic(1, nullptr);
    AudioObjectID out = rig.addOutput(2, nullptr);

    // The unit calls of one kind, as (serial, subtype) in call order.
    std::vector<std::pair<std::uint64_t, OSType>> calls(UnitCall kind) const
    {
        std::vector<std::pair<std::uint64_t, OSType>> result;
        for (const UnitCallRecord& r : rig.world.unitCalls())
            if (r.call == kind)
                result.emplace_back(r.unitSerial, r.subType);
        return result;
    }
    // Serial numbers of the capture and output units, in creation order.
    std::pair<std::uint64_t, std::uint64_t> serials() const
    {
        // Takes the last two creations, the capture unit being made before the output unit. With
        // creations 1, 2, 3, 4 this yields {3, 4}, the newest engine's pair. It reads the recorded
        // calls, so fetch the serials before clearUnitCalls(). With fewer than two creations, at()
        // throws rather than returning a wrong serial.
        const auto made = calls(UnitCall::InstanceNew);
        return {made.at(made.size() - 2).first, made.back().first};
    }
};

TEST_F(ResidencyTest, StartRunsPrepareResetOutputThenInputAndLogsIt)
{
    auto engine = rig.engine(fake, mic, out);
    engine->start();
    EXPECT_EQ(engine->residencyController().residency(), Residency::running);
    const auto [input, output] = serials();
    const auto starts = calls(UnitCall::Start);
    ASSERT_EQ(starts.size(), 2u);
    // The output must already be running when the input starts.
    EXPECT_EQ(starts[0].first, output);
    EXPECT_EQ(starts[1].first, input);
    EXPECT_EQ(fake->resets, 1);
    EXPECT_TRUE(rig.diagLogged("AudioEngine.start input='Mic mic' output='Out out' vpio=false sr=48000.0"));
    EXPECT_TRUE(rig.diagLogged("AudioEngine running"));
    EXPECT_TRUE(rig.osLogged("both units initialized inputMax=4096 outputMax=4096"));
    EXPECT_TRUE(engine->stop());
    EXPECT_TRUE(rig.diagLogged("AudioEngine stopped"));
}

TEST_F(ResidencyTest, FailedInputStartLeavesOutputRunningAndDemandsRetirement)
{
    auto engine = rig.engine(fake, mic, out, std::nullopt, /*vpio=*/true);
    // With vpio set, the capture unit has its own subtype, so this fault hits the input start and
    // leaves the output start alone.
    rig.world.injectUnitFault({.subType = kAudioUnitSubType_VoiceProcessingIO, .call = UnitCall::Start, .status = -66635});
    // The inner handler checks the message and rethrows, so that the outer macro can still check
    // the exception type.
    EXPECT_THROW(
        {
            try {
                engine->start();
            } catch (const AudioEngineError& e) {
                EXPECT_STREQ(e.what(), "Could not AudioOutputUnitStart(input) (OSStatus -66635)");
                throw;
            }
        },
        AudioEngineError);
    // The output had started before the input failed, and the failed start does not undo it. The
    // controller therefore reports stopped while still demanding an outside retirement; the caller
    // has to do both steps below to get the units disposed.
    EXPECT_TRUE(engine->outputIOStarted());
    EXPECT_TRUE(engine->residencyController().requiresExternalRetirement());
    EXPECT_EQ(engine->residencyController().residency(), Residency::stopped);
    // The retirement path: output first, then the full teardown.
    EXPECT_EQ(engine->stopOutputUnit(), noErr);
    const auto proof = engine->teardown(true);
    EXPECT_TRUE(proof.complete());
    EXPECT_EQ(rig.world.liveUnitCount(), 0u);
}

TEST_F(ResidencyTest, ParkingStopsInputThenOutputAndRestartingResetsAgain)
{
    auto engine = rig.engine(fake, mic, out);
    engine->start();
    // Let audio flow first. Without captured frames, the zero checks after parking would pass even
    // if parking cleared nothing.
    rig.world.advance(50ms);
    ASSERT_GT(engine->inputFrames(), 0);
    const auto [input, output] = serials();
    // Drops the calls made by the start so that the filter below sees just the stops from parking.
    // The serials were read above because this also discards the creation records.
    rig.world.clearUnitCalls();
    EXPECT_EQ(engine->residencyController().transition(Residency::preparedParked), Residency::preparedParked);
    const auto stops = calls(UnitCall::Stop);
    ASSERT_EQ(stops.size(), 2u);
    // Parking reverses the start order: input first, then output.
    EXPECT_EQ(stops[0].first, input);
    EXPECT_EQ(stops[1].first, output);
    // One reset came from the start and the second from parking; the restart below adds a third.
    EXPECT_EQ(fake->resets, 2);
    EXPECT_EQ(engine->inputFrames(), 0);
    EXPECT_EQ(engine->ringBuffer()->fillLevel(), 0);
    // Parking keeps both units allocated, so the restart can reuse them. Disposal waits for
    // stop().
    EXPECT_EQ(rig.world.liveUnitCount(), 2u);
    EXPECT_EQ(engine->residencyController().transition(Residency::running), Residency::running);
    EXPECT_EQ(fake->resets, 3);
    // Asking for the state the engine is already in succeeds and stays running.
    EXPECT_EQ(engine->residencyController().transition(Residency::running), Residency::running);
    EXPECT_TRUE(engine->stop());
    EXPECT_EQ(engine->residencyController().residency(), Residency::stopped);
    EXPECT_EQ(rig.world.liveUnitCount(), 0u);
}

TEST_F(ResidencyTest, StopOutputUnitOnANeverStartedEngineStillMarksATeardown)
{
    auto engine = rig.engine(fake, mic, out);
    // With no units made, both sides count as quiet from the outset, so the proof is complete at
    // once.
    EXPECT_EQ(engine->teardown(false), (AudioEngineTeardownProof{true, true}));
    EXPECT_TRUE(rig.diagMessages().empty()) << "nothing to tear down logs nothing";
    // There is no unit to stop, yet the call still marks the engine as being torn down output
    // first. That mark is what makes the next teardown run in full instead of returning early as
    // the previous one did.
    EXPECT_EQ(engine->stopOutputUnit(), noErr);
    EXPECT_TRUE(engine->outputStoppedForOutputFirstTeardown());
    EXPECT_TRUE(engine->teardown(false).complete());
    EXPECT_TRUE(rig.diagLogged("AudioEngine stopped")) << "the marked teardown runs in full";
}

TEST_F(ResidencyTest, OutputFirstTeardownStopsTheOutputBeforeTheInput)
{
    auto engine = rig.engine(fake, mic, out);
    engine->start();
    const auto [input, output] = serials();
    rig.world.clearUnitCalls();
    // Passing true reverses the stop order seen when parking: the output goes before the input.
    EXPECT_TRUE(engine->teardown(true).complete());
    const auto stops = calls(UnitCall::Stop);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].first, output);
    EXPECT_EQ(stops[1].first, input);
    EXPECT_EQ(engine->ringBuffer(), nullptr);
    EXPECT_EQ(rig.world.liveUnitCount(), 0u);
}

// Which side a teardown can prove quiet, by the calls that fail on it.
TEST_F(ResidencyTest, TeardownProofFollowsWhatEachUnitAchieved)
{
    struct Case {
        std::string name;
        std::vector<UnitCall> failingOnOutput;
        std::vector<UnitCall> failingOnInput;
        AudioEngineTeardownProof proof;
    };
    // One successful step is enough to prove a side quiet. A failed stop is made good by
    // uninitialize in the first case, and by disposal alone in the last. A side is unproven when
    // stop, uninitialize and dispose fail together, and the other side's result is unaffected.
    const Case cases[] = {
        {"output stop fails, uninitialize succeeds", {UnitCall::Stop}, {}, {true, true}},
        {"capture unit cannot be stopped or released", {},
            {UnitCall::Stop, UnitCall::Uninitialize, UnitCall::Dispose}, {true, false}},
        {"output unit cannot be stopped or released", {UnitCall::Stop, UnitCall::Uninitialize, UnitCall::Dispose}, {},
            {false, true}},
        {"capture disposal alone succeeds", {}, {UnitCall::Stop, UnitCall::Uninitialize}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own rig, so faults, logs and live units cannot leak from one case
        // into the next.
        EngineRig local;
        const AudioObjectID m = local.addMic(1, nullptr);
        const AudioObjectID o = local.addOutput(2, nullptr);
        // The device's buffer size before the engine pins it to 480, and so the value a complete
        // teardown must bring back.
        const UInt32 before = 512;
        // The voice-processing capture unit tells the two units apart.
        auto engine = local.engine(std::make_shared<FakeSuppressor>(), m, o, std::nullopt, true);
        engine->start();
        // Faults go in after start(), so they affect the teardown calls and not the bring-up.
        for (UnitCall call : c.failingOnOutput)
            local.world.injectUnitFault({.subType = kAudioUnitSubType_HALOutput, .call = call, .status = -50});
        for (UnitCall call : c.failingOnInput)
            local.world.injectUnitFault({.subType = kAudioUnitSubType_VoiceProcessingIO, .call = call, .status = -50});
        const AudioEngineTeardownProof proof = engine->teardown(false);
        EXPECT_EQ(proof, c.proof);
        if (proof.complete()) {
            EXPECT_EQ(engine->ringBuffer(), nullptr);
            EXPECT_TRUE(engine->bufferFrameOverrides().empty());
        } else {
            // Nothing a callback can reach is freed and nothing is restored.
            EXPECT_NE(engine->ringBuffer(), nullptr);
            EXPECT_NE(engine->inputScratch(), nullptr);
            EXPECT_FALSE(engine->bufferFrameOverrides().empty());
            // Still the pinned size: an incomplete proof postpones the restore along with the
            // freeing.
            EXPECT_EQ(readBufferFrames(o), 480u);
            EXPECT_TRUE(local.diagLogged(std::string("AudioEngine teardown incomplete; callback-reachable state retained "
                                                     "outputSilenced=")
                + (proof.outputSilenced ? "true" : "false") + " inputQuiesced=" + (proof.inputQuiesced ? "true" : "false")));
        }
        if (!c.failingOnInput.empty()) {
            EXPECT_TRUE(local.diagLogged("AudioOutputUnitStop(input) failed during best-effort dispose status=-50"));
        }
        // These faults carry no use limit, so they must be removed before the retry can succeed.
        local.world.clearFaults();
        // A later disposal that succeeds frees and restores everything.
        const AudioEngineTeardownProof second = engine->teardown(false);
        EXPECT_TRUE(second.complete());
        EXPECT_EQ(readBufferFrames(o), before);
        EXPECT_EQ(local.world.liveUnitCount(), 0u);
    }
}

// An engine let go without a complete teardown keeps all it reaches alive.
TEST_F(ResidencyTest, EngineReleasedWithoutProofIsKeptRatherThanFreed)
{
    auto engine = rig.engine(fake, mic, out, std::nullopt, true);
    rig.world.injectUnitFault({.subType = kAudioUnitSubType_VoiceProcessingIO, .call = UnitCall::Stop, .status = -50});
    rig.world.injectUnitFault({.subType = kAudioUnitSubType_VoiceProcessingIO, .call = UnitCall::Uninitialize, .status = -50});
    rig.world.injectUnitFault({.subType = kAudioUnitSubType_VoiceProcessingIO, .call = UnitCall::Dispose, .status = -50});
    engine->start();
    // The fixture and the engine each hold the suppressor. Once both let go below, it can stay
    // alive just through what the engine deliberately kept.
    std::weak_ptr<FakeSuppressor> suppressorAlive = fake;
    fake.reset();
    engine.reset();
    EXPECT_FALSE(suppressorAlive.expired()) << "the capture unit may still call into the engine";
    EXPECT_TRUE(rig.diagLogged("AudioEngine released without a complete teardown; callback-reachable state kept"));
    rig.world.clearFaults();
    // The units stay with the world; they are disposed when it goes.
    EXPECT_EQ(rig.world.liveUnitCount(), 1u);
}

TEST(StopDeadlineGate, FirstResolutionWinsAndLateWaitersSeeIt)
{
    AudioEngineStopDeadlineGate gate;
    EXPECT_TRUE(gate.resolve(AudioEngineStopDeadlineOutcome::timedOut));
    EXPECT_FALSE(gate.resolve(AudioEngineStopDeadlineOutcome::completed));
    Harness harness;
    auto waiter = spawn(harness.main(), harness.scheduler(), [&]() -> Task<AudioEngineStopDeadlineOutcome> {
        co_return co_await gate.wait();
    });
    // The gate was resolved before this waiter began, so the wait must finish from the stored
    // outcome, with no later signal.
    harness.runUntilIdle();
    ASSERT_TRUE(waiter.done());
    EXPECT_EQ(waiter.get(), AudioEngineStopDeadlineOutcome::timedOut);

    AudioEngineStopDeadlineGate pending;
    auto early = spawn(harness.main(), harness.scheduler(), [&]() -> Task<AudioEngineStopDeadlineOutcome> {
        co_return co_await pending.wait();
    });
    // Runs the second waiter up to its suspension first, so the resolve below has to wake it
    // rather than be found already done.
    harness.runUntilIdle();
    EXPECT_FALSE(early.done());
    EXPECT_TRUE(pending.resolve(AudioEngineStopDeadlineOutcome::completed));
    harness.runUntilIdle();
    EXPECT_EQ(early.get(), AudioEngineStopDeadlineOutcome::completed);
}

// The retirement of a running engine whose output stop hangs: the deadline
// wins the gate, and the late teardown cannot take the win back.
TEST_F(ResidencyTest, HangingOutputStopLosesTheRaceAgainstTheDeadline)
{
    auto engine = rig.engine(fake, mic, out);
    engine->start();
    auto hang = std::make_shared<UnitCallGate>();
    // The fault names no subtype and applies once, so it catches the first stop made. That is the
    // output's, since stopOutputUnit runs before the teardown; the later input stop passes freely.
    rig.world.injectUnitFault({.call = UnitCall::Stop, .gate = hang, .times = 1});

    // The hung stop blocks the thread it runs on, so it needs a real pool. On the harness's own
    // thread it would also hold up the deadline.
    ConcurrentQueue pool(2);
    Harness harness;
    // The teardown step receives the status of the output stop and runs after it. Both lambdas
    // copy the engine pointer, which keeps the engine alive for as long as the tasks hold them.
    auto tasks = AudioEngineStopTasks::make(
        pool.at(Priority::userInitiated), pool.at(Priority::utility), harness.scheduler(),
        [engine]() -> Task<OSStatus> { co_return engine->stopOutputUnit(); },
        [engine](OSStatus) -> Task<AudioEngineTeardownProof> { co_return engine->teardown(true); });
    auto deadline = spawn(harness.main(), harness.scheduler(), [gate = tasks.deadlineGate]() -> Task<bool> {
        co_await sleepFor(2s);
        co_return gate->resolve(AudioEngineStopDeadlineOutcome::timedOut);
    });
    harness.runFor(2s);
    ASSERT_TRUE(deadline.done());
    EXPECT_TRUE(deadline.get());
    // The full stop waits on the output stop, which cannot return before the hang is opened.
    EXPECT_FALSE(tasks.fullStopTask.done());

    hang->open();
    // The harness does not drive the pool's threads, so completion is polled in real time, for
    // about five seconds at most (5000 waits of 1 ms).
    for (int i = 0; i < 5000 && !tasks.fullStopTask.done(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(tasks.fullStopTask.done());
    EXPECT_EQ(tasks.outputStopTask.get(), noErr);
    EXPECT_TRUE(tasks.fullStopTask.get().complete());
    // The teardown finished properly, but its late resolution was refused: the gate keeps the
    // first outcome.
    EXPECT_EQ(tasks.deadlineGate->outcome(), AudioEngineStopDeadlineOutcome::timedOut);
}

TEST_F(ResidencyTest, StopTasksResolveTheGateCompletedWhenTheTeardownIsInTime)
{
    auto engine = rig.engine(fake, mic, out);
    engine->start();
    Harness harness;
    // Both queues belong to the harness here, so runUntilIdle() carries the stop, the teardown and
    // the gate resolution through without real waiting.
    auto tasks = AudioEngineStopTasks::make(
        harness.main(), harness.background(), harness.scheduler(),
        [engine]() -> Task<OSStatus> { co_return engine->stopOutputUnit(); },
        [engine](OSStatus status) -> Task<AudioEngineTeardownProof> {
            EXPECT_EQ(status, noErr);
            EXPECT_TRUE(engine->outputStoppedForOutputFirstTeardown());
            co_return engine->teardown(true);
        });
    harness.runUntilIdle();
    ASSERT_TRUE(tasks.fullStopTask.done());
    EXPECT_TRUE(tasks.fullStopTask.get().complete());
    EXPECT_EQ(tasks.deadlineGate->outcome(), AudioEngineStopDeadlineOutcome::completed);
    // A deadline that fires after completion loses in the same way.
    EXPECT_FALSE(tasks.deadlineGate->resolve(AudioEngineStopDeadlineOutcome::timedOut));
}

// ---- HAL override ownership across engines ------------------------------------------------

class OwnershipTest : public ResidencyTest {
protected:
    // The suppressor's optimal block decides the size the engine pins on the output device, so
    // each test picks its pin through this argument.
    std::shared_ptr<AudioEngine> engineWithBlock(int optimal, bool vpio = false)
    {
        auto s = std::make_shared<FakeSuppressor>();
        s->optimal = optimal;
        return rig.engine(s, mic, out, std::nullopt, vpio);
    }
    std::optional<HALOverrideOwnershipRecord> outputRecord() const
    {
        return rig.registry.record(HALOverrideResource::bufferFrames(out));
    }
};

TEST_F(OwnershipTest, NewerEngineInheritsTheFirstPriorValueAndRestoresIt)
{
    auto a = engineWithBlock(480);
    a->start();
    // A record holds the owner's token, the value found before the pin, and the pinned value.
    EXPECT_EQ(outputRecord(), (HALOverrideOwnershipRecord{a->halOwnershipToken(), 512, 480}));
    EXPECT_EQ(a->bufferFrameOverrides().at(out), (AudioDeviceBufferFrameOverride{512, 480}));
    auto b = engineWithBlock(480);
    b->start();
    // The device already reads 480 when b starts, yet b records 512, taken over from a's record.
    // Had it recorded what it read, stopping b would restore 480 and the user's size would be
    // lost.
    EXPECT_EQ(outputRecord(), (HALOverrideOwnershipRecord{b->halOwnershipToken(), 512, 480}));
    // Ownership moved to b, so a must leave the device alone; otherwise it would change the buffer
    // size under a running engine.
    EXPECT_TRUE(a->stop());
    EXPECT_TRUE(rig.osLogged("skipped restoring HAL buffer frames for device=" + std::to_string(out)
        + " — ownership transferred to a newer engine"));
    EXPECT_EQ(readBufferFrames(out), 480u);
    EXPECT_TRUE(b->stop());
    EXPECT_EQ(readBufferFrames(out), 512u);
    EXPECT_TRUE(rig.osLogged("restored HAL buffer frames device=" + std::to_string(out) + " frames=512 status=0"));
    EXPECT_EQ(outputRecord(), std::nullopt);
}

TEST_F(OwnershipTest, ADifferentBlockKeepsTheChainsPriorAndAnEqualValueLeavesNoRecord)
{
    auto a = engineWithBlock(480);
    a->start();
    auto b = engineWithBlock(256);
    b->start();
    EXPECT_EQ(outputRecord(), (HALOverrideOwnershipRecord{b->halOwnershipToken(), 512, 256}));
    // The newer engine stops first this time and restores 512. When a stops afterwards it owns
    // nothing, so 512 stands.
    EXPECT_TRUE(b->stop());
    EXPECT_TRUE(a->stop());
    EXPECT_EQ(readBufferFrames(out), 512u);

    // The device is back at 512, so this pin changes nothing and there is nothing to own or
    // restore.
    auto same = engineWithBlock(512);
    same->start();
    EXPECT_EQ(outputRecord(), std::nullopt);
    EXPECT_TRUE(same->bufferFrameOverrides().empty());
    EXPECT_TRUE(same->stop());
}

TEST_F(OwnershipTest, AUserChangeMidSessionIsRespected)
{
    auto a = engineWithBlock(480);
    a->start();
    // The device no longer holds the 480 that was pinned, which shows someone else has set it
    // since. Restoring 512 would overwrite that choice, so the stop drops the record and leaves
    // 1024.
    rig.world.setBufferFrameSize(out, 1024);
    EXPECT_TRUE(a->stop());
    EXPECT_EQ(readBufferFrames(out), 1024u);
    EXPECT_TRUE(rig.osLogged("— value changed after our pin"));
    EXPECT_EQ(outputRecord(), std::nullopt);
}

TEST_F(OwnershipTest, AnUnreadableBufferSizeIsPinnedButNeverRestored)
{
    // Fails one access, which spoils the snapshot of the prior size. The pin still goes ahead, but
    // with no known prior value there is no record, and the device stays at 480 after the stop.
    rig.world.injectHalFault({.object = out, .selector = kAudioDevicePropertyBufferFrameSize, .times = 1});
    auto a = engineWithBlock(480);
    a->start();
    EXPECT_EQ(readBufferFrames(out), 480u);
    EXPECT_EQ(outputRecord(), std::nullopt);
    EXPECT_TRUE(rig.osLogged("output buffer-size pin could not snapshot/read HAL buffer frames for device="
        + std::to_string(out) + "; automatic restore unavailable"));
    EXPECT_TRUE(a->stop());
    EXPECT_EQ(readBufferFrames(out), 480u);
}

TEST_F(OwnershipTest, DefaultInputFallbackRestoresOnlyWhatItStillOwns)
{
    const AudioObjectID usual = rig.addMic(1, nullptr, "usual");
    const AudioObjectID intruder = rig.addMic(1, nullptr, "intruder");
    // Refuses once to bind the capture unit to its microphone, which makes the engine reach it by
    // changing the system default input instead. The fault is used up by one start, so it is armed
    // again before each engine.
    const auto forceFallback = [&] {
        rig.world.injectUnitFault({.subType = kAudioUnitSubType_VoiceProcessingIO, .call = UnitCall::SetProperty,
            .property = kAudioOutputUnitProperty_CurrentDevice, .element = 1u, .status = -10851, .times = 1});
    };
    struct Case {
        std::string name;
        // Runs between start and stop, standing in for what happens to the default input during
        // the session.
        std::function<void(AudioEngine&)> during;
        AudioObjectID defaultAfter;
        std::string line;
    };
    const Case cases[] = {
        {"restored", [](AudioEngine&) {}, usual, "restored prior default input device=" + std::to_string(usual) + " status=0"},
        {"user changed it", [&](AudioEngine&) { rig.world.setDefaultInputDevice(intruder); }, intruder,
            "skipped restoring prior default input — user changed it mid-session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.world.setDefaultInputDevice(usual);
        forceFallback();
        auto a = engineWithBlock(480, true);
        a->start();
        EXPECT_EQ(rig.world.defaultInputDevice(), mic);
        EXPECT_EQ(a->priorDefaultInputDeviceID(), usual);
        // In the second case the default is now neither the engine's microphone nor the prior
        // device, so the stop must leave it untouched.
        c.during(*a);
        EXPECT_TRUE(a->stop());
        EXPECT_EQ(rig.world.defaultInputDevice(), c.defaultAfter);
        EXPECT_TRUE(rig.osLogged(c.line));
        EXPECT_EQ(rig.registry.record(HALOverrideResource::defaultInput()), std::nullopt);
    }

    // A newer fallback engine inherits the first prior default; the older
    // one no longer restores it.
    rig.world.setDefaultInputDevice(usual);
    forceFallback();
    auto first = engineWithBlock(480, true);
    first->start();
    // The default is already the microphone by now, set by the first engine. The second must still
    // report the usual device as prior, or nobody would bring it back.
    forceFallback();
    auto second = engineWithBlock(480, true);
    second->start();
    EXPECT_EQ(second->priorDefaultInputDeviceID(), usual);
    EXPECT_TRUE(first->stop());
    EXPECT_TRUE(rig.osLogged("skipped restoring prior default input — ownership transferred to a newer engine"));
    // The first engine's stop leaves the default in place because the second still captures
    // through it; the second's stop then restores the usual device.
    EXPECT_EQ(rig.world.defaultInputDevice(), mic);
    EXPECT_TRUE(second->stop());
    EXPECT_EQ(rig.world.defaultInputDevice(), usual);

    // Falling back on the microphone that already is the default records nothing.
    rig.world.setDefaultInputDevice(mic);
    forceFallback();
    // The prior default and the wanted microphone are the same device, so there is no change to
    // undo.
    auto already = engineWithBlock(480, true);
    already->start();
    EXPECT_EQ(already->priorDefaultInputDeviceID(), std::nullopt);
    EXPECT_EQ(rig.registry.record(HALOverrideResource::defaultInput()), std::nullopt);
    EXPECT_TRUE(already->stop());
}

} // namespace
} // namespace hushcaster
