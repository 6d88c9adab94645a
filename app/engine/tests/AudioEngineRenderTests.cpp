#include "EngineTestSupport.h"

#include "platform/audio/AudioUnits.h"
#include "platform/audio/SampleStreams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;

// A prepared (parked) engine whose output callback the test drives by hand.
class OutputPathTest : public ::testing::Test {
protected:
    EngineRig rig;
    std::shared_ptr<AudioEngine> engine;
    std::vector<float> out;
    std::vector<unsigned char> listStorage = std::vector<unsigned char>(audioBufferListSize(1));

    void prepare(bool vpio = false, bool muted = false)
    {
        const AudioObjectID mic = rig.addMic(1, nullptr);
        const AudioObjectID device = rig.addOutput(2, nullptr);
        engine = rig.engine(std::make_shared<FakeSuppressor>(), mic, device, std::nullopt, vpio, muted);
        ASSERT_EQ(engine->residencyController().transition(AudioEngineResidency::preparedParked),
            AudioEngineResidency::preparedParked);
    }
    void fill(std::int64_t frames, float value = 0.25f)
    {
        std::vector<float> plane(static_cast<std::size_t>(frames), value);
        const float* planes[] = {plane.data()};
        ASSERT_EQ(engine->ringBuffer()->write(planes, 1, frames), frames);
    }
    void setFill(std::int64_t frames)
    {
        engine->ringBuffer()->reset();
        fill(frames);
    }
    // One output callback of F frames; returns the frames it consumed.
    std::int64_t render(UInt32 frames)
    {
        const std::int64_t before = engine->ringBuffer()->fillLevel();
        out.assign(std::size_t(frames) * 2, 9.0f);
        auto* list = reinterpret_cast<AudioBufferList*>(listStorage.data());
        list->mNumberBuffers = 1;
        list->mBuffers[0] = {2, frames * 8, out.data()};
        engine->handleOutput(nullptr, list, frames);
        return before - engine->ringBuffer()->fillLevel();
    }
    void TearDown() override
    {
        if (engine) {
            EXPECT_TRUE(engine->stop());
        }
    }
};

TEST_F(OutputPathTest, CushionIsTheMicrophonesBlockAndTheDriftBandAndAtLeast256Frames)
{
    struct Case {
        double rate;
        bool vpio;
        std::int64_t cushion;
    };
    // The microphone's block plus the drift band B (15 for 480-frame
    // buffers), known before any callback, and at least 256 frames: the HAL
    // unit pins the microphone to 480 frames (480 + 15), the
    // voice-processing unit leaves it at 512 (512 + 15); at 16 kHz a block
    // is a third of the buffer (160 or 171 frames + 15: 256).
    for (const Case c : {Case{48000, false, 495}, Case{48000, true, 527}, Case{16000, false, 256}, Case{16000, true, 256}}) {
        SCOPED_TRACE(::testing::Message() << c.rate << (c.vpio ? " vpio" : " hal"));
        EngineRig local;
        const AudioObjectID mic = local.addMic(1, nullptr);
        const AudioObjectID device = local.addOutput(2, nullptr);
        auto s = std::make_shared<FakeSuppressor>();
        s->rate = c.rate;
        auto e = local.engine(s, mic, device, std::nullopt, c.vpio);
        e->residencyController().transition(AudioEngineResidency::preparedParked);
        EXPECT_EQ(e->cushionFrames(480), c.cushion);
        EXPECT_TRUE(e->stop());
    }
}

TEST_F(OutputPathTest, StaysSilentUntilTheCushionPlusOneBufferIsStored)
{
    for (const bool vpio : {false, true}) {
        SCOPED_TRACE(vpio ? "voice processing" : "HAL");
        EngineRig local;
        rig.world.clearFaults();
        engine.reset();
        const AudioObjectID mic = local.addMic(1, nullptr);
        const AudioObjectID device = local.addOutput(2, nullptr);
        auto e = local.engine(std::make_shared<FakeSuppressor>(), mic, device, std::nullopt, vpio);
        e->residencyController().transition(AudioEngineResidency::preparedParked);
        std::swap(engine, e);
        // The cushion (the 480- or 512-frame block + B of 16) plus a buffer.
        const std::int64_t threshold = vpio ? 1040 : 1008;
        setFill(threshold - 1);
        EXPECT_EQ(render(512), 0);
        EXPECT_THAT(out, Each(0.0f));
        EXPECT_EQ(engine->cushionSkipFrames(), 512);
        EXPECT_EQ(engine->currentOutputMeanSquare(), 0.0f);
        fill(1);
        EXPECT_GT(render(512), 0);
        EXPECT_TRUE(engine->cushionWarmedUp());
        EXPECT_EQ(out[0], 0.25f);
        EXPECT_EQ(engine->outputHealthyCallbackCount(), 1);
        std::swap(engine, e);
        EXPECT_TRUE(e->stop());
    }
}

TEST_F(OutputPathTest, DriftDropsOrRepeatsOneFrameAtTheFillLevelBounds)
{
    struct Case {
        bool vpio;
        UInt32 frames;
        std::int64_t fill;
        std::int64_t consumed;
    };
    const Case cases[] = {
        // HAL: cushion 496 (the 480-frame block + B of 16): repeat below 992,
        // drop above 1024.
        {false, 512, 1025, 513}, {false, 512, 1024, 512}, {false, 512, 991, 511}, {false, 512, 992, 512},
        // F = 128: B is 8, not 4 (cushion 488: repeat below 608, drop above 624).
        {false, 128, 607, 127}, {false, 128, 608, 128}, {false, 128, 624, 128}, {false, 128, 625, 129},
        // Voice processing: the margin is the input's largest block (512;
        // cushion 528): repeat below 1,024, drop above 1,552.
        {true, 512, 1552, 512}, {true, 512, 1553, 513}, {true, 512, 1023, 511}, {true, 512, 1024, 512},
        // A single frame is never corrected.
        {false, 1, 5000, 1},
        // F − 1 stored frames are not an underrun: stretched over F.
        {false, 512, 511, 511},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.vpio ? "vpio " : "hal ") << c.frames << " frames, fill " << c.fill);
        EngineRig local;
        const AudioObjectID mic = local.addMic(1, nullptr);
        const AudioObjectID device = local.addOutput(2, nullptr);
        auto e = local.engine(std::make_shared<FakeSuppressor>(), mic, device, std::nullopt, c.vpio);
        e->residencyController().transition(AudioEngineResidency::preparedParked);
        std::swap(engine, e);
        // Warm the cushion first, then set the fill level under test.
        setFill(std::max<std::int64_t>(c.frames + 960 + 4096, c.fill));
        render(c.frames);
        ASSERT_TRUE(engine->cushionWarmedUp());
        setFill(c.fill);
        const auto dropsBefore = engine->driftDropFrames();
        const auto repeatsBefore = engine->driftRepeatFrames();
        EXPECT_EQ(render(c.frames), c.consumed);
        EXPECT_EQ(engine->driftDropFrames() - dropsBefore, c.consumed > c.frames ? 1 : 0);
        EXPECT_EQ(engine->driftRepeatFrames() - repeatsBefore, c.consumed < c.frames ? 1 : 0);
        EXPECT_EQ(engine->ringUnderrunFrames(), 0);
        std::swap(engine, e);
        EXPECT_TRUE(e->stop());
    }
}

TEST_F(OutputPathTest, AShortReadPlaysWhatIsStoredAndASecondInARowRearmsTheCushion)
{
    prepare();
    setFill(2000);
    render(512);
    // Warming up starts at the cushion plus a buffer (1008): the 992 frames
    // beyond it are skipped, and counted.
    EXPECT_EQ(engine->warmUpDiscardFrames(), 992);
    const auto skipped = engine->cushionSkipFrames();
    // A block late: the 500 frames stored play, then 12 of silence, and the
    // stream stays warm.
    setFill(500);
    EXPECT_EQ(render(512), 500);
    EXPECT_THAT(std::vector(out.begin(), out.begin() + 1000), Each(0.25f));
    EXPECT_THAT(std::vector(out.begin() + 1000, out.end()), Each(0.0f));
    EXPECT_EQ(engine->ringUnderrunFrames(), 12);
    EXPECT_TRUE(engine->cushionWarmedUp());
    EXPECT_EQ(engine->cushionSkipFrames(), skipped);
    EXPECT_EQ(engine->driftRepeatFrames(), 0);
    // Short again at once: the input is not merely late, and the output
    // warms up again.
    fill(400);
    EXPECT_EQ(render(512), 0);
    EXPECT_THAT(out, Each(0.0f));
    EXPECT_EQ(engine->ringUnderrunFrames(), 12 + 112);
    EXPECT_FALSE(engine->cushionWarmedUp());
    EXPECT_EQ(engine->cushionSkipFrames(), skipped + 512);
    fill(400); // 800 < 1008: still warming
    EXPECT_EQ(render(512), 0);
    EXPECT_EQ(engine->cushionSkipFrames(), skipped + 1024);
    fill(250); // 1050: warm again, 42 frames skipped, then a buffer read
    EXPECT_EQ(render(512), 42 + 512);
    EXPECT_EQ(engine->flushMetrics().warmUpDiscardFrames, 992 + 42);
    render(512);
    EXPECT_EQ(engine->warmUpDiscardFrames(), 0) << "zeroed by the flush";
}

