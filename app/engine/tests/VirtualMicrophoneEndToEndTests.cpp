// The whole road with the passthrough suppressor: a WAV microphone, the
// engine, the virtual microphone "Hushcaster" published by the audio
// server's plug-in host, and a call application recording from it.

#include "EngineTestSupport.h"

#include "hushcaster/engine/AudioDevices.h"

#include "platform/audio/SampleStreams.h"
#include "platform/audio/Wav.h"
#include "platform/audio/plugin/PlugInDevicePublisher.h"
#include "platform/audio/plugin/PlugInSystem.h"

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using namespace std::chrono_literals;

// The engine plays into the output stream of "Hushcaster"; the driver loops
// it back to the input stream two buffers later (written one buffer ahead of
// the current time, read one buffer behind it).
constexpr std::int64_t kLoopBackBuffers = 2;

enum class Order { microphoneFirst, plugInFirst };

struct Case {
    const char* what;
    Order order;
    // The microphone's buffer when it is added. The engine pins both
    // devices' buffers when it starts: from 512 the two devices keep cycling
    // in the same instants, from 480 the microphone's cycles come 2/3 ms
    // before those of "Hushcaster" (added with its default of 512).
    UInt32 microphoneBufferFrames;
    // How many frames earlier the microphone's cycles come.
    std::int64_t microphoneAheadFrames;
};

class VirtualMicrophoneEndToEnd : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { PlugInSystemControl::useManual({1, 1}, 0); }
    void TearDown() override { PlugInSystemControl::useReal(); }
};

// A WAV file whose frames never repeat within the test: any dropped,
// repeated or altered frame shows.
WavAudio speechStandIn(std::size_t frames)
{
    WavAudio audio;
    audio.sampleRate = 48000;
    audio.channels = 1;
    audio.samples.resize(frames);
    for (std::size_t n = 0; n < frames; ++n)
        audio.samples[n] = float(n + 1) / 262144.0f; // exact in 32-bit float, never 0
    return audio;
}

