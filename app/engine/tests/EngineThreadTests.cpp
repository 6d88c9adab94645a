// Built under ThreadSanitizer: the engine's render callbacks on the device
// IO threads while the main thread reads meters, flushes metrics, mutes,
// flips the gate and stops a voice test, then retires the engine with its
// stop tasks on a thread pool.

#include "EngineTestSupport.h"

#include "platform/audio/SampleStreams.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/Harness.h"

#include <gtest/gtest.h>

#include <thread>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using namespace std::chrono_literals;

// The reads in the loop have no expectations of their own: they exist so that the sanitizer sees
// each access happen alongside the render threads. Both unit types are run.
TEST(EngineThreads, ControlThreadsShareTheEngineWithTheRenderThreadsWithoutRaces)
{
    for (const bool vpio : {false, true}) {
        SCOPED_TRACE(vpio ? "voice processing" : "HAL");
        EngineRig rig(AudioWorldMode::RealTime);
        rig.env.set("HUSHCASTER_DIAGNOSTIC_DUMP", uniqueTempDir("tsan-dump").string());
        rig.env.set("HUSHCASTER_DIAGNOSTIC_DUMP_SECONDS", "1");
        const AudioObjectID mic = rig.addMic(1, std::make_shared<ToneSource>(300.0, 48000.0, 0.5f));
        const AudioObjectID out = rig.addOutput(2, std::make_shared<MemorySink>(48000, 2, 48000));
        auto model = std::make_shared<FakeSuppressor>();
        model->optimal = 240;
        model->mode = NoiseSuppressorFrameMode::chunkedVariable;
        model->delay = 120;
        auto gated = std::make_shared<DemandGatedSuppressor>(model, false);
        auto capture = std::make_shared<VoiceTestCapture>(48000, 1);
        auto engine = rig.engine(gated, mic, out, std::nullopt, vpio, false, capture);
        engine->start();

        std::int64_t published = 0;
        // Forty rounds of 5 ms keep the control calls going for at least 200 ms of live audio.
        for (int i = 0; i < 40; ++i) {
            (void)engine->currentInputMeanSquare();
            (void)engine->currentOutputMeanSquare();
            (void)engine->inputHealthyCallbackCount();
            (void)engine->outputHealthyCallbackCount();
            engine->muteState().store(i % 2);
            // Mute flips every round but the gate every fourth, so each gate state meets both mute
            // states. The first four rounds store 0.
            gated->enabled().store((i / 4) % 2);
            if (i % 10 == 0)
                engine->flushMetrics();
            // The count is loaded first and only a sample below it is read, here the newest one.
            // At 0 there is none, and the index would be -1.
            published = capture->published().load();
            if (published > 0)
                (void)capture->after()[published - 1];
            std::this_thread::sleep_for(5ms);
        }
        capture->enabled().store(0);
        EXPECT_GT(engine->outputHealthyCallbackCount(), 0);

        ConcurrentQueue pool(2);
        Harness harness;
        // Both lambdas hold the engine by shared pointer, which keeps it alive while pool threads
        // stop it. They are coroutines, so their captures live in the lambda object and not in the
        // coroutine's frame.
        auto tasks = AudioEngineStopTasks::make(
            pool.at(Priority::userInitiated), pool.at(Priority::utility), harness.scheduler(),
            [engine]() -> Task<OSStatus> { co_return engine->stopOutputUnit(); },
            [engine](OSStatus) -> Task<AudioEngineTeardownProof> { co_return engine->teardown(true); });
        // The pool runs in real time, so the test polls, giving up after 5000 waits of 1 ms
        // instead of hanging.
        for (int i = 0; i < 5000 && !tasks.fullStopTask.done(); ++i)
            std::this_thread::sleep_for(1ms);
        // Stops the test here if the task is unfinished, before get() asks for its result.
        ASSERT_TRUE(tasks.fullStopTask.done());
        EXPECT_TRUE(tasks.fullStopTask.get().complete());
        EXPECT_EQ(tasks.deadlineGate->outcome(), AudioEngineStopDeadlineOutcome::completed);
        // The teardown ran through the stop tasks and not engine->stop(), so its proof is passed
        // to the controller by hand.
        engine->residencyController().recordExternalTeardown(tasks.fullStopTask.get());
    }
}

} // namespace
} // namespace hushcaster