TEST_F(OutputPathTest, MuteSilencesButConsumesAndClampKeepsSamplesWithinOneAndNoNaN)
{
    prepare();
    setFill(1008);
    engine->muteState().store(1);
    EXPECT_EQ(render(512), 512);
    EXPECT_THAT(out, Each(0.0f));
    EXPECT_EQ(engine->outputHealthyCallbackCount(), 1);
    EXPECT_EQ(engine->currentOutputMeanSquare(), 0.0f);
    EXPECT_EQ(engine->outputPeakSinceFlush(), 0.0f);

    engine->muteState().store(0);
    setFill(0);
    fill(992, 1.7f);
    fill(1024, -3.0f);
    render(512);
    EXPECT_THAT(out, Each(1.0f));
    EXPECT_EQ(engine->outputPeakSinceFlush(), 1.0f);
    EXPECT_EQ(engine->currentOutputMeanSquare(), 1.0f);
    render(512);
    render(512);
    EXPECT_THAT(std::vector<float>(out.end() - 2, out.end()), Each(-1.0f));

    // A NaN in the ring (a microphone's, passed on with the suppressor off)
    // plays as silence, and the meters stay numbers.
    setFill(0);
    fill(2016, std::nanf(""));
    EXPECT_GE(render(512), 511) << "played from the ring";
    EXPECT_THAT(out, Each(0.0f));
    EXPECT_EQ(engine->currentOutputMeanSquare(), 0.0f);
}

TEST_F(OutputPathTest, UnusableBufferListsAndOversizedRequestsAreReported)
{
    prepare();
    setFill(3000);
    std::vector<float> small(100, 5.0f);
    auto* list = reinterpret_cast<AudioBufferList*>(listStorage.data());
    list->mNumberBuffers = 1;
    list->mBuffers[0] = {2, 400, small.data()};
    engine->handleOutput(nullptr, list, 512);
    EXPECT_THAT(small, Each(0.0f));
    EXPECT_EQ(engine->outputBufferErrCount(), 1);
    EXPECT_EQ(engine->lastOutputErrCode(), -1);
    EXPECT_EQ(engine->ringBuffer()->fillLevel(), 3000);

    std::vector<float> big(2 * 5000);
    list->mBuffers[0] = {2, UInt32(big.size() * 4), big.data()};
    engine->handleOutput(nullptr, list, 5000);
    EXPECT_EQ(engine->lastOutputErrCode(), -4);
    EXPECT_EQ(engine->outputCallbackCount(), 2);
}

TEST_F(OutputPathTest, FlushSnapshotsThenEachSideZeroesItsOwnMetricsOnItsNextCallback)
{
    prepare();
    setFill(3000);
    render(512);
    render(512);
    const AudioEngine::MetricsSnapshot first = engine->flushMetrics();
    EXPECT_EQ(first.outputFrames, 1024);
    EXPECT_EQ(first.outputPeak, 0.25f);
    EXPECT_EQ(engine->outputFrames(), 1024) << "the output thread applies the reset itself";
    render(256);
    const AudioEngine::MetricsSnapshot second = engine->flushMetrics();
    EXPECT_EQ(second.outputFrames, 256);
    EXPECT_EQ(second.avgProcessNanos, 0u);
    EXPECT_EQ(engine->outputCallbackCount(), 3) << "callback counters are never reset by a flush";
}

// ---- the input side, through the simulated units -----------------------------------

class InputPathTest : public ::testing::Test {
protected:
    EngineRig rig;
    std::shared_ptr<FakeSuppressor> fake = std::make_shared<FakeSuppressor>();
    AudioObjectID mic = 0;
    AudioObjectID out = 0;
    std::shared_ptr<AudioEngine> engine;

    // Starts an engine on a mic of `frames` per callback (set after the pin,
    // as a user would) with samples of value 0.5.
    void start(UInt32 frames, std::shared_ptr<NoiseSuppressor> s = nullptr, std::shared_ptr<VoiceTestCapture> capture = nullptr)
    {
        mic = rig.addMic(UInt32(fake->channels), std::make_shared<FunctionSource>([](std::uint64_t, UInt32) { return 0.5f; }));
        out = rig.addOutput(2, nullptr);
        engine = rig.engine(s ? s : fake, mic, out, std::nullopt, false, false, std::move(capture));
        engine->start();
        rig.world.setBufferFrameSize(mic, frames);
        // Keep the output quiet so that only the input side moves the ring.
        rig.world.setBufferFrameSize(out, 4096);
    }
    // Runs exactly n more input callbacks.
    void callbacks(int n)
    {
        const auto target = engine->inputCallbackCount() + n;
        while (engine->inputCallbackCount() < target)
            rig.world.advance(1ms);
    }
    void TearDown() override
    {
        if (engine) {
            EXPECT_TRUE(engine->stop());
        }
    }
};

TEST_F(InputPathTest, ChunkedModeCallsTheSuppressorInSlicesAndWritesTheWholeBlock)
{
    fake->mode = NoiseSuppressorFrameMode::chunkedVariable;
    fake->optimal = 200;
    fake->gain = 2.0f;
    start(512);
    fake->calls.clear();
    const auto fillBefore = engine->ringBuffer()->fillLevel();
    callbacks(1);
    EXPECT_THAT(fake->calls, ElementsAre(200, 200, 112));
    EXPECT_EQ(engine->ringBuffer()->fillLevel() - fillBefore, 512);
    EXPECT_EQ(engine->processCallCount(), engine->inputHealthyCallbackCount() * 3);
    EXPECT_EQ(engine->inputPeakSinceFlush(), 1.0f);
    EXPECT_EQ(engine->rawInputPeakSinceFlush(), 0.5f);
    EXPECT_FLOAT_EQ(engine->currentInputMeanSquare(), 0.25f);
}

TEST_F(InputPathTest, ExactOptimalModeReblocksAcrossCallbacks)
{
    fake->mode = NoiseSuppressorFrameMode::exactOptimal;
    fake->optimal = 480;
    start(512);
    // Start from a fresh boundary at 512-frame callbacks.
    engine->residencyController().transition(AudioEngineResidency::preparedParked);
    engine->residencyController().transition(AudioEngineResidency::running);
    fake->calls.clear();
    callbacks(1);
    EXPECT_THAT(fake->calls, ElementsAre(480));
    EXPECT_EQ(engine->inputReblocker()->pendingFrames, 32);
    callbacks(13);
    EXPECT_EQ(fake->calls.size(), 14u);
    callbacks(1); // the fifteenth completes two blocks
    EXPECT_EQ(fake->calls.size(), 16u);
    EXPECT_EQ(engine->inputReblocker()->pendingFrames, 0);
}

TEST_F(InputPathTest, FailedSuppressorCallDropsTheRestOfTheCallback)
{
    fake->mode = NoiseSuppressorFrameMode::chunkedVariable;
    fake->optimal = 256;
    start(512);
    fake->calls.clear();
    fake->failOnCall = 2;
    const auto fillBefore = engine->ringBuffer()->fillLevel();
    const auto healthyBefore = engine->inputHealthyCallbackCount();
    callbacks(1);
    EXPECT_EQ(engine->ringBuffer()->fillLevel(), fillBefore) << "the first chunk stays out of the ring";
    EXPECT_EQ(engine->inputProcessErrCount(), 1);
    EXPECT_EQ(engine->lastProcessErrCode(), -1002);
    EXPECT_EQ(engine->inputHealthyCallbackCount(), healthyBefore);
}

TEST_F(InputPathTest, GatedOffPassesDoNotCountAsProcessingTime)
{
    fake->mode = NoiseSuppressorFrameMode::chunkedVariable;
    auto gated = std::make_shared<DemandGatedSuppressor>(fake, false);
    start(480, gated);
    EXPECT_EQ(engine->demandGatedSuppressor(), gated.get());
    callbacks(3);
    EXPECT_EQ(engine->processCallCount(), 0);
    EXPECT_EQ(engine->totalProcessNanos(), 0u);
    EXPECT_GE(engine->inputHealthyCallbackCount(), 3);
    gated->enabled().store(1);
    callbacks(2);
    EXPECT_EQ(engine->processCallCount(), 2);
}

TEST_F(InputPathTest, VoiceTestCaptureRecordsAroundEachSuppressorCall)
{
    fake->gain = 0.5f;
    auto capture = std::make_shared<VoiceTestCapture>(48000, 1);
    start(480, nullptr, capture);
    callbacks(2);
    const auto published = capture->published().load();
    EXPECT_EQ(published, engine->inputFrames());
    EXPECT_EQ(capture->before()[0], 0.5f);
    EXPECT_EQ(capture->after()[0], 0.25f);
    capture->enabled().store(0);
    callbacks(2);
    EXPECT_EQ(capture->published().load(), published);
}

