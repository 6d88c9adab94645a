// The HAL audio player in a stepped world: what it plays into the default
// output, where it stops, and what it refuses.

#include "platform/audio/AudioPlayer.h"

#include "platform/audio/AudioWorld.h"
#include "platform/audio/SampleStreams.h"
#include "platform/audio/Wav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Builds a mono 16-bit WAV whose sample i is (i mod 1000) / 2000, so frame 12100 reads 0.05.
// Rounding to 16 bits is one reason the tests compare within 1e-3.
std::vector<std::uint8_t> ramp(std::uint32_t rate, std::size_t frames)
{
    WavAudio audio{rate, 1, {}};
    for (std::size_t i = 0; i < frames; ++i)
        audio.samples.push_back(float(i % 1000) / 2000.0f);
    return encodeWav(audio, WavSampleFormat::Int16);
}

// `current` refers to `world`, so it is declared after it and destroyed first. The default output
// is set here because the tests give the player a clip but no device.
struct PlayerWorld {
    explicit PlayerWorld(double rate = 48000)
    {
        speakers = std::make_shared<MemorySink>(std::size_t(rate * 4), 2, rate);
        out = world.addDevice({.uid = "Speakers", .name = "Speakers", .sampleRate = rate, .outputBuffers = {2},
            .sink = speakers});
        world.setDefaultOutputDevice(out);
    }
    AudioWorld world{AudioWorldMode::Stepped};
    ScopedCurrentAudioWorld current{world};
    std::shared_ptr<MemorySink> speakers;
    AudioObjectID out = 0;
};

TEST(HALAudioPlayer, PlaysTheClipOnEveryChannelFromItsPositionThenStops)
{
    PlayerWorld w;
    HALAudioPlayer player(ramp(48000, 24000)); // half a second
    EXPECT_DOUBLE_EQ(player.duration(), 0.5);
    player.setCurrentTime(0.25);
    ASSERT_TRUE(player.prepareToPlay());
    EXPECT_EQ(player.device(), w.out);
    ASSERT_TRUE(player.play());
    EXPECT_TRUE(player.isPlaying());
    // From 0.25 s, 12000 of the 24000 frames are left, a quarter of a second, so one second runs
    // well past the end.
    w.world.advance(1s);
    EXPECT_FALSE(player.isPlaying()) << "it stops at the end";
    EXPECT_DOUBLE_EQ(player.currentTime(), 0.5);
    const auto heard = w.speakers->recorded();
    // Frame 0 played is clip frame 12000 (0.25 s), on both channels; then silence.
    EXPECT_NEAR(heard.samples[0], float(12000 % 1000) / 2000.0f, 1e-3);
    // The recording is interleaved stereo, so frame n starts at sample 2n. Frame 0 is expected to
    // be 0, as silence would be; frame 100, at 0.05, tells the clip from silence.
    EXPECT_NEAR(heard.samples[2 * 100], float((12000 + 100) % 1000) / 2000.0f, 1e-3);
    EXPECT_EQ(heard.samples[2 * 100], heard.samples[2 * 100 + 1]);
    EXPECT_EQ(heard.samples[2 * 20000], 0.0f);
    player.stop();
}

TEST(HALAudioPlayer, ResamplesToTheDeviceRate)
{
    PlayerWorld w(44100);
    HALAudioPlayer player(ramp(48000, 48000));
    ASSERT_TRUE(player.play());
    w.world.advance(500ms);
    // Without resampling, half a second at 44100 Hz would use up 22050 clip frames and show about
    // 0.459 s, outside the tolerance.
    EXPECT_NEAR(player.currentTime(), 0.5, 0.02) << "the clip plays at its own speed";
}

TEST(HALAudioPlayer, RefusesWhatItCannotPlay)
{
    {
        PlayerWorld w;
        EXPECT_THROW(HALAudioPlayer({1, 2, 3}), AudioPlayerError);
        try {
            HALAudioPlayer bad({'R', 'I', 'F', 'F'});
        } catch (const AudioPlayerError& e) {
            EXPECT_EQ(std::string(e.what()), kUnsupportedAudioDataDescription);
        }
        // With times = 1 the fault is spent on the first start, so the second play() succeeds on
        // the same player.
        w.world.injectUnitFault({.subType = kAudioUnitSubType_HALOutput, .call = UnitCall::Start, .status = -1, .times = 1});
        HALAudioPlayer player(ramp(48000, 4800));
        EXPECT_FALSE(player.play()) << "the output does not start";
        EXPECT_FALSE(player.isPlaying());
        EXPECT_TRUE(player.play()) << "the next try does";
    }
    {
        AudioWorld empty{AudioWorldMode::Stepped};
        ScopedCurrentAudioWorld current{empty};
        HALAudioPlayer player(ramp(48000, 4800));
        EXPECT_FALSE(player.prepareToPlay()) << "no default output";
        EXPECT_FALSE(player.play());
    }
}

} // namespace
} // namespace platform
