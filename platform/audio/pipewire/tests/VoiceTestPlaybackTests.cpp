// The voice test's playback on a desktop with PipeWire: the player plays
// the recording into the default output, which is PipeWire's default sink,
// and a recording of that sink's monitor hears it.
#include "PipeWireTestSupport.h"

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioPlayer.h"
#include "platform/audio/CFString.h"
#include "platform/audio/Wav.h"
#include "platform/audio/pipewire/PipeWireAudioWorld.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::testing;

AudioObjectID defaultOutput()
{
    AudioObjectID id = 0;
    UInt32 n = sizeof id;
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
        kAudioObjectPropertyElementMain};
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &n, &id);
    return id;
}

std::string uidOf(AudioObjectID id)
{
    CFStringOwner value;
    UInt32 n = sizeof(CFStringRef);
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
        kAudioObjectPropertyElementMain};
    if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &n, value.out()) != noErr || !value)
        return {};
    return value.str();
}

// The level of one frequency in a signal, as the amplitude of a sine.
double amplitudeAt(const std::vector<float>& samples, double frequency, double rate)
{
    std::complex<double> sum;
    for (std::size_t i = 0; i < samples.size(); ++i)
        sum += double(samples[i]) * std::polar(1.0, -2 * M_PI * frequency * double(i) / rate);
    return 2 * std::abs(sum) / double(samples.size());
}

TEST(VoiceTestPlaybackTest, TheRecordingPlaysIntoPipeWiresDefaultSinkAndItsMonitorHearsIt)
{
    std::string error;
    auto backend = PipeWireAudioWorld::connect("hushcaster-test", error);
    ASSERT_TRUE(backend) << error;
    ScopedCurrentAudioWorld current(backend->world());
    auto connection = PipeWireConnection::connect("hushcaster-test-devices", error);
    ASSERT_TRUE(connection) << error;
    // The desktop's speakers: the only sink, so PipeWire's default.
    auto speakers = PipeWireObject::createVirtualNode(*connection, "test-speakers", "Test Speakers", "Audio/Sink", 1,
        48000, {}, error);
    ASSERT_TRUE(speakers) << error;
    ASSERT_TRUE(waitUntil([] { return uidOf(defaultOutput()) == "test-speakers"; }))
        << "PipeWire did not make the speakers its default sink";

    const fs::path file = fs::temp_directory_path() / ("hushcaster-voice-test-" + std::to_string(::getpid()) + ".wav");
    ChildProcess monitor("pw-record", {"-P", "{ stream.capture.sink = true }", "--target", "test-speakers", "--rate",
                                          "48000", "--channels", "1", "--format", "f32", file.string()});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(file) && fs::file_size(file) > 4096; }));

    // The voice test's recording: a second of 440 Hz at 16 kHz, as the
    // player gets it from the capture.
    WavAudio clip{16000, 1, {}};
    for (int i = 0; i < 16000; ++i)
        clip.samples.push_back(0.3f * float(std::sin(2 * M_PI * 440.0 * i / 16000.0)));
    auto player = HALAudioPlayer::factory()(encodeWav(clip, WavSampleFormat::Float32));
    ASSERT_TRUE(player->prepareToPlay());
    EXPECT_EQ(uidOf(static_cast<HALAudioPlayer&>(*player).device()), "test-speakers");
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(waitUntil([&] { return !player->isPlaying(); }, std::chrono::seconds(10)))
        << "the clip did not play to its end";
    ASSERT_TRUE(monitor.stop(SIGINT).has_value());

    const WavAudio heard = readWav(file);
    fs::remove(file);
    // What the sink played: the clip's tone at its level, resampled to the
    // sink's rate, in its best tenth of a second (a graph cycle the loaded
    // machine misses may silence part of another).
    std::size_t first = heard.samples.size(), last = 0;
    for (std::size_t i = 0; i < heard.samples.size(); ++i)
        if (std::fabs(heard.samples[i]) > 0.05f) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_TRUE(first < last && last - first > 40000) << "the sink played " << (last - first) << " frames of the clip";
    double best = 0, other = 0;
    for (std::size_t at = first; at + 4800 <= last; at += 2400) {
        const std::vector<float> piece(heard.samples.begin() + long(at), heard.samples.begin() + long(at + 4800));
        if (const double level = amplitudeAt(piece, 440, 48000); level > best) {
            best = level;
            other = amplitudeAt(piece, 1000, 48000);
        }
    }
    EXPECT_NEAR(best, 0.3, 0.03);
    EXPECT_LT(other, 0.01);
}

} // namespace