TEST_F(InputPathTest, OfflineDumpRecordsAndIsFlushedByACompleteTeardown)
{
    const auto dir = uniqueTempDir("engine-dump");
    rig.env.set("HUSHCASTER_DIAGNOSTIC_DUMP", dir.string());
    rig.env.set("HUSHCASTER_DIAGNOSTIC_DUMP_SECONDS", "0.05"); // 1 s at least
    fake->gain = 3.0f;
    start(480);
    EXPECT_TRUE(rig.diagLogged("HUSHCASTER_DIAGNOSTIC_DUMP active → 1s pre/post capture"));
    callbacks(2);
    const auto frames = engine->offlineDump()->idx();
    EXPECT_GE(frames, 960);
    EXPECT_EQ(engine->offlineDump()->pre()[0], 0.5f);
    EXPECT_EQ(engine->offlineDump()->post()[0], 1.5f);
    ASSERT_TRUE(engine->stop());
    engine.reset();
    EXPECT_TRUE(std::filesystem::exists(dir / "meta.txt"));
    EXPECT_TRUE(rig.diagLogged("HUSHCASTER_DIAGNOSTIC_DUMP flushed " + std::to_string(frames) + " frames → " + dir.string()));
}

TEST_F(InputPathTest, AnOfflineDumpThatCannotBeWrittenIsLoggedAsNotWritten)
{
    const auto base = uniqueTempDir("engine-dump-blocked");
    std::ofstream(base / "file") << "x";
    rig.env.set("HUSHCASTER_DIAGNOSTIC_DUMP", (base / "file" / "dump").string());
    start(480);
    callbacks(2);
    ASSERT_TRUE(engine->stop());
    engine.reset();
    EXPECT_TRUE(rig.diagLogged("HUSHCASTER_DIAGNOSTIC_DUMP not written: cannot create "
        + (base / "file" / "dump").string()));
    EXPECT_FALSE(rig.diagLogged("HUSHCASTER_DIAGNOSTIC_DUMP flushed"));
}

// A suppressor that takes 4 ms on one call, by working or by being held up
// (a sleep stands for the machine giving its processor to another thread).
class SlowOnceSuppressor final : public FakeSuppressor {
public:
    enum class How { onTime, working, heldUp };
    static constexpr int kSlowCall = 20;
    explicit SlowOnceSuppressor(How how) : how_(how) { mode = NoiseSuppressorFrameMode::chunkedVariable; }
    int calls() const { return calls_.load(); }
    std::int32_t process(float* const* planes, int planeCount, int frameCount) override
    {
        if (calls_.fetch_add(1) + 1 == kSlowCall) {
            if (how_ == How::working) {
                const auto start = processorNanos();
                while (processorNanos() - start < 4'000'000) {
                }
            } else if (how_ == How::heldUp) {
                std::this_thread::sleep_for(4ms);
            }
        }
        return FakeSuppressor::process(planes, planeCount, frameCount);
    }

private:
    static std::int64_t processorNanos()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    How how_;
    std::atomic<int> calls_{0};
};

// A callback that takes half its block's period or more holds up its
// graph's cycle: it is counted, and counted as the path's own only when its
// thread was on the processor for it (not when the machine held it up). The
// input callback at a 256-frame quantum (5.33 ms) takes 4 ms in its
// suppressor; the output callback of 16 frames (0.33 ms) zeroes the 64 MiB
// of a buffer list it cannot play into.
TEST(SlowCallbackTest, ASlowCallbackIsCountedAsThePathsOwnOnlyWhenItWorkedThatLong)
{
    enum class Side { input, output };
    struct Case {
        const char* name;
        Side side;
        SlowOnceSuppressor::How how;
        bool slow;
        std::int64_t own;
    };
    for (const Case c : {Case{"input on time", Side::input, SlowOnceSuppressor::How::onTime, false, 0},
             Case{"the suppressor works 4 ms", Side::input, SlowOnceSuppressor::How::working, true, 1},
             Case{"the machine holds the input thread up 4 ms", Side::input, SlowOnceSuppressor::How::heldUp, true, 0},
             Case{"output on time", Side::output, SlowOnceSuppressor::How::onTime, false, 0},
             Case{"the output zeroes 64 MiB", Side::output, SlowOnceSuppressor::How::working, true, 1}}) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        const AudioObjectID mic = rig.addMic(1, nullptr);
        const AudioObjectID out = rig.addOutput(2, nullptr);
        const auto suppressor = std::make_shared<SlowOnceSuppressor>(
            c.side == Side::input ? c.how : SlowOnceSuppressor::How::onTime);
        auto engine = rig.engine(suppressor, mic, out);
        engine->start();
        // The graph's quantum, whatever the engine asked the devices for.
        rig.world.setBufferFrameSize(mic, 256);
        rig.world.setBufferFrameSize(out, 256);
        // Counted from the call before the slow one to the one after it:
        // the machine may hold up any callback, and a virtual machine's
        // stall counts as the thread's own time, so a longer count would
        // find a callback that seemed to work long.
        const auto runUntilCall = [&](int call) {
            for (int step = 0; step < 400 && suppressor->calls() < call; ++step) {
                rig.world.advance(5ms);
            }
            ASSERT_GE(suppressor->calls(), call);
        };
        runUntilCall(SlowOnceSuppressor::kSlowCall - 1);
        engine->flushMetrics();
        runUntilCall(SlowOnceSuppressor::kSlowCall + 1);
        const UInt32 frames = 16;
        // A first buffer without memory makes the list unusable; the
        // second is zeroed whole.
        std::vector<float> large(c.how == SlowOnceSuppressor::How::working ? 16 << 20 : 0, 1.0f);
        alignas(AudioBufferList) std::byte storage[audioBufferListSize(2)];
        auto& list = *new (storage) AudioBufferList{};
        list.mNumberBuffers = 2;
        list.mBuffers[0] = {2, frames * 8, nullptr};
        (&list.mBuffers[0])[1] = {2, UInt32(large.size() * 4), large.data()};
        if (c.side == Side::output) {
            EXPECT_TRUE(engine->stop());
            // Only the one callback below counts.
            engine->flushMetrics();
            engine->handleOutput(nullptr, &list, frames);
            EXPECT_EQ(std::count(large.begin(), large.end(), 0.0f), std::ptrdiff_t(large.size()));
        }
        const auto slow = c.side == Side::input ? engine->slowInputCallbacks() : engine->slowOutputCallbacks();
        const auto own = c.side == Side::input ? engine->slowInputCallbacksOnProcessor()
                                               : engine->slowOutputCallbacksOnProcessor();
        // A busy machine may hold up other callbacks too, never do their work.
        if (c.slow) {
            EXPECT_GE(slow, 1);
        }
        EXPECT_EQ(own, c.own);
        const AudioEngine::MetricsSnapshot snapshot = engine->flushMetrics();
        EXPECT_EQ(c.side == Side::input ? snapshot.slowInputCallbacksOnProcessor : snapshot.slowOutputCallbacksOnProcessor,
            c.own);
        // The flush began the next line's count: the side's next callbacks
        // (on time) count from none.
        if (c.side == Side::input) {
            rig.world.advance(100ms);
        } else {
            (&list.mBuffers[0])[1].mDataByteSize = 0;
            engine->handleOutput(nullptr, &list, frames);
        }
        const AudioEngine::MetricsSnapshot next = engine->flushMetrics();
        EXPECT_EQ(c.side == Side::input ? next.slowInputCallbacksOnProcessor : next.slowOutputCallbacksOnProcessor, 0);
        if (c.side == Side::input) {
            EXPECT_TRUE(engine->stop());
        }
    }
}

TEST_F(InputPathTest, AFlushLeavesTheInputMetricsOfTheNextCallbackOnly)
{
    start(480);
    callbacks(5);
    const AudioEngine::MetricsSnapshot first = engine->flushMetrics();
    EXPECT_GE(first.inputFrames, 5 * 480);
    EXPECT_EQ(first.processCallCount, first.inputFrames / 480);
    EXPECT_EQ(first.rawInputPeak, 0.5f);
    const auto callbacksBefore = engine->inputCallbackCount();
    callbacks(1);
    const AudioEngine::MetricsSnapshot second = engine->flushMetrics();
    EXPECT_EQ(second.inputFrames, 480);
    EXPECT_EQ(second.processCallCount, 1);
    EXPECT_EQ(second.inputPeak, 0.5f);
    EXPECT_EQ(engine->inputCallbackCount(), callbacksBefore + 1);
}

TEST_F(InputPathTest, PassthroughReachesTheRecordingOutputIntactButForTheDelay)
{
    // A ramp that never repeats within the test: any dropped, repeated or
    // altered frame shows.
    auto sink = std::make_shared<MemorySink>(48000 * 3, 2, 48000);
    mic = rig.addMic(1, std::make_shared<FunctionSource>([](std::uint64_t n, UInt32) { return float(n % 100000) * 1e-5f; }));
    out = rig.addOutput(2, sink);
    engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, out);
    engine->start();
    rig.world.advance(2s);
    const WavAudio recorded = sink->recorded();
    std::size_t start = 0;
    while (start < recorded.frames() && recorded.samples[2 * start] == 0.0f)
        ++start;
    ASSERT_LT(start, recorded.frames());
    // The output starts once the cushion (a 480-frame block plus the drift
    // band of 15, 495 frames) and one buffer are stored, and skips what lies
    // beyond: the first sound is the microphone's frame from 495 frames
    // before, and so is every frame after it.
    const auto firstFrame = std::size_t(std::lround(recorded.samples[2 * start] * 1e5f));
    ASSERT_GE(start, firstFrame);
    EXPECT_EQ(start - firstFrame, 495u);
    EXPECT_EQ(engine->cushionFrames(480), 495);
    for (std::size_t f = start; f < recorded.frames(); ++f) {
        const float expected = float((f - start + firstFrame) % 100000) * 1e-5f;
        ASSERT_EQ(recorded.samples[2 * f], expected) << f;
        ASSERT_EQ(recorded.samples[2 * f + 1], expected) << f;
    }
    EXPECT_EQ(engine->driftDropFrames() + engine->driftRepeatFrames(), 0);
    EXPECT_EQ(engine->ringUnderrunFrames(), 0);
}

