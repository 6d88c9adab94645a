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

} // namespace
} // namespace hushcaster
