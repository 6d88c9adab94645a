// The voice test end to end on the stepped audio world: the real engine
// captures a microphone through a suppressor that halves and delays it,
// the panel records before and after, plays them through the HAL audio
// player into the default output, and shows a playback failure.

#include "hushcaster/ui/VoiceTestPanel.h"

#include "hushcaster/controller/AppStateSettings.h"
#include "hushcaster/engine/HALOverrideOwnershipRegistry.h"
#include "hushcaster/engine/PipelineEngine.h"

#include "platform/audio/SampleStreams.h"
#include "platform/audio/Wav.h"
#include "platform/foundation/Environment.h"

#include "ShellRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace hushcaster {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// "Noise suppression" the test can see: half the level, 10 ms late.
class HalvingSuppressor final : public NoiseSuppressor {
public:
    static constexpr int kDelay = 480;
    explicit HalvingSuppressor(int channels) : channels_(channels), history_(std::size_t(channels), std::vector<float>(kDelay)) {}
    double sampleRate() const override { return 48000; }
    int channelCount() const override { return channels_; }
    int optimalFrameCount() const override { return 480; }
    NoiseSuppressorFrameMode frameMode() const override { return NoiseSuppressorFrameMode::chunkedVariable; }
    int outputDelaySamples() const override { return kDelay; }
    std::int32_t process(float* const* planes, int channels, int frames) override
    {
        if (channels != channels_)
            return -1002;
        for (int c = 0; c < channels; ++c) {
            auto& h = history_[std::size_t(c)];
            for (int i = 0; i < frames; ++i) {
                const float in = planes[c][i];
                planes[c][i] = 0.5f * h[at_];
                h[at_] = in;
                at_ = (at_ + 1) % kDelay;
            }
        }
        return 0;
    }
    void reset() override {}

private:
    int channels_;
    std::vector<std::vector<float>> history_;
    std::size_t at_ = 0;
};