// An audio server that wakes the microphone's client late now and then (a
// loaded machine): one block in fifty comes 3 ms (144 frames) after it is
// due, then, the machine calm again, none. An output cycle that comes 2 ms after the microphone's would find
// such a block missing, so the cushion holds those 2 ms more; one that comes
// 5 ms after it never would, and the cushion stays as it is. Either way no
// cycle runs the ring dry, and the frames are the microphone's, each once
// and in order.
TEST(LateInputTest, AnInputThatWakesLateNowAndThenNeverRunsTheOutputDry)
{
    struct Case {
        std::chrono::milliseconds outputAfterInput;
        std::int64_t cushion;
    };
    for (const Case c : {Case{2ms, 480 + 15 + 96}, Case{5ms, 480 + 15}}) {
        SCOPED_TRACE(::testing::Message() << "output " << c.outputAfterInput.count() << " ms after the input");
        EngineRig rig;
        auto sink = std::make_shared<MemorySink>(48000 * 6, 2, 48000);
        const AudioObjectID mic
            = rig.addMic(1, std::make_shared<FunctionSource>([](std::uint64_t n, UInt32) { return float(n % 100000) * 1e-5f; }), "mic", 480);
        std::vector<std::chrono::nanoseconds> delays(50, 0ns);
        delays[1] = 3ms;
        rig.world.setDeviceWakeDelays(mic, delays);
        rig.world.advance(c.outputAfterInput);
        const AudioObjectID out = rig.addOutput(2, sink, "out", 480);
        auto engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, out);
        engine->start();
        rig.world.advance(5s);

        EXPECT_EQ(engine->inputLateFrames(), 144);
        EXPECT_EQ(engine->cushionFrames(480), c.cushion);
        EXPECT_EQ(engine->ringUnderrunFrames(), 0);
        EXPECT_EQ(engine->driftDropFrames() + engine->driftRepeatFrames(), 0);
        const WavAudio recorded = sink->recorded();
        std::size_t start = 0;
        while (start < recorded.frames() && recorded.samples[2 * start] == 0.0f)
            ++start;
        ASSERT_LT(start + 48000 * 4, recorded.frames());
        const auto firstFrame = std::lround(recorded.samples[2 * start] * 1e5f);
        for (std::size_t f = start; f < recorded.frames(); ++f)
            ASSERT_EQ(recorded.samples[2 * f], float((std::int64_t(f - start) + firstFrame) % 100000) * 1e-5f) << f;

        // The machine calms down: once the lateness has left the window the
        // cushion is a block and the band again, and the frames it held for
        // the late blocks are given back a frame per buffer, unheard.
        rig.world.setDeviceWakeDelays(mic, {});
        const auto skipped = engine->cushionSkipFrames();
        const auto drops = engine->driftDropFrames();
        rig.world.advance(25s);
        EXPECT_EQ(engine->inputLateFrames(), 0);
        EXPECT_EQ(engine->cushionFrames(480), 480 + 15);
        // All of them, but for what the drift band (B = 15) lets stay.
        EXPECT_NEAR(double(engine->driftDropFrames() - drops), double(c.cushion - (480 + 15)), 15);
        EXPECT_EQ(engine->driftRepeatFrames(), 0);
        EXPECT_EQ(engine->cushionSkipFrames(), skipped) << "silence while the cushion shrank";
        EXPECT_TRUE(engine->stop());
    }
}

// Prepares the engine (parked), then has the graph run 256-frame buffers on
// both devices, whatever the engine pinned.
void prepareAtQuantum256(EngineRig& rig, AudioEngine& engine, AudioObjectID mic, AudioObjectID out)
{
    ASSERT_EQ(engine.residencyController().transition(AudioEngineResidency::preparedParked),
        AudioEngineResidency::preparedParked);
    rig.world.setBufferFrameSize(mic, 256);
    rig.world.setBufferFrameSize(out, 256);
}

// A graph at a 256-frame quantum that wakes the output's thread late now
// and then, each stamp still its cycle's (a busy machine): a late callback
// may find the next input block stored already. The fill it goes by is the
// one at its cycle's time, so the drift correction stays still; held at
// the frames stored, it dropped a frame in such a callback and repeated
// one in a later one on time, four times a second each. Whether the input
// wakes late too or not, once the cushion has learned the lateness the
// path neither drops nor repeats, and no cycle runs the ring dry.
TEST(LateOutputTest, AnOutputThatWakesLateMakesNoDropsOrRepeats)
{
    // Most wake-ups up to 1 ms late, one in 13 2.5 ms and one in 47 4.5 ms:
    // at 256 frames (5.33-ms cycles) nearly a whole cycle.
    std::vector<std::chrono::nanoseconds> jitter;
    for (std::int64_t i = 0; i < 997; ++i)
        jitter.push_back(i % 47 == 0 ? 4500us : i % 13 == 0 ? 2500us : std::chrono::microseconds(i * 7919 % 1000));
    struct Case {
        const char* what;
        bool micLateToo;
    };
    for (const Case c : {Case{"the output late", false}, Case{"both sides late", true}}) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        const AudioObjectID mic = rig.addMic(1, nullptr, "mic", 480);
        rig.world.advance(1700us); // the output's cycles 1.7 ms after the microphone's
        const AudioObjectID out = rig.addOutput(2, nullptr, "out", 480);
        auto engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, out);
        prepareAtQuantum256(rig, *engine, mic, out);
        rig.world.setDeviceWakeDelays(out, jitter);
        if (c.micLateToo)
            rig.world.setDeviceWakeDelays(mic, std::vector(jitter.rbegin(), jitter.rend()));
        engine->start();
        rig.world.advance(5s);
        ASSERT_TRUE(engine->cushionWarmedUp());
        const std::int64_t drops = engine->driftDropFrames(), repeats = engine->driftRepeatFrames();
        const std::int64_t skipped = engine->cushionSkipFrames(), underrun = engine->ringUnderrunFrames();
        rig.world.advance(60s);
        EXPECT_EQ(engine->driftDropFrames() - drops, 0);
        EXPECT_EQ(engine->driftRepeatFrames() - repeats, 0);
        EXPECT_EQ(engine->ringUnderrunFrames(), underrun);
        EXPECT_EQ(engine->cushionSkipFrames(), skipped) << "silence after the start";
        EXPECT_TRUE(engine->stop());
    }
}

// ---- a server that changes its buffer or its stamps while the engine runs

// Microphone frame n is (n + 1) × 2^-24: exact in 32-bit float for over
// five minutes, never 0. Notes the world time of frame 0 (a cycle at time t
// captures the buffer that ends at t).
class Ramp final : public SampleSource {
public:
    explicit Ramp(const AudioWorld& world) : world_(world) { }
    void render(float* interleaved, UInt32 frames, UInt32 channels) override
    {
        if (next_ == 0)
            firstFrameNanos = double(world_.nowNanos()) - double(frames) * 1e9 / 48000;
        for (UInt32 f = 0; f < frames; ++f, ++next_)
            for (UInt32 c = 0; c < channels; ++c)
                interleaved[std::size_t(f) * channels + c] = float(next_ + 1) * 0x1p-24f;
    }
    double firstFrameNanos = 0;

private:
    const AudioWorld& world_;
    std::uint64_t next_ = 0;
};

// What the output device plays, cycle by cycle: how late the cycle's first
// frame is behind the microphone's instant it holds (its first frame plays
// one buffer after the cycle), next to the path latency the engine reported
// for that cycle; and the silent frames after the first sound, with when
// they played.
class PlayedCycles final : public SampleSink {
public:
    struct Cycle {
        double atSeconds;
        UInt32 frames;
        double measured; // frames; NaN when the cycle's first frame is silent
        double reported; // frames; NaN when none
        UInt32 silent;
        std::int64_t letGo = 0; // the engine's frames let go so far
    };

    PlayedCycles(const AudioWorld& world, const Ramp& ramp) : world_(world), ramp_(ramp) { cycles.reserve(1 << 16); }
    std::shared_ptr<AudioEngine> engine;

    void write(const float* interleaved, UInt32 frames, UInt32 channels) override
    {
        const double now = double(world_.nowNanos());
        Cycle cycle{now * 1e-9, frames, std::nan(""), std::nan(""), 0};
        for (UInt32 f = 0; f < frames; ++f)
            if (interleaved[std::size_t(f) * channels] == 0.0f && heard_)
                ++cycle.silent;
            else
                heard_ = true;
        if (const float first = interleaved[0]; first != 0.0f) {
            const double captured = ramp_.firstFrameNanos + (double(first) * 0x1p24 - 1) * 1e9 / 48000;
            cycle.measured = (now + double(frames) * 1e9 / 48000 - captured) * 48000 * 1e-9;
        }
        if (const auto latency = engine ? engine->pathLatency() : std::nullopt)
            cycle.reported = double(latency->total());
        if (engine)
            cycle.letGo = engine->letGoFrames();
        cycles.push_back(cycle);
    }