TEST_P(VirtualMicrophoneEndToEnd, TheCallApplicationRecordsTheMicrophoneBitExactLateByTheCushionAndTheLoopBack)
{
    const Case& c = GetParam();
    const auto wavPath = uniqueTempDir("e2e-wav") / "microphone.wav";
    writeWav(wavPath, speechStandIn(3 * 48000), WavSampleFormat::Float32);

    EngineRig rig;
    std::unique_ptr<PublishedPlugIn> plugIn;
    const auto publish = [&] {
        std::string error;
        plugIn = PublishedPlugIn::load(rig.world, HUSHCASTER_DRIVER_BUNDLE, error);
        ASSERT_TRUE(plugIn) << error;
    };
    AudioObjectID mic = kAudioObjectUnknown;
    const auto addMicrophone = [&] {
        mic = rig.addMic(1, std::make_shared<WavSource>(readWav(wavPath), 48000.0, false), "mic", c.microphoneBufferFrames);
    };
    if (c.order == Order::microphoneFirst) {
        addMicrophone();
        publish();
    } else {
        publish();
        addMicrophone();
    }
    ASSERT_FALSE(HasFatalFailure());
    const auto hushcaster = AudioDevices::deviceID("Hushcaster_UID");
    ASSERT_TRUE(hushcaster);

    auto recording = std::make_shared<MemorySink>(48000 * 3, 1, 48000.0);
    const AudioObjectID call
        = rig.world.addRecordingClient({.pid = 4242, .bundleID = "com.example.call"}, *hushcaster, recording);
    auto engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, *hushcaster);
    rig.world.startRecordingClient(call);
    engine->start();
    rig.world.advance(2s);
    rig.world.stopRecordingClient(call);
    UInt32 bufferFrames = 0;
    UInt32 size = sizeof bufferFrames;
    const AudioObjectPropertyAddress bufferSize{
        kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    ASSERT_EQ(AudioObjectGetPropertyData(*hushcaster, &bufferSize, 0, nullptr, &size, &bufferFrames), noErr);
    const std::int64_t cushion = engine->cushionFrames(bufferFrames);
    const std::int64_t warmUpSilence = engine->cushionSkipFrames();
    const std::int64_t warmUpDiscard = engine->warmUpDiscardFrames();
    ASSERT_TRUE(engine->stop());

    const std::int64_t latency = cushion + kLoopBackBuffers * bufferFrames;
    const WavAudio recorded = recording->recorded();
    const WavAudio played = readWav(wavPath);
    ASSERT_GT(recorded.frames(), std::size_t(latency) + 48000);
    // The call application and the engine start in the same instant, so
    // recording frame f lies at the time of microphone frame f plus the
    // microphone's lead. The output plays silence until the cushion is
    // stored, then starts at the cushion, dropping what the input stored
    // beyond it; from then on every microphone frame reaches the call
    // application, unchanged, latency frames of time later.
    std::size_t lead = 0;
    while (lead < recorded.frames() && recorded.samples[lead] == 0.0f)
        ++lead;
    ASSERT_LT(lead, recorded.frames());
    const auto first = std::int64_t(recorded.samples[lead] * 262144.0f) - 1; // the microphone frame heard first
    EXPECT_EQ(std::int64_t(lead), warmUpSilence + kLoopBackBuffers * bufferFrames)
        << "the output's silence while the cushion fills, looped back";
    EXPECT_GE(first, 0);
    EXPECT_EQ(warmUpDiscard, first) << "the microphone frames skipped to start at the cushion";
    const std::int64_t shift = latency - c.microphoneAheadFrames; // recording frame − microphone frame
    EXPECT_EQ(std::int64_t(lead) - first, shift)
        << "cushion " << cushion << " + " << kLoopBackBuffers << " × " << bufferFrames << " − "
        << c.microphoneAheadFrames;
    for (std::size_t f = lead; f < recorded.frames(); ++f)
        ASSERT_EQ(recorded.samples[f], played.samples[f - std::size_t(shift)]) << "frame " << f;
    EXPECT_EQ(engine->ringUnderrunFrames(), 0);
    EXPECT_EQ(engine->driftDropFrames() + engine->driftRepeatFrames(), 0);
    engine.reset();
}