double rms(const std::vector<float>& s, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

// The lag (0…maxLag) at which b best matches a.
int bestLag(const std::vector<float>& a, const std::vector<float>& b, int maxLag)
{
    int best = 0;
    double bestScore = -1e300;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double score = 0;
        for (std::size_t i = 4800; i + 4800 < a.size(); ++i)
            score += double(a[i]) * b[std::size_t(std::int64_t(i) + lag)];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

struct WorldRig : ShellRig {
    WorldRig()
    {
        world.addDevice({.uid = "Hushcaster_UID", .name = "Hushcaster", .inputBuffers = {1}, .outputBuffers = {1},
            .transportType = platform::kAudioDeviceTransportTypeVirtual, .loopback = true});
        // A voice stand-in whose phase tells positions apart: a 230 Hz tone.
        const auto mic = world.addDevice({.uid = "BuiltInMic_UID", .name = "MacBook Pro Microphone", .inputBuffers = {1},
            .source = std::make_shared<platform::ToneSource>(230.0, 48000.0, 0.4f)});
        speakers = std::make_shared<platform::MemorySink>(48000 * 10, 2, 48000.0);
        const auto out = world.addDevice({.uid = "Speakers_UID", .name = "MacBook Pro Speakers", .outputBuffers = {2},
            .sink = speakers});
        world.setDefaultInputDevice(mic);
        world.setDefaultOutputDevice(out);
        defaults.seed(settings::kDidInitialLoginRegistration, true);
        defaults.seed(settings::kSelectedAECMode, std::string("off"));

        AudioEngineServices engineServices;
        engineServices.diagLogger = &diag;
        engineServices.osLog = osLog;
        engineServices.environment = &env;
        engineServices.halRegistry = &registry;
        AppStateServices s = appStateServices();
        s.makeEngine = audioEngineFactory(engineServices);
        s.loadNeuralSuppressor = [](std::string, int channels) -> platform::Task<std::shared_ptr<NoiseSuppressor>> {
            co_return std::make_shared<HalvingSuppressor>(channels);
        };
        harness.main().post([&] { state = AppState::make(true, std::move(s)); });
        harness.runUntilIdle();
        harness.main().post([&] { state->resolveCaptureMic(); });
        play(1000ms);
        harness.main().post([&] { state->handleVirtualMicDemand(AppState::Demand::inactive); });
        play(100ms);
        panel = std::make_unique<VoiceTestPanelModel>(state, platform::HALAudioPlayer::factory());
    }
    ~WorldRig()
    {
        panel.reset();
        harness.main().post([&] { state.reset(); });
        play(3000ms);
        harness.runUntilIdle();
    }
    // Audio and the controller's time move together, in 10-ms steps.
    void play(std::chrono::milliseconds d)
    {
        for (auto t = 0ms; t < d; t += 10ms) {
            world.advance(10ms);
            harness.runFor(10ms);
        }
    }
    void onMain(std::function<void()> fn)
    {
        harness.main().post(std::move(fn));
        harness.runUntilIdle();
    }
    // What the speakers played from frame `from` on (channel 0).
    std::vector<float> heard(std::size_t from) const
    {
        const auto audio = speakers->recorded();
        std::vector<float> out;
        for (std::size_t f = from; f < audio.frames(); ++f)
            out.push_back(audio.samples[f * audio.channels]);
        return out;
    }

    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("voice-test-world-" + std::to_string(::getpid()));
    DiagLogger diag{DiagLogger::Options{dir / "logs", nullptr, osLog}};
    platform::MapEnvironment env;
    HALOverrideOwnershipRegistry registry;
    std::shared_ptr<platform::MemorySink> speakers;
    std::shared_ptr<AppState> state;
    std::unique_ptr<VoiceTestPanelModel> panel;
};

TEST(VoiceTestOnTheAudioWorld, RecordsBothFromTheSameMicrophonePlaysThemBackAndShowsAFailedPlay)
{
    WorldRig rig;
    ASSERT_EQ(rig.state->status(), AppState::Status::running()) << rig.state->status().message();
    ASSERT_TRUE(rig.state->canStartVoiceTest());

    rig.onMain([&] { rig.panel->startRecording(); });
    rig.play(2000ms); // the pipeline rebuilds with the capture, then records
    ASSERT_TRUE(rig.state->isVoiceTestRecording());
    EXPECT_GT(rig.state->voiceTestSeconds(), 0.5);
    rig.onMain([&] { rig.panel->stopRecording(); });
    ASSERT_TRUE(rig.state->voiceTestResult());
    EXPECT_EQ(rig.panel->describe().message, "Switch Before / After during playback to compare at the same position.");

    const auto before = platform::parseWav(rig.state->voiceTestResult()->before);
    const auto after = platform::parseWav(rig.state->voiceTestResult()->after);
    ASSERT_EQ(before.frames(), after.frames());
    ASSERT_GT(before.frames(), 24000u);
    const std::size_t n = before.frames();
    // The same microphone: the tone before, half of it after, in step.
    EXPECT_NEAR(rms(before.samples, 2400, n), 0.4 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(rms(after.samples, 2400, n), 0.2 / std::sqrt(2.0), 0.01);
    EXPECT_EQ(bestLag(before.samples, after.samples, 120), 0) << "after lines up with before";

    // "Play after", then "Play before" half a second in: the speakers hear
    // the quiet clip, then the loud one continuing at the same position.
    const std::size_t start = rig.speakers->recordedFrames();
    rig.onMain([&] { rig.panel->playAfter(); });
    ASSERT_TRUE(rig.panel->player());
    ASSERT_FALSE(rig.panel->playbackError());
    rig.play(500ms);
    const double switchedAt = rig.panel->player()->currentTime();
    const std::size_t switchIndex = rig.speakers->recordedFrames() - start;
    EXPECT_NEAR(switchedAt, 0.5, 0.02);
    rig.onMain([&] { rig.panel->playBefore(); });
    EXPECT_NEAR(rig.panel->player()->currentTime(), switchedAt, 0.011);
    rig.play(300ms);
    const auto heard = rig.heard(start);
    ASSERT_GE(heard.size(), 48000u * 8 / 10 - 1024);
    EXPECT_NEAR(rms(heard, 4800, 19200), 0.2 / std::sqrt(2.0), 0.01) << "the after clip";
    EXPECT_NEAR(rms(heard, 28800, 38400), 0.4 / std::sqrt(2.0), 0.01) << "the before clip";
    // Sample for sample: from the switch on the speakers play the before
    // clip from where the after clip had got to.
    const auto switchFrame = std::size_t(std::llround(switchedAt * 48000));
    double worst = 0;
    for (std::size_t k = 0; k < 4800; ++k)
        worst = std::max(worst, std::abs(double(heard[switchIndex + k]) - before.samples[switchFrame + k]));
    EXPECT_LT(worst, 1e-3);

    // The speakers refuse to start: the failure shows over the test's message.
    rig.world.injectUnitFault({.subType = platform::kAudioUnitSubType_HALOutput, .call = platform::UnitCall::Start,
        .status = -10875, .times = 1});
    rig.onMain([&] { rig.panel->playAfter(); });
    EXPECT_EQ(rig.panel->describe().message, "Could not play the test: The file couldn\u2019t be opened.");
    rig.onMain([&] { rig.panel->playAfter(); });
    EXPECT_EQ(rig.panel->describe().message, "Switch Before / After during playback to compare at the same position.");
    rig.onMain([&] { rig.panel->stopPlayback(); });
}

} // namespace
} // namespace hushcaster