    std::vector<Cycle> cycles;

private:
    const AudioWorld& world_;
    const Ramp& ramp_;
    bool heard_ = false;
};

// A server changes the microphone's or the output's buffer while a call
// runs (as a graph's quantum does when a low-latency client comes or goes),
// or stamps one cycle 2 ms off its timeline. After each change the path
// settles within a second: from then on every frame plays, none is silent,
// and each cycle's first frame is exactly as late (within a frame) as the
// engine reports. Only a buffer that grows may leave the ring short once, at
// the change itself: its first larger block comes later than the cushion
// was sized for.
TEST(ServerChangesTest, ThePathRelearnsItsOffsetsAfterABufferChangeOrAStrayStamp)
{
    enum class Side { microphone, output };
    struct Step {
        Side side;
        UInt32 frames; // 0: no buffer change
        std::chrono::nanoseconds stampError;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"microphone 480 → 1,024 → 2,048 → 1,024 → 480",
            {{Side::microphone, 1024, 0ns}, {Side::microphone, 2048, 0ns}, {Side::microphone, 1024, 0ns},
                {Side::microphone, 480, 0ns}}},
        {"microphone 480 → 2,048 → 480",
            {{Side::microphone, 2048, 0ns}, {Side::microphone, 480, 0ns}}},
        {"output 480 → 1,024 → 2,048 → 1,024 → 480",
            {{Side::output, 1024, 0ns}, {Side::output, 2048, 0ns}, {Side::output, 1024, 0ns}, {Side::output, 480, 0ns}}},
        {"output 480 → 2,048 → 480", {{Side::output, 2048, 0ns}, {Side::output, 480, 0ns}}},
        {"a microphone stamp 2 ms late, then one 2 ms early",
            {{Side::microphone, 0, 2ms}, {Side::microphone, 0, -2ms}}},
        {"an output stamp 2 ms late, then one 2 ms early", {{Side::output, 0, 2ms}, {Side::output, 0, -2ms}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        auto ramp = std::make_shared<Ramp>(rig.world);
        auto played = std::make_shared<PlayedCycles>(rig.world, *ramp);
        const AudioObjectID mic = rig.addMic(1, ramp, "mic", 480);
        rig.world.advance(1700us); // the two devices' cycles apart
        const AudioObjectID out = rig.addOutput(2, played, "out", 480);
        auto engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, out);
        played->engine = engine;
        engine->start();
        rig.world.advance(3s);

        constexpr double kSegmentSeconds = 12, kSettleSeconds = 1;
        std::vector<std::pair<double, double>> settled; // from, to (world seconds)
        for (const Step& step : c.steps) {
            const AudioObjectID device = step.side == Side::microphone ? mic : out;
            if (step.frames != 0)
                rig.world.setBufferFrameSize(device, step.frames);
            else
                rig.world.setDeviceStampErrors(device, {0ns, 0ns, step.stampError});
            const double changedAt = double(rig.world.nowNanos()) * 1e-9;
            settled.emplace_back(changedAt + kSettleSeconds, changedAt + kSegmentSeconds);
            rig.world.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(kSegmentSeconds)));
        }
        played->engine.reset();
        ASSERT_TRUE(engine->stop());

        std::int64_t silentAtChanges = 0;
        std::string firstFault; // of the settled cycles
        for (const auto& cycle : played->cycles) {
            const bool isSettled = std::any_of(settled.begin(), settled.end(),
                [&](const auto& span) { return cycle.atSeconds >= span.first && cycle.atSeconds < span.second; });
            if (cycle.atSeconds < 3.0)
                continue; // the start
            if (!isSettled) {
                silentAtChanges += cycle.silent;
                continue;
            }
            if (firstFault.empty() && (cycle.silent != 0 || !(std::abs(cycle.measured - cycle.reported) <= 1.0)))
                firstFault = "at " + std::to_string(cycle.atSeconds) + " s (" + std::to_string(cycle.frames)
                    + "-frame buffer): " + std::to_string(cycle.silent) + " silent frames, measured "
                    + std::to_string(cycle.measured) + " frames late, reported " + std::to_string(cycle.reported);
        }
        EXPECT_EQ(firstFault, "") << "a settled cycle was silent or not as late as reported";
        // A microphone's larger block comes that much later than the cushion
        // was sized for: at most the growth and the buffer the output warms
        // up again with are silent. Nothing else is.
        std::int64_t allowed = 0;
        UInt32 before = 480;
        for (const Step& step : c.steps) {
            if (step.side != Side::microphone || step.frames == 0)
                continue;
            if (step.frames > before)
                allowed += std::int64_t(step.frames - before) + 480;
            before = step.frames;
        }
        EXPECT_LE(silentAtChanges, allowed);
        RecordProperty(std::string(c.what), std::to_string(silentAtChanges) + " silent frames at the changes");
    }
}

// A server whose graph runs a small quantum, whatever buffer its devices
// claimed when the engine was prepared: the cushion is what 256-frame blocks
// on time need (a block and the drift band of 8), not a fixed 10 ms, and
// the path holds no more than that and a block.
TEST(ServerChangesTest, AtASmallQuantumTheCushionIsWhatItsBlocksNeed)
{
    EngineRig rig;
    const AudioObjectID mic = rig.addMic(1, nullptr, "mic", 480);
    const AudioObjectID out = rig.addOutput(2, nullptr, "out", 480);
    auto engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, out);
    prepareAtQuantum256(rig, *engine, mic, out);
    engine->start();
    rig.world.advance(1s);
    const std::int64_t skippedAtStart = engine->cushionSkipFrames();
    rig.world.advance(1s);
    EXPECT_EQ(engine->cushionFrames(256), 256 + 8);
    const auto latency = engine->pathLatency();
    ASSERT_TRUE(latency);
    EXPECT_LE(latency->heldFrames, 264 + 256 + 256);
    EXPECT_EQ(engine->cushionSkipFrames(), skippedAtStart) << "silence after the start";
    EXPECT_EQ(engine->ringUnderrunFrames(), 0);
    EXPECT_TRUE(engine->stop());
}

// A graph at a 256-frame quantum with the output's cycles some way after the
// microphone's: one microphone block, once, comes later than the output's
// next cycle, before any lateness has been learned. That cycle finds the
// ring a little short (the fill it goes by counts the frames the input would
// have taken in by then, the block included). It plays every frame stored
// and silence for the rest only: no whole buffer of silence, no warming up
// again that throws frames away, nothing let go; the late block's frames
// follow in order, and once the path has settled every cycle is as late as
// the engine reports.
TEST(LateInputTest, AReadAFewFramesShortConcealsOnlyTheShortfall)
{
    struct Case {
        std::chrono::microseconds outputAfterInput;
        std::chrono::microseconds blockLate;
    };
    std::vector<Case> cases;
    for (const auto offset : {300us, 1700us, 4000us})
        for (const auto late : {500us, 2000us, 4000us, 5000us})
            cases.push_back({offset, late});
    const auto frames = [](std::chrono::microseconds t) { return std::int64_t(t.count()) * 48 / 1000; };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "output " << c.outputAfterInput.count() << " us after the input, block "
                                          << c.blockLate.count() << " us late");
        EngineRig rig;
        auto ramp = std::make_shared<Ramp>(rig.world);
        auto played = std::make_shared<PlayedCycles>(rig.world, *ramp);
        const AudioObjectID mic = rig.addMic(1, ramp, "mic", 480);
        rig.world.advance(c.outputAfterInput);
        const AudioObjectID out = rig.addOutput(2, played, "out", 480);
        auto engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, out);
        played->engine = engine;
        prepareAtQuantum256(rig, *engine, mic, out);
        engine->start();
        rig.world.advance(1s);
        ASSERT_TRUE(engine->cushionWarmedUp());
        ASSERT_EQ(engine->inputLateFrames(), 0);
        const std::int64_t skipped = engine->cushionSkipFrames(), discarded = engine->warmUpDiscardFrames();
        const std::int64_t dropped = engine->driftDropFrames(), letGo = engine->letGoFrames();
        const std::size_t from = played->cycles.size(); // the start behind

        // The 100th block from now, once (the list is longer than the run).
        std::vector<std::chrono::nanoseconds> delays(4000, 0ns);
        delays[100] = c.blockLate;
        rig.world.setDeviceWakeDelays(mic, delays);
        const double lateAt = double(rig.world.nowNanos()) * 1e-9 + 100 * 256 / 48000.0;
        rig.world.advance(4s);
        EXPECT_EQ(engine->inputLateFrames(), frames(c.blockLate)) << "the late block was not seen";
        EXPECT_EQ(engine->cushionSkipFrames(), skipped) << "a whole buffer of silence";
        EXPECT_EQ(engine->warmUpDiscardFrames(), discarded) << "frames thrown away warming up again";
        EXPECT_EQ(engine->letGoFrames(), letGo);
        const std::int64_t drops = engine->driftDropFrames() - dropped;
        const std::int64_t underrun = engine->ringUnderrunFrames();
        played->engine.reset();
        ASSERT_TRUE(engine->stop());

        std::int64_t silent = 0;
        std::string firstFault;
        for (std::size_t i = from; i < played->cycles.size(); ++i) {
            const auto& cycle = played->cycles[i];
            silent += cycle.silent;
            if (firstFault.empty() && cycle.atSeconds >= lateAt + 1.0
                && (cycle.silent != 0 || !(std::abs(cycle.measured - cycle.reported) <= 1.0)))
                firstFault = "at " + std::to_string(cycle.atSeconds) + " s: " + std::to_string(cycle.silent)
                    + " silent frames, measured " + std::to_string(cycle.measured) + " frames late, reported "
                    + std::to_string(cycle.reported);
        }
        // Short by at most how far the cycle lies past the block's time and
        // how late the block came; silent for exactly that shortfall.
        EXPECT_LE(silent, std::min(frames(c.outputAfterInput), frames(c.blockLate)));
        EXPECT_EQ(silent, underrun);
        // The frames in hand the silence added are the grown cushion's, or
        // the drift band gives them back (a block exactly as late as the
        // cycle lies past it grows no cushion); nothing more is dropped.
        EXPECT_LE(drops, silent + 8);
        RecordProperty(std::to_string(c.outputAfterInput.count()) + " us after, " + std::to_string(c.blockLate.count())
                + " us late",
            std::to_string(silent) + " silent frames, " + std::to_string(drops) + " dropped");
        EXPECT_EQ(firstFault, "") << "a settled cycle was silent or not as late as reported";
    }
}

