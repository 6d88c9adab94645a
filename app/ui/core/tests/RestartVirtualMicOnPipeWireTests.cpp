// "Restart virtual mic" on a desktop with PipeWire: the Audio pane's button,
// pressed as the settings window presses it, runs the audio-system restart
// with the session's administrator shell, which ends the audio server; the
// server comes back (the application's keeper starts it again) and a call
// that records "Hushcaster" all along hears the device's audio again within
// seconds. (What plays into the device stands for the application's output:
// a stream that targets the device's sink.)
#include "SettingsRig.h"

#include "hushcaster/ui/AudioSystemRestart.h"

#include "platform/audio/Wav.h"
#include "platform/audio/pipewire/AudioServerProcess.h"
#include "PipeWireTestSupport.h"

#include <gmock/gmock.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace hushcaster::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using namespace platform::testing;

struct AnsweringAlerts final : AlertPresenter {
    int runModal(const Alert& alert) override
    {
        shown.push_back(alert.messageText);
        return kAlertFirstButtonReturn;
    }
    std::vector<std::string> shown;
};

double rms(const std::vector<float>& samples, std::size_t from, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

TEST(RestartVirtualMicOnPipeWire, TheButtonRestartsTheAudioServerAndTheCallHearsTheDeviceAgainWithinSeconds)
{
    const fs::path work = fs::temp_directory_path() / ("hushcaster-restart-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "HAL");
    fs::copy(HUSHCASTER_DRIVER_BUNDLE, work / "HAL/HushcasterMicrophone.driver", fs::copy_options::recursive);
    platform::WavAudio tone{48000, 1, {}};
    for (int i = 0; i < 48000 * 60; ++i)
        tone.samples.push_back(0.3f * float(std::sin(2 * M_PI * 440.0 * i / 48000.0)));
    platform::writeWav(work / "tone.wav", tone, platform::WavSampleFormat::Float32);

    {
        platform::AudioServerKeeper keeper(AUDIO_SERVER_PROGRAM, {"--plug-ins", (work / "HAL").string()});
        ASSERT_TRUE(waitUntil([] { return pipeWireNodeExists("Hushcaster"); })) << "the audio server did not start";
        ChildProcess output("pw-play", {"--target", "Hushcaster.playback", (work / "tone.wav").string()});
        ChildProcess call("pw-record", {"--target", "Hushcaster", "--rate", "48000", "--channels", "1", "--format",
                                           "f32", (work / "call.wav").string()});
        // Two seconds of the call before the press.
        ASSERT_TRUE(waitUntil([&] {
            return fs::exists(work / "call.wav") && fs::file_size(work / "call.wav") > 2 * 4 * 48000;
        })) << "the call records nothing";

        SettingsRig rig;
        auto state = rig.make();
        AnsweringAlerts alerts;
        std::vector<std::string> lines;
        platform::AudioServerRestartShell shell([] { return true; });
        AudioSystemRestartServices services{alerts,
            [&](DiagLogger::Level, std::string_view category, std::string_view message, bool) {
                lines.push_back(std::string(category) + ": " + std::string(message));
            },
            platform::Logger("zip.Vellik.Hushcaster", "AudioRestart", std::make_shared<platform::CapturingLogSink>()),
            shell};
        AudioPaneModel model(state, [&] { confirmAndRestartCoreAudio(services); });
        const auto pressed = std::chrono::steady_clock::now();
        rig.onMain([&] { control<ButtonControl>(*model.describe().row("Restart virtual mic")).action(); });
        EXPECT_THAT(alerts.shown, ElementsAre("Restart audio system?"));
        EXPECT_THAT(lines,
            ElementsAre("Pipeline: Restart virtual mic: user-initiated killall coreaudiod (resets the system audio "
                        "daemon + virtual-device routing)",
                "Pipeline: coreaudiod restart issued OK — pipeline will rebuild as devices re-enumerate"));

        ASSERT_TRUE(waitUntil([&] { return keeper.starts() == 2 && pipeWireNodeExists("Hushcaster"); },
            std::chrono::seconds(5)))
            << "the audio server did not come back";
        const double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
        // Two more seconds of the call, then what it heard.
        const auto recorded = fs::file_size(work / "call.wav");
        ASSERT_TRUE(waitUntil([&] { return fs::file_size(work / "call.wav") > recorded + 2 * 4 * 48000; }))
            << "the call stopped recording";
        ASSERT_TRUE(call.stop(SIGINT).has_value());
        const auto heard = platform::readWav(work / "call.wav").samples;
        ASSERT_GT(heard.size(), 3u * 48000);
        const double before = rms(heard, 48000, 24000), after = rms(heard, heard.size() - 24000, 24000);
        std::cout << "device back " << back << " s after the press; the call's level before " << before
                  << ", in its last half second " << after << "\n";
        EXPECT_NEAR(before, 0.3 / std::sqrt(2.0), 0.02);
        EXPECT_NEAR(after, 0.3 / std::sqrt(2.0), 0.02) << "the call does not hear the device after the restart";
    }
    fs::remove_all(work);
}

} // namespace
} // namespace hushcaster::testing