INSTANTIATE_TEST_SUITE_P(Orders, VirtualMicrophoneEndToEnd,
    ::testing::Values(Case{"microphone first, in step", Order::microphoneFirst, 512, 0},
        Case{"plug-in first, in step", Order::plugInFirst, 512, 0},
        Case{"microphone first, apart", Order::microphoneFirst, 480, 512 - 480},
        Case{"plug-in first, apart", Order::plugInFirst, 480, 512 - 480}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// Parked while nobody records, the path does no IO at all; resumed when a
// call starts recording, the call hears the microphone as early as after a
// fresh start (the cushion's silence and the loop-back) and from then on
// every frame in order.
TEST(VirtualMicrophoneParking, AParkedPathDoesNoIOAndTheResumedCallHearsTheMicrophoneAsAfterAStart)
{
    PlugInSystemControl::useManual({1, 1}, 0);
    const auto wavPath = uniqueTempDir("park-wav") / "microphone.wav";
    writeWav(wavPath, speechStandIn(6 * 48000), WavSampleFormat::Float32);
    EngineRig rig;
    const AudioObjectID mic = rig.addMic(1, std::make_shared<WavSource>(readWav(wavPath), 48000.0, false), "mic", 512);
    std::string error;
    auto plugIn = PublishedPlugIn::load(rig.world, HUSHCASTER_DRIVER_BUNDLE, error);
    ASSERT_TRUE(plugIn) << error;
    const auto hushcaster = AudioDevices::deviceID("Hushcaster_UID");
    ASSERT_TRUE(hushcaster);
    auto engine = rig.engine(std::make_shared<PassthroughSuppressor>(1), mic, *hushcaster);
    engine->start();
    rig.world.advance(1s);
    engine->park();
    const std::uint64_t micFrames = rig.world.deviceFramesProcessed(mic);
    const std::uint64_t virtualFrames = rig.world.deviceFramesProcessed(*hushcaster);
    rig.world.advance(2s);
    EXPECT_EQ(rig.world.deviceFramesProcessed(mic), micFrames) << "the microphone is not read while parked";
    EXPECT_EQ(rig.world.deviceFramesProcessed(*hushcaster), virtualFrames) << "nor is the virtual microphone cycled";

    auto recording = std::make_shared<MemorySink>(48000 * 2, 1, 48000.0);
    const AudioObjectID call
        = rig.world.addRecordingClient({.pid = 4242, .bundleID = "com.example.call"}, *hushcaster, recording);
    rig.world.startRecordingClient(call);
    engine->resume();
    rig.world.advance(1500ms);
    rig.world.stopRecordingClient(call);
    const WavAudio recorded = recording->recorded();
    std::size_t lead = 0;
    while (lead < recorded.frames() && recorded.samples[lead] == 0.0f)
        ++lead;
    ASSERT_LT(lead, recorded.frames());
    EXPECT_LE(std::int64_t(lead), engine->cushionSkipFrames() + kLoopBackBuffers * 512)
        << "the output's silence while the cushion fills, looped back: no more than after a start";
    for (std::size_t f = lead + 1; f < recorded.frames(); ++f)
        ASSERT_EQ(recorded.samples[f] - recorded.samples[f - 1], 1.0f / 262144.0f) << "frame " << f;
    EXPECT_TRUE(engine->stop());
    engine.reset();
    PlugInSystemControl::useReal();
}

// ---- the path latency the engine reports, against the lateness measured
// on the world's timeline

// Delays every channel by `delay` frames, as a model with that latency does,
// taking its frames the way `mode` says.
class DelayLineSuppressor final : public NoiseSuppressor {
public:
    DelayLineSuppressor(NoiseSuppressorFrameMode mode, int delay)
        : mode_(mode), delay_(delay), line_(std::size_t(std::max(delay, 1)), 0.0f)
    {
    }
    double sampleRate() const override { return 48000; }
    int channelCount() const override { return 1; }
    int optimalFrameCount() const override { return 480; }
    NoiseSuppressorFrameMode frameMode() const override { return mode_; }
    int outputDelaySamples() const override { return delay_; }
    std::int32_t process(float* const* planes, int planeCount, int frameCount) override
    {
        if (planeCount != 1)
            return kChannelCountMismatch;
        for (int i = 0; i < frameCount && delay_ > 0; ++i) {
            std::swap(planes[0][i], line_[next_]);
            next_ = (next_ + 1) % line_.size();
        }
        return 0;
    }
    void reset() override
    {
        std::fill(line_.begin(), line_.end(), 0.0f);
        next_ = 0;
    }

private:
    NoiseSuppressorFrameMode mode_;
    int delay_;
    std::vector<float> line_;
    std::size_t next_ = 0;
};

// Frame n is (n + 1) / 2^18: exact in 32-bit float, never 0, and a linear
// ramp, so that a rate converter's interpolation keeps telling which
// instant of the microphone a frame holds. Notes the world time of its
// frame 0 (a cycle at time t captures the buffer that ends at t).
class RampSource final : public SampleSource {
public:
    RampSource(const AudioWorld& world, double rate) : world_(world), rate_(rate) {}
    void render(float* interleaved, UInt32 frames, UInt32 channels) override
    {
        if (frame_ == 0)
            firstFrameNanos = double(world_.nowNanos()) - double(frames) * 1e9 / rate_;
        for (UInt32 f = 0; f < frames; ++f, ++frame_)
            for (UInt32 c = 0; c < channels; ++c)
                interleaved[std::size_t(f) * channels + c] = float(frame_ + 1) / 262144.0f;
    }
    // The microphone's instant (ns) that a ramp value stands for.
    double nanosOf(float value) const { return firstFrameNanos + (double(value) * 262144.0 - 1) * 1e9 / rate_; }
    double firstFrameNanos = 0;

private:
    const AudioWorld& world_;
    double rate_;
    std::uint64_t frame_ = 0;
};

// The call application's recording (mono, 48 kHz) and the world time of
// its frame 0.
class TimedRecording final : public SampleSink {
public:
    explicit TimedRecording(const AudioWorld& world) : world_(world) { samples.reserve(48000 * 4); }
    void write(const float* interleaved, UInt32 frames, UInt32 channels) override
    {
        if (samples.empty())
            firstFrameNanos = double(world_.nowNanos()) - double(frames) * 1e9 / 48000;
        for (UInt32 f = 0; f < frames; ++f)
            samples.push_back(interleaved[std::size_t(f) * channels]);
    }
    std::vector<float> samples;
    double firstFrameNanos = 0;

private:
    const AudioWorld& world_;
};

enum class Gate { none, closed, open };

struct LatencyCase {
    const char* what;
    Order order;
    Float64 microphoneRate;
    UInt32 microphoneBufferFrames;
    // World time between adding the first device and the second: how far
    // apart their cycles fall.
    std::chrono::nanoseconds apart;
    // World time between adding the devices and starting the engine.
    std::chrono::nanoseconds startAfter;
    NoiseSuppressorFrameMode mode;
    int suppressorDelay;
    Gate gate;
    bool voiceProcessing;
};

void PrintTo(const LatencyCase& c, std::ostream* os)
{
    *os << c.what;
}

class PathLatencyEndToEnd : public ::testing::TestWithParam<LatencyCase> {
protected:
    void SetUp() override { PlugInSystemControl::useManual({1, 1}, 0); }
    void TearDown() override { PlugInSystemControl::useReal(); }
};

// What the call application hears of each microphone instant comes exactly
// as late as the engine says: every frame it records, from the first sound
// on, lies the reported path latency (within a sample) after the
// microphone's instant it holds, whatever the devices' phases, their order,
// the microphone's rate, the suppressor's blocks and gate.
TEST_P(PathLatencyEndToEnd, TheReportedPathLatencyIsTheLatenessOfEveryRecordedFrame)
{
    using namespace std::chrono_literals;
    const LatencyCase& c = GetParam();
    EngineRig rig;
    auto ramp = std::make_shared<RampSource>(rig.world, c.microphoneRate);
    std::unique_ptr<PublishedPlugIn> plugIn;
    AudioObjectID mic = kAudioObjectUnknown;
    const auto publish = [&] {
        std::string error;
        plugIn = PublishedPlugIn::load(rig.world, HUSHCASTER_DRIVER_BUNDLE, error);
        ASSERT_TRUE(plugIn) << error;
    };
    const auto addMicrophone = [&] {
        mic = rig.world.addDevice({.uid = "mic", .name = "Mic", .sampleRate = c.microphoneRate,
            .bufferFrameSize = c.microphoneBufferFrames, .inputBuffers = {1}, .source = ramp});
    };
    if (c.order == Order::microphoneFirst) {
        addMicrophone();
        rig.world.advance(c.apart);
        publish();
    } else {
        publish();
        rig.world.advance(c.apart);
        addMicrophone();
    }
    ASSERT_FALSE(HasFatalFailure());
    const auto hushcaster = AudioDevices::deviceID("Hushcaster_UID");
    ASSERT_TRUE(hushcaster);
    rig.world.advance(c.startAfter);

    std::shared_ptr<NoiseSuppressor> suppressor = std::make_shared<DelayLineSuppressor>(c.mode, c.suppressorDelay);
    if (c.gate != Gate::none)
        suppressor = std::make_shared<DemandGatedSuppressor>(suppressor, c.gate == Gate::open);
    auto recording = std::make_shared<TimedRecording>(rig.world);
    const AudioObjectID call
        = rig.world.addRecordingClient({.pid = 4242, .bundleID = "com.example.call"}, *hushcaster, recording);
    auto engine = rig.engine(suppressor, mic, *hushcaster, std::nullopt, c.voiceProcessing);
    engine->start();
    rig.world.startRecordingClient(call);
    rig.world.advance(3s);
    rig.world.stopRecordingClient(call);
    const auto reported = engine->pathLatency();
    const UInt32 outputBufferFrames = readBufferFrames(*hushcaster);
    EXPECT_EQ(engine->ringUnderrunFrames(), 0);
    EXPECT_EQ(engine->driftDropFrames() + engine->driftRepeatFrames(), 0);
    ASSERT_TRUE(engine->stop());
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->suppressorFrames, c.suppressorDelay);
    EXPECT_EQ(reported->outputBufferFrames, outputBufferFrames);
    EXPECT_EQ(reported->inputDeviceFrames + reported->outputDeviceFrames, 0) << "the simulated devices have none";

    const std::vector<float>& heard = recording->samples;
    std::size_t first = 0;
    while (first < heard.size() && heard[first] == 0.0f)
        ++first;
    // The suppressor's delay line and a converter's first block join the
    // ramp to silence: a few frames in between.
    first += std::size_t(c.suppressorDelay > 0 || c.microphoneRate != 48000 ? 2 : 0);
    ASSERT_LT(first + 48000, heard.size()) << "the call application heard too little";
    double earliest = 1e9, latest = -1e9;
    for (std::size_t f = first; f < heard.size(); ++f) {
        const double at = recording->firstFrameNanos + double(f) * 1e9 / 48000;
        const double lateness = (at - ramp->nanosOf(heard[f])) * 48000 * 1e-9;
        earliest = std::min(earliest, lateness);
        latest = std::max(latest, lateness);
    }
    const auto total = double(reported->total());
    RecordProperty("reported", int(reported->total()));
    RecordProperty("held", int(reported->heldFrames));
    RecordProperty("measured_earliest", std::to_string(earliest));
    RecordProperty("measured_latest", std::to_string(latest));
    EXPECT_TRUE(std::abs(earliest - total) <= 1.0 && std::abs(latest - total) <= 1.0)
        << "reported " << total << " (held " << reported->heldFrames << "), measured " << earliest << " to " << latest;
    engine.reset();
}

using Mode = NoiseSuppressorFrameMode;
INSTANTIATE_TEST_SUITE_P(Phases, PathLatencyEndToEnd,
    ::testing::Values(
        LatencyCase{"in step, any blocks", Order::microphoneFirst, 48000, 512, 0ms, 0ms, Mode::variable, 0, Gate::none,
            false},
        LatencyCase{"plug-in first, apart, any blocks", Order::plugInFirst, 48000, 480, 0ms, 0ms, Mode::variable, 0,
            Gate::none, false},
        LatencyCase{"cycles 1.3 ms apart, started mid-cycle, fixed blocks", Order::microphoneFirst, 48000, 512,
            1300us, 3100us, Mode::exactOptimal, 1440, Gate::none, false},
        LatencyCase{"plug-in first 4.2 ms before, fixed blocks", Order::plugInFirst, 48000, 512, 4200us, 700us,
            Mode::exactOptimal, 960, Gate::none, false},
        LatencyCase{"chunked blocks, gate closed: the delayed raw path", Order::microphoneFirst, 48000, 512, 700us,
            0ms, Mode::chunkedVariable, 1440, Gate::closed, false},
        LatencyCase{"chunked blocks, gate open", Order::plugInFirst, 48000, 512, 2500us, 1100us, Mode::chunkedVariable,
            1440, Gate::open, false},
        LatencyCase{"44.1 kHz microphone, any blocks", Order::microphoneFirst, 44100, 512, 900us, 0ms, Mode::variable,
            0, Gate::none, false},
        LatencyCase{"44.1 kHz microphone, fixed blocks", Order::plugInFirst, 44100, 441, 3300us, 1700us,
            Mode::exactOptimal, 1440, Gate::none, false},
        LatencyCase{"voice processing, chunked, gate closed (the application's road)", Order::microphoneFirst, 48000,
            512, 0ms, 2900us, Mode::chunkedVariable, 1440, Gate::closed, true},
        LatencyCase{"voice processing, 44.1 kHz microphone, cycles apart", Order::plugInFirst, 44100, 512, 1900us,
            400us, Mode::chunkedVariable, 1440, Gate::closed, true}),
    [](const ::testing::TestParamInfo<LatencyCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

} // namespace
} // namespace hushcaster