// A server's device that plays back what it was given a cycle later has the
// latency of the cycle its graph runs: read again, the path latency follows
// the buffer the output runs at, not the one it was prepared with.
TEST(ServerChangesTest, ReadAgainTheOutputDevicesLatencyFollowsItsCycle)
{
    EngineRig rig;
    const AudioObjectID mic = rig.addMic(1, nullptr, "mic", 480);
    const AudioObjectID out = rig.world.addDevice({.uid = "server", .name = "Server", .bufferFrameSize = 480,
        .outputBuffers = {2}, .outputLatencyFrames = 7, .outputLatencyCycles = 1});
    auto engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, out);
    engine->start();
    rig.world.advance(1s);
    for (const UInt32 frames : {1024u, 256u}) {
        SCOPED_TRACE(frames);
        rig.world.setBufferFrameSize(out, frames);
        rig.world.advance(1s);
        engine->refreshDeviceLatencies();
        const auto latency = engine->pathLatency();
        ASSERT_TRUE(latency);
        EXPECT_EQ(latency->outputBufferFrames, frames);
        EXPECT_EQ(latency->outputDeviceFrames, 7 + frames);
    }
    EXPECT_TRUE(engine->stop());
}

// A graph that wakes the microphone's client too late for one of its cycles
// (a busy machine): that cycle's buffer never reaches the engine, and the
// next callback's stamp lies a block further on. The engine puts silence in
// its place, so the ring keeps its cushion: the output covers the missing
// block from it, and from then on the path holds what it held before (the
// latency reported neither drops nor climbs, nothing is made up a frame per
// buffer), and blocks 2–3 ms late in the seconds after run nothing dry.
// Where the output's cycle comes just before the next block (two blocks
// lost in a row; 522- or 523-frame blocks whose phase sweeps past 480-frame
// buffers) the missing frames are more than the cushion holds: the output
// breaks once, then plays on as before. A jump of many blocks is a new timeline
// and a new buffer size no loss: neither is covered.
TEST(LostCycleTest, AMissedMicrophoneCycleIsCoveredAndTheCushionKept)
{
    struct Case {
        const char* what;
        double micRate;
        UInt32 buffer; // both devices'
        bool reblocked; // 480-frame suppressor blocks
        int lostCycles; // in a row
        std::chrono::nanoseconds stampError; // of the stamp after them
        UInt32 resizeTo; // the microphone's buffer, 0: unchanged
        std::int64_t concealedLeast, concealedMost;
        bool breaksOnce;
        // The output's cycle at the same time is lost too, or its stamp as
        // far off (one client thread held up for both sides), or the
        // output's alone.
        bool outputToo = false;
        bool micToo = true;
        std::int64_t letGo = 0; // frames the output lets go at once
    };
    const Case cases[] = {
        {"no cycle lost: the late blocks alone break nothing", 48000, 512, false, 0, 0ns, 0, 0, 0, false},
        {"one cycle lost, 512-frame blocks", 48000, 512, false, 1, 0ns, 0, 512, 512, false},
        {"one cycle lost, the next stamp 0.1 ms past its place", 48000, 512, false, 1, 100us, 0, 512, 517, false},
        {"one cycle lost, 512-frame callbacks into 480-frame suppressor blocks", 48000, 512, true, 1, 0ns, 0, 512, 512,
            false},
        {"one cycle lost, a 44.1 kHz microphone with 480-frame buffers", 44100, 480, false, 1, 0ns, 0, 522, 523, true},
        {"two cycles lost in a row", 48000, 512, false, 2, 0ns, 0, 1024, 1024, true},
        {"ten cycles lost: a new timeline", 48000, 512, false, 10, 0ns, 0, 0, 0, true},
        // A callback woken a cycle late reads the clock of the cycle then
        // running for the buffer of the one it missed, whose frames are all
        // there; the next buffer comes with that same stamp.
        {"one stamp a block on and back, its frames all there", 48000, 512, false, 0, 10'666'667ns, 0, 0, 0, false},
        {"the same at 256 frames, reblocked", 48000, 256, true, 0, 5'333'333ns, 0, 0, 0, false},
        {"the output's stamp a block on and back as well", 48000, 256, true, 0, 5'333'333ns, 0, 0, 0, false, true},
        // The thread that runs both sides held up for a cycle: the ring lost
        // as many frames as it was not asked for, and is as full as before.
        {"both sides lose the same cycle", 48000, 512, false, 1, 0ns, 0, 0, 0, false, true},
        {"both sides lose the same cycle at 256 frames, reblocked", 48000, 256, true, 1, 0ns, 0, 0, 0, false, true},
        {"both sides lose two cycles", 48000, 512, false, 2, 0ns, 0, 0, 0, false, true},
        // The ring holds a block the output was not asked for.
        {"the output alone loses a cycle", 48000, 512, false, 1, 0ns, 0, 0, 0, false, true, false, 512},
        {"the output alone loses a cycle at 256 frames, reblocked", 48000, 256, true, 1, 0ns, 0, 0, 0, false, true, false,
            256},
        {"the output's stamp alone a block on and back", 48000, 256, true, 0, 5'333'333ns, 0, 0, 0, false, true, false},
        {"the microphone's buffer grows to 1,024 frames", 48000, 512, false, 0, 0ns, 1024, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        auto fake = std::make_shared<FakeSuppressor>();
        fake->mode = c.reblocked ? NoiseSuppressorFrameMode::exactOptimal : NoiseSuppressorFrameMode::variable;
        const AudioObjectID mic = rig.world.addDevice({.uid = "mic", .name = "Mic", .sampleRate = c.micRate,
            .bufferFrameSize = c.buffer, .inputBuffers = {1},
            .source = std::make_shared<FunctionSource>([](std::uint64_t, UInt32) { return 0.5f; })});
        rig.world.advance(1700us); // the output's cycles 1.7 ms after the microphone's
        const AudioObjectID out = rig.addOutput(2, nullptr, "out", 480);
        auto engine = rig.engine(fake, mic, out);
        ASSERT_EQ(engine->residencyController().transition(AudioEngineResidency::preparedParked),
            AudioEngineResidency::preparedParked);
        // The buffers the graph runs, whatever the engine pinned.
        rig.world.setBufferFrameSize(mic, c.buffer);
        rig.world.setBufferFrameSize(out, c.buffer);
        // A busy machine: now and then a block 2 or 3 ms late, from the
        // start (the cushion has learned it when the cycle is lost).
        std::vector<std::chrono::nanoseconds> delays(50, 0ns);
        delays[7] = 2ms;
        delays[31] = 3ms;
        rig.world.setDeviceWakeDelays(mic, delays);
        engine->start();
        rig.world.advance(4s);
        ASSERT_TRUE(engine->cushionWarmedUp());
        const auto before = engine->pathLatency();
        ASSERT_TRUE(before);
        const std::int64_t underrun = engine->ringUnderrunFrames();
        const std::int64_t skipped = engine->cushionSkipFrames();
        const std::int64_t repeats = engine->driftRepeatFrames();
        const std::int64_t drops = engine->driftDropFrames();
        const std::int64_t letGo = engine->letGoFrames();

        if (c.resizeTo != 0)
            rig.world.setBufferFrameSize(mic, c.resizeTo);
        std::vector<std::chrono::nanoseconds> errors(std::size_t(c.lostCycles), 0ns);
        errors.push_back(c.stampError);
        if (c.micToo) {
            rig.world.setDeviceLostCycles(mic, std::vector<bool>(std::size_t(c.lostCycles), true));
            rig.world.setDeviceStampErrors(mic, errors);
        }
        if (c.outputToo) {
            rig.world.setDeviceLostCycles(out, std::vector<bool>(std::size_t(c.lostCycles), true));
            rig.world.setDeviceStampErrors(out, errors);
        }
        rig.world.advance(500ms);
        std::int64_t lowest = INT64_MAX, highest = 0;
        for (int i = 0; i < 550; ++i) {
            rig.world.advance(10ms);
            if (const auto latency = engine->pathLatency()) {
                lowest = std::min(lowest, latency->total());
                highest = std::max(highest, latency->total());
            }
        }

        const std::int64_t concealed = engine->concealedFrames();
        EXPECT_GE(concealed, c.concealedLeast);
        EXPECT_LE(concealed, c.concealedMost);
        EXPECT_EQ(engine->flushMetrics().concealedFrames, concealed) << "in the metrics line";
        if (!c.breaksOnce) {
            EXPECT_EQ(engine->ringUnderrunFrames(), underrun);
            EXPECT_EQ(engine->cushionSkipFrames(), skipped) << "silence after the loss";
        }
        if (!c.breaksOnce) {
            // From half a second on: within the drift band (B = 8 to 16)
            // of where it stood.
            EXPECT_GE(lowest, before->total() - 16) << "the reported latency dropped";
            EXPECT_LE(highest, before->total() + 16) << "the reported latency climbed";
            EXPECT_LE(engine->driftRepeatFrames() - repeats, 16) << "the path made up a lost block frame by frame";
            EXPECT_LE(engine->driftDropFrames() - drops, 16) << "the path dropped frames it did not have too many";
            // Let go in whole, counted apart from the drift corrections:
            // all that lies beyond the cushion, so less by as far as the fill
            // stood below it (within the band: at its lower edge once the
            // cushion grew for the late blocks) and the frame the estimate
            // rounds.
            EXPECT_NEAR(double(engine->letGoFrames() - letGo), double(c.letGo), 16 + 1) << "the frames let go";
        }
        RecordProperty(c.what,
            "concealed " + std::to_string(concealed) + ", underrun " + std::to_string(underrun) + " then "
                + std::to_string(engine->ringUnderrunFrames()) + ", latency " + std::to_string(before->total())
                + " then " + std::to_string(lowest) + "–" + std::to_string(highest));
        EXPECT_TRUE(engine->stop());
    }
}

// What the output device played, its first channel, frame by frame.
class PlayedSamples final : public SampleSink {
public:
    PlayedSamples() { samples.reserve(1 << 20); }
    void write(const float* interleaved, UInt32 frames, UInt32 channels) override
    {
        for (UInt32 f = 0; f < frames; ++f)
            samples.push_back(interleaved[std::size_t(f) * channels]);
    }
    std::vector<float> samples;
};

// The output's thread held up for a cycle or two while the microphone's ran
// on: the ring holds the frames the output was not asked for, and the output
// lets them go at once. A steady tone heard through the path must not step
// there (a click on a voice): the largest step from one played frame to the
// next stays within the tone's own (and what a fade of a few milliseconds
// adds), the played frames leave the tone only for those few milliseconds
// (and a buffer the drift band corrects by a frame), and after the seam they
// are the tone's again exactly as far on as the frames let go and dropped,
// no frame lost or repeated besides.
TEST(LostCycleTest, TheFramesLetGoLeaveNoStepInTheVoice)
{
    constexpr double kRate = 48000, kHz = 440, kAmplitude = 0.5;
    const auto tone = [](std::int64_t n) {
        return float(kAmplitude * std::sin(2 * 3.14159265358979323846 * kHz * double(n) / kRate));
    };
    float toneStep = 0.0f;
    for (std::int64_t n = 0; n < std::int64_t(kRate); ++n)
        toneStep = std::max(toneStep, std::fabs(tone(n + 1) - tone(n)));
    const auto matches = [](float played, float expected) { return std::fabs(played - expected) <= 1e-6f; };

    struct Case {
        const char* what;
        UInt32 buffer; // both devices'
        bool reblocked; // 480-frame suppressor blocks
        int lostCycles; // the output's, in a row
    };
    const Case cases[] = {
        {"one cycle, 512-frame buffers", 512, false, 1},
        {"one cycle at 256 frames, reblocked", 256, true, 1},
        {"two cycles in a row, 512-frame buffers", 512, false, 2},
        {"one cycle, 1,024-frame buffers", 1024, false, 1},
        {"one cycle at 128 frames: a fade no longer than the buffer", 128, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        auto fake = std::make_shared<FakeSuppressor>();
        fake->mode = c.reblocked ? NoiseSuppressorFrameMode::exactOptimal : NoiseSuppressorFrameMode::variable;
        const AudioObjectID mic = rig.world.addDevice({.uid = "mic", .name = "Mic", .bufferFrameSize = c.buffer,
            .inputBuffers = {1},
            .source = std::make_shared<FunctionSource>([&](std::uint64_t n, UInt32) { return tone(std::int64_t(n)); })});
        rig.world.advance(1700us); // the output's cycles 1.7 ms after the microphone's
        auto played = std::make_shared<PlayedSamples>();
        const AudioObjectID out = rig.addOutput(2, played, "out", 480);
        auto engine = rig.engine(fake, mic, out);
        ASSERT_EQ(engine->residencyController().transition(AudioEngineResidency::preparedParked),
            AudioEngineResidency::preparedParked);
        rig.world.setBufferFrameSize(mic, c.buffer);
        rig.world.setBufferFrameSize(out, c.buffer);
        engine->start();
        rig.world.advance(3s);
        ASSERT_TRUE(engine->cushionWarmedUp());
        // From the last buffer before the loss.
        const std::size_t from = played->samples.size() - c.buffer;
        const std::int64_t letGo = engine->letGoFrames();
        const std::int64_t drops = engine->driftDropFrames(), repeats = engine->driftRepeatFrames();
        rig.world.setDeviceLostCycles(out, std::vector<bool>(std::size_t(c.lostCycles), true));
        rig.world.advance(1s);
        const std::int64_t gone = engine->letGoFrames() - letGo;
        const std::int64_t dropped = engine->driftDropFrames() - drops, repeated = engine->driftRepeatFrames() - repeats;
        ASSERT_TRUE(engine->stop());
        const std::vector<float>& s = played->samples;
        ASSERT_GT(gone, 0) << "nothing let go: no seam to hear";
        // The let-go may be a frame or two short of the frames not asked for
        // (the fill stood that far below the cushion), which the drift band
        // then drops; nothing else is corrected.
        EXPECT_LE(dropped + repeated, c.lostCycles);

        float largest = 0.0f;
        std::size_t at = 0;
        for (std::size_t i = from + 1; i < s.size(); ++i)
            if (const float step = std::fabs(s[i] - s[i - 1]); step > largest) {
                largest = step;
                at = i - from;
            }
        // A linear fade over L frames adds at most 2 × amplitude / (L + 1)
        // to a step (L = 128 here at the least).
        EXPECT_LE(largest, toneStep + 0.01f) << "at played frame " << at << " after the loss; the tone steps "
                                             << toneStep;

        // The microphone's frame the first played frame holds.
        std::int64_t first = -1;
        for (std::int64_t k = 0; k < std::int64_t(5 * kRate) && first < 0; ++k)
            if (std::all_of(s.begin() + std::ptrdiff_t(from), s.begin() + std::ptrdiff_t(from) + 8,
                    [&, i = k](const float& v) mutable { return matches(v, tone(i++)); }))
                first = k;
        ASSERT_GE(first, 0) << "the played frames are not the tone's";
        // The tone's frames up to the seam (the buffer before the loss at
        // least); to the end of the second, the tone's frames as far further
        // on as the frames let go and dropped (and no further); between them
        // the fade, and the buffers the drift band compressed by a frame.
        std::size_t before = from;
        while (before + 1 < s.size() && matches(s[before + 1], tone(first + std::int64_t(before + 1 - from))))
            ++before;
        ASSERT_GE(before + 1, from + c.buffer) << "the buffer before the loss is not the tone's";
        const std::int64_t shift = gone + dropped - repeated;
        std::size_t after = s.size();
        while (after > before + 1 && matches(s[after - 1], tone(first + std::int64_t(after - 1 - from) + shift)))
            --after;
        ASSERT_LT(after + std::size_t(kRate / 2), s.size())
            << "the played frames do not come back to the tone " << shift << " frames on";
        const std::size_t fade = std::min<std::size_t>(std::llround(kRate * 0.005), c.buffer);
        EXPECT_LE(after - before - 1, fade + std::size_t(dropped + repeated) * c.buffer)
            << "off the tone from played frame " << before + 1 - from << " to " << after - from;
        RecordProperty(c.what,
            std::to_string(gone) + " frames let go, " + std::to_string(dropped + repeated)
                + " drift corrected, largest step " + std::to_string(largest) + " (the tone's "
                + std::to_string(toneStep) + "), off the tone for " + std::to_string(after - before - 1) + " frames");
    }
}

// The output's thread held up for a cycle: its stamps lie a block further
// on from then, and the ring holds a block it was not asked for. Or a
// callback that read the next cycle's clock: one stamp a block on, the next
// as far back, and nothing to let go. The stamp a block on proves nothing
// alone (its cycle goes by the timeline as it stood); once the next shows
// the timeline moved, the output's cycles lie where the new stamps say. From
// then on each cycle's first frame is as late as the engine reports (within
// a frame, against the path as it played before), every frame plays, and
// the frames dropped in all are the block not asked for: let go at once,
// not a frame per buffer. Taken for an outlier until the tracker's outlier
// run gives up on the old timeline, the moved stamps would put the cycles a
// block earlier than they lie: the latency reported would miss the block
// held and the block would be let go only cycles later.
TEST(OutputStampTest, AStampThatMovesABlockOnIsFollowedOnceTheNextStaysThere)
{
    struct Case {
        const char* what;
        UInt32 buffer; // both devices'
        bool lost; // a lost cycle; otherwise one stamp a block late
        std::int64_t dropped; // let go or dropped for drift, in all
    };
    const Case cases[] = {
        {"a lost cycle, 512-frame buffers", 512, true, 512},
        {"a lost cycle at 256 frames", 256, true, 256},
        {"a lost cycle, 1,024-frame buffers", 1024, true, 1024},
        {"a stamp a block on and back, 512-frame buffers", 512, false, 0},
        {"a stamp a block on and back at 256 frames", 256, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        auto ramp = std::make_shared<Ramp>(rig.world);
        auto played = std::make_shared<PlayedCycles>(rig.world, *ramp);
        const AudioObjectID mic = rig.addMic(1, ramp, "mic", 480);
        rig.world.advance(1700us); // the output's cycles 1.7 ms after the microphone's
        const AudioObjectID out = rig.addOutput(2, played, "out", 480);
        auto engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, out);
        played->engine = engine;
        prepareAtQuantum256(rig, *engine, mic, out);
        rig.world.setBufferFrameSize(mic, c.buffer);
        rig.world.setBufferFrameSize(out, c.buffer);
        engine->start();
        rig.world.advance(3s);
        ASSERT_TRUE(engine->cushionWarmedUp());
        ASSERT_FALSE(played->cycles.empty());
        const std::size_t from = played->cycles.size();
        // What the rig measures against what the engine reports as the path
        // plays before: within a frame, but 32 frames apart at 512-frame
        // buffers (a constant, there before the loss); each cycle after is
        // held to it.
        const double apart = played->cycles.back().measured - played->cycles.back().reported;
        const std::int64_t letGo = engine->letGoFrames();
        const std::int64_t drops = engine->driftDropFrames(), repeats = engine->driftRepeatFrames();
        const std::int64_t underrun = engine->ringUnderrunFrames();
        if (c.lost)
            rig.world.setDeviceLostCycles(out, {true});
        else
            rig.world.setDeviceStampErrors(out, {std::chrono::nanoseconds(std::llround(c.buffer * 1e9 / 48000))});
        rig.world.advance(2s);
        played->engine.reset();
        EXPECT_EQ(engine->letGoFrames() - letGo + engine->driftDropFrames() - drops
                - (engine->driftRepeatFrames() - repeats),
            c.dropped);
        EXPECT_LE(engine->driftDropFrames() - drops + engine->driftRepeatFrames() - repeats, 1)
            << "the block made up a frame per buffer";
        EXPECT_EQ(engine->ringUnderrunFrames(), underrun);
        ASSERT_TRUE(engine->stop());

        // The cycle of the stamp a block on goes by the timeline as it stood;
        // the one that lets go starts on the frames before the seam (they
        // fade out).
        std::string firstFault;
        for (std::size_t i = from + 1; i < played->cycles.size() && firstFault.empty(); ++i) {
            const auto& cycle = played->cycles[i];
            const bool seam = cycle.letGo != played->cycles[i - 1].letGo;
            if (cycle.silent != 0 || (!seam && !(std::abs(cycle.measured - cycle.reported - apart) <= 1.0)))
                firstFault = "cycle " + std::to_string(i - from) + ": " + std::to_string(cycle.silent)
                    + " silent frames, measured " + std::to_string(cycle.measured) + " frames late, reported "
                    + std::to_string(cycle.reported) + " (before: " + std::to_string(apart) + " apart)";
        }
        EXPECT_EQ(firstFault, "") << "a cycle silent or not as late as reported";
    }
}

// The drift soak: twenty minutes of simulated time (HUSHCASTER_SOAK_MINUTES
// for more) with the microphone's clock off
// the output's by -400 … +400 ppm, from a 48 kHz microphone (480-frame
// blocks, equal to the output buffers, so the two clocks' cycles slip past
// each other every 25 s at 400 ppm) and from a 44.1 kHz one (522- or
// 523-frame blocks into 480-frame buffers). Nothing underruns after the
// start, and drops minus repeats add up to the clock difference within a
// frame per simulated minute: the corrections follow the clocks, not the
// blocks (a 44.1 kHz microphone at 0 ppm needs none at all), nor a stamp
// that once lies off its timeline.
struct DriftCase {
    double micRate;
    double ppm;
};

void PrintTo(const DriftCase& c, std::ostream* os)
{
    *os << c.micRate << " Hz microphone at " << c.ppm << " ppm";
}

class ClockDriftSoak : public ::testing::TestWithParam<DriftCase> { };

TEST_P(ClockDriftSoak, NoUnderrunAndCorrectionsMatchTheClockDifference)
{
    const DriftCase c = GetParam();
    EngineRig rig;
    const AudioObjectID mic = rig.world.addDevice(
        {.uid = "mic", .name = "Mic", .sampleRate = c.micRate, .ratePPM = c.ppm, .inputBuffers = {1}});
    const AudioObjectID out = rig.addOutput(2, nullptr);
    auto engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, out);
    engine->start();
    rig.world.advance(1s);
    ASSERT_TRUE(engine->cushionWarmedUp());
    // One input block plus the drift band of 15: 480 + 15, or 523 + 15.
    EXPECT_EQ(engine->cushionFrames(480), c.micRate == 48000 ? 495 : 538);
    const auto skippedAtStart = engine->cushionSkipFrames();
    // Once, about 20 s in, the microphone's stamp lies 2 ms late; about 40 s
    // in, the output's: one stray stamp must move nothing.
    std::vector<std::chrono::nanoseconds> stray(2000, 0ns);
    stray.push_back(2ms);
    rig.world.setDeviceStampErrors(mic, stray);
    stray.insert(stray.begin(), 2000, 0ns);
    rig.world.setDeviceStampErrors(out, stray);
    const auto dropsAtStart = engine->driftDropFrames();
    const auto repeatsAtStart = engine->driftRepeatFrames();

    // 20 minutes hold 48 slips at 400 ppm; HUSHCASTER_SOAK_MINUTES asks for
    // longer (an hour takes seconds here, minutes under the sanitizers).
#if defined(__SANITIZE_ADDRESS__)
    int minutes = 6; // still 14 slips at 400 ppm
#else
    int minutes = 20;
#endif
    if (const char* asked = std::getenv("HUSHCASTER_SOAK_MINUTES"))
        minutes = std::max(1, std::atoi(asked));
    rig.world.advance(std::chrono::minutes(minutes));

    EXPECT_EQ(engine->ringUnderrunFrames(), 0);
    EXPECT_EQ(engine->cushionSkipFrames(), skippedAtStart) << "the output fell silent after the start";
    EXPECT_EQ(engine->outputBufferErrCount(), 0);
    EXPECT_EQ(engine->ringOverrunFrames(), 0);
    const double clockDifference = minutes * 60.0 * 48000.0 * c.ppm * 1e-6; // frames at the engine rate
    const auto drops = engine->driftDropFrames() - dropsAtStart;
    const auto repeats = engine->driftRepeatFrames() - repeatsAtStart;
    RecordProperty("minutes", minutes);
    RecordProperty("underrun_frames", int(engine->ringUnderrunFrames()));
    RecordProperty("silent_frames_after_start", int(engine->cushionSkipFrames() - skippedAtStart));
    RecordProperty("drops", int(drops));
    RecordProperty("repeats", int(repeats));
    RecordProperty("clock_difference_frames", std::to_string(clockDifference));
    EXPECT_NEAR(double(drops - repeats), clockDifference, minutes);
    EXPECT_LE(double(drops + repeats), std::fabs(clockDifference) + minutes) << "corrections back and forth";
    EXPECT_TRUE(engine->stop());
}

INSTANTIATE_TEST_SUITE_P(MicrophoneClocks, ClockDriftSoak,
    ::testing::Values(DriftCase{48000, -400}, DriftCase{48000, -200}, DriftCase{48000, 0}, DriftCase{48000, 200},
        DriftCase{48000, 400}, DriftCase{44100, -400}, DriftCase{44100, -200}, DriftCase{44100, 0}, DriftCase{44100, 200},
        DriftCase{44100, 400}),
    [](const auto& info) {
        const auto ppm = std::lround(info.param.ppm);
        return std::string(info.param.micRate == 48000 ? "Mic48k" : "Mic44k1") + (ppm < 0 ? "Minus" : "Plus")
            + std::to_string(std::abs(ppm)) + "ppm";
    });

} // namespace
} // namespace hushcaster

