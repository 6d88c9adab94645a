/*
 * Checks a mixer that opens on speech and blends processed (wet) with unprocessed (dry) audio, the
 * routing in front of it, and the settings read from environment variables. The speech probability
 * of a hop is compared with a threshold, the resulting decision sets a gain target, and the gain
 * ramps towards it while the blend is written over the wet buffer. Gain and speech history stay in
 * the mixer between calls, so the order of hops matters. smart_mix_hop() gives an even blend until
 * RoutingPhase latches, and the mixer's output from then on.
 */
#include "hcx/dsp/SmartMixing.h"
#include "hcx/dsp/SmoothMixer.h"
#include "hcx/dsp/SmoothMixerEnvironment.h"

#include "AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace hcx {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Duration holds whole seconds and the nanoseconds left over, so ms(2000) is {2, 0} and ms(30) is
// {0, 30,000,000}.
Duration ms(std::uint32_t milliseconds) { return {milliseconds / 1000, milliseconds % 1000 * 1'000'000}; }

// 48 kHz, 480-sample hops, no minimum speech, hold 30 ms, threshold 0.8 at
// level 1, wet only.
SmoothMixer make_mixer(Duration smoothing, float level = 1.0f, float max_dry_wet = 1.0f)
{
    // A hop is 480 / 48000 s = 10 ms, so the 30 ms hold is three hops.
    return SmoothMixer(smoothing, Duration{}, ms(30), 480, 48000, level, 0.3f, 0.8f, max_dry_wet);
}

// One hop of wet 1.0 and dry 0.0: the output is the gain per sample.
std::vector<float> gains(SmoothMixer& mixer, float p)
{
    std::vector<float> dry(480, 0.0f), wet(480, 1.0f);
    // process() overwrites wet, and the gain it ends on carries over, so a second call with the
    // same mixer continues the ramp.
    mixer.process(dry, wet, p);
    return wet;
}

TEST(SmoothMixer, ConstructionConvertsDurationsAndLevel)
{
    // At 10 ms per hop the window is twice the hold in hops, capped at 200: 10 ms gives 2, 2000 ms
    // would give 400 and stops at 200. The ramp is the smoothing time in samples, 0.005 * 48000 =
    // 240. The threshold is not proportional to the level: level 0.25 takes it from 0.8 to 0.4,
    // not to 0.2, and the low clip is its floor.
    struct Case {
        const char* name;
        Duration smoothing, minimum, hold;
        float level, low_clip, max;
        std::uint64_t window_len, half_window, min_speech_hops;
        std::int32_t ramp_length;
        float threshold;
    } const cases[] = {
        {"short hold", ms(5), ms(30), ms(10), 1.0f, 0.3f, 0.8f, 2, 1, 3, 240, 0.8f},
        {"long hold is capped", ms(20), ms(0), ms(2000), 0.25f, 0.3f, 0.8f, 200, 100, 0, 960, 0.4f},
        {"low level meets the low clip", ms(5), ms(0), ms(30), 0.01f, 0.3f, 0.8f, 6, 3, 0, 240, 0.3f},
        {"NaN low clip is ignored", ms(5), ms(0), ms(30), 0.25f, kNaN, 0.8f, 6, 3, 0, 240, 0.4f},
        {"NaN maximum is ignored", ms(5), ms(0), ms(30), 0.25f, 0.3f, kNaN, 6, 3, 0, 240, 0.3f},
        {"absurd hold", ms(5), ms(0), Duration{1'000'000'000'000, 0}, 1.0f, 0.3f, 0.8f, 200, 100, 0, 240, 0.8f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument caps the wet share and is scaled by the level: level 0.25 gives a
        // ratio of 0.25 * 0.6 = 0.15.
        const SmoothMixer m(c.smoothing, c.minimum, c.hold, 480, 48000, c.level, c.low_clip, c.max, 0.6f);
        EXPECT_EQ(m.vad.window_len, c.window_len);
        EXPECT_EQ(m.vad.half_window, c.half_window);
        EXPECT_EQ(m.vad.min_speech_hops, c.min_speech_hops);
        EXPECT_EQ(m.ramp_length, c.ramp_length);
        EXPECT_EQ(m.vad.threshold, c.threshold);
        EXPECT_EQ(m.dry_wet_ratio, c.level * 0.6f);
        // A new mixer starts closed, so the first speech fades in from silence.
        EXPECT_EQ(m.gain, 0.0f);
        EXPECT_FALSE(m.vad.decision);
    }
}

TEST(SmoothMixer, ShortRampLandsExactlyOnItsSampleLongRampNeverLands)
{
    SmoothMixer short_ramp = make_mixer(ms(5));
    std::vector<float> hop = gains(short_ramp, 0.9f);
    // The ramp is 240 samples, so indices 0 to 238 rise strictly and stay under 1. Index 239 is
    // the 240th sample and must be exactly 1, not merely close.
    for (std::size_t i = 0; i < 239; ++i) {
        ASSERT_LT(hop[i], 1.0f) << i;
        ASSERT_LT(i == 0 ? 0.0f : hop[i - 1], hop[i]) << i;
    }
    for (std::size_t i = 239; i < hop.size(); ++i)
        ASSERT_EQ(hop[i], 1.0f) << i;

    // 20 ms is 960 samples, two whole hops, so this ramp crosses a call boundary.
    SmoothMixer long_ramp = make_mixer(ms(20));
    const std::vector<float> first = gains(long_ramp, 0.9f);
    const std::vector<float> second = gains(long_ramp, 0.9f);
    // The second hop has to go on rising from where the first stopped; a gain restarted per call
    // would fail here.
    EXPECT_LT(first.back(), second.front());
    EXPECT_LT(second.back(), 1.0f);
    // 480 and 960 steps of a pole closing 99 % of the distance in 960.
    EXPECT_NEAR(first.back(), 0.9f, 1e-4f);
    // The distance left after n samples is 0.01^(n / 960): 0.1 after 480 and 0.01 after 960.
    EXPECT_NEAR(second.back(), 0.99f, 1e-4f);
}

TEST(SmoothMixer, StaysSilentUntilSpeechAndTreatsTheThresholdAsNoSpeech)
{
    SmoothMixer mixer = make_mixer(ms(5));
    // The comparison is strict, so exactly 0.8 is not speech, and NaN fails it as well. One mixer
    // takes the three hops in turn, so none of them may leave the gain raised for the next.
    for (float p : {0.0f, 0.8f, kNaN})
        for (float g : gains(mixer, p))
            ASSERT_EQ(g, 0.0f) << p;
    EXPECT_FALSE(mixer.vad.decision);
}

TEST(SmoothMixer, BlendsWetAndDryByTheLevel)
{
    // Ratio 0.6 x 0.5 = 0.3; a gain that already sits at 1 shows the blend.
    SmoothMixer mixer = make_mixer(ms(5), 0.5f, 0.6f);
    mixer.gain = 1.0f;
    std::vector<float> dry(480, 0.25f), wet(480, -0.5f);
    mixer.process(dry, wet, 0.9f);
    // Worked through: -0.5 * 0.3 + 0.25 * 0.7 = -0.15 + 0.175 = 0.025.
    const float ratio = 0.5f * 0.6f;
    EXPECT_EQ(wet.back(), -0.5f * ratio + 0.25f * (1.0f - ratio));

    // Ratio 0: the gated dry signal.
    SmoothMixer dry_only = make_mixer(ms(5), 1.0f, 0.0f);
    // With the gain already at its target no ramp hides the result, and wet's -0.5 must add
    // nothing.
    dry_only.gain = 1.0f;
    std::vector<float> w(480, -0.5f);
    dry_only.process(dry, w, 0.9f);
    EXPECT_EQ(w.back(), 0.25f);
}

TEST(SmoothMixer, ZeroSmoothingSwitchesTheGainAtOnce)
{
    // A ramp of zero samples has nothing to step through; the gain takes the
    // target on the first sample instead of staying silent for good.
    SmoothMixer mixer = make_mixer(Duration{});
    EXPECT_EQ(mixer.ramp_length, 0);
    for (float g : gains(mixer, 0.9f))
        ASSERT_EQ(g, 1.0f);
    // Hold 30 ms = window 6, half 3: speech lasts three quiet hops.
    for (int hop = 0; hop < 3; ++hop)
        gains(mixer, 0.1f);
    // The fourth quiet hop is past the hold. With no ramp, its very first sample is already 0.
    for (float g : gains(mixer, 0.1f))
        ASSERT_EQ(g, 0.0f);
}

TEST(SmoothMixer, ResetClearsGainAndHistoryButKeepsTheDecision)
{
    SmoothMixer mixer = make_mixer(ms(5));
    gains(mixer, 0.9f);
    // After the loud hop the gain had reached 1 and consecutive was 1, so the zeros below come
    // from reset().
    mixer.reset();
    EXPECT_EQ(mixer.gain, 0.0f);
    EXPECT_EQ(mixer.gain_target, 0.0f);
    EXPECT_EQ(mixer.ramp_remaining, 0);
    EXPECT_EQ(mixer.vad.consecutive, 0u);
    // The decision outlives the reset, so code that relies on reset() must not take it to mean "no
    // speech".
    EXPECT_TRUE(mixer.vad.decision);
}

TEST(SmoothMixer, RefreshFollowsTheLevelAndClearsHistoryOnlyOnARealMove)
{
    SmoothMixer mixer = make_mixer(ms(5));
    std::vector<float> dry(480), wet(480);
    mixer.process(dry, wet, 0.9f);
    ASSERT_EQ(mixer.vad.consecutive, 1u);
    // The level is unchanged, so the threshold does not move and the count of loud hops survives.
    mixer.refresh(1.0f);
    EXPECT_EQ(mixer.vad.consecutive, 1u);
    // Level 0.25 moves the threshold from 0.8 to 0.4. Flags gathered under the old threshold no
    // longer count, so the history starts again.
    mixer.refresh(0.25f);
    EXPECT_EQ(mixer.vad.threshold, 0.4f);
    EXPECT_EQ(mixer.dry_wet_ratio, 0.25f);
    EXPECT_EQ(mixer.vad.consecutive, 0u);
}

TEST(SmoothMixer, FramesToDuration)
{
    // The result is half the span, which undoes the doubling from hold to window: 200 * 480 / 2 =
    // 48000 samples, or 1 s.
    EXPECT_EQ(frames_to_duration(200, 48000, 480), (Duration{1, 0}));
    // 3 * 481 = 1443 samples, and half of that is cut to 721, not rounded to 722.
    EXPECT_EQ(frames_to_duration(3, 48000, 481), Duration::from_secs_f32(721.0f / 48000.0f));
    EXPECT_EQ(frames_to_duration(0, 48000, 480), Duration{});
}

TEST(Duration, ConvertsFloatSecondsExactlyToTheNearestNanosecond)
{
    EXPECT_EQ(Duration::from_secs_f32(1.5f), (Duration{1, 500'000'000}));
    // 0.03f is 0.0299999993294477462768554688 s.
    EXPECT_EQ(Duration::from_secs_f32(0.03f), (Duration{0, 29'999'999}));
    // 1/1024 s = 976,562.5 ns and 3/1024 s = 2,929,687.5 ns: ties go to even.
    EXPECT_EQ(Duration::from_secs_f32(0x1p-10f), (Duration{0, 976'562}));
    EXPECT_EQ(Duration::from_secs_f32(0x3p-10f), (Duration{0, 2'929'688}));
    // The whole seconds are split off without disturbing the tie: 2 + 3/1024 is exact in a float.
    EXPECT_EQ(Duration::from_secs_f32(2.0f + 0x3p-10f), (Duration{2, 2'929'688}));
    // 2^-31 s = 0.4656612873077392578125 ns: rounds to 0; 3 * 2^-31 = 1.397 ns.
    EXPECT_EQ(Duration::from_secs_f32(0x1p-31f), Duration{});
    EXPECT_EQ(Duration::from_secs_f32(0x3p-31f), (Duration{0, 1}));
    // Input that no duration can hold is mapped, not refused: negative and NaN become zero, and
    // infinity takes the largest count of seconds.
    EXPECT_EQ(Duration::from_secs_f32(-1.0f), Duration{});
    EXPECT_EQ(Duration::from_secs_f32(kNaN), Duration{});
    EXPECT_EQ(Duration::from_secs_f32(kInf).secs, UINT64_MAX);
    EXPECT_EQ((Duration{0, 30'000'000}).as_secs_f32(), 30'000'000.0f / 1e9f);
}

TEST(RoutingPhase, LatchesAfterMoreThanTheLimitOfConsecutiveHops)
{
    // p holds the probabilities hop by hop, mixer the expected answers of admit(). The count must
    // exceed the limit, so limit 3 sends the fourth loud hop to the mixer, and the later 0.1 shows
    // that the latch holds. A value equal to the threshold sets the count back to 0, as does NaN.
    struct Case {
        const char* name;
        bool enabled;
        std::vector<float> p;
        std::vector<bool> mixer;
    } const cases[] = {
        {"limit 3: the fourth hop in a row goes to the mixer", true, {0.9f, 0.9f, 0.9f, 0.9f, 0.1f},
         {0, 0, 0, 1, 1}},
        {"a hop at the threshold restarts the count", true, {0.9f, 0.9f, 0.65f, 0.9f, 0.9f, 0.9f, 0.9f},
         {0, 0, 0, 0, 0, 0, 1}},
        {"NaN restarts the count", true, {0.9f, 0.9f, 0.9f, kNaN, 0.9f}, {0, 0, 0, 0, 0}},
        {"disabled: the mixer from the first hop", false, {0.1f, 0.9f}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingPhase routing{.enabled = c.enabled, .vad_threshold = 0.65f, .hop_limit = 3};
        std::vector<bool> got;
        for (float p : c.p)
            got.push_back(routing.admit(p));
        EXPECT_EQ(got, c.mixer);
    }
    // With limit 0 a single loud hop is enough, since 1 > 0.
    RoutingPhase latched{.hop_limit = 0};
    EXPECT_TRUE(latched.admit(0.9f));
    // Both fields have to go: a count left behind would shorten the next run before latching.
    latched.clear();
    EXPECT_FALSE(latched.latched);
    EXPECT_EQ(latched.hop_count, 0u);
}

TEST(SmartMixHop, BlendsHalfAndHalfUntilRoutingLatchesThenMixes)
{
    // Two channels of delayed dry (0.2 and -0.2), wet 1.0, probabilities
    // scripted per hop; routing limit 2, smoothing 5 ms.
    SmoothMixer mixer = make_mixer(ms(5));
    RoutingPhase routing{.vad_threshold = 0.65f, .hop_limit = 2};
    OwnedPlanarBlock hop_block(2, 480);
    std::vector<float> wet(480), aux(480);
    const float script[] = {0.9f, 0.9f, 0.9f, 0.9f};
    for (std::size_t hop = 0; hop < std::size(script); ++hop) {
        SCOPED_TRACE(hop);
        // The call writes its output over the dry block, and over wet once the mixer runs, so the
        // inputs are refilled for each hop.
        std::fill(hop_block.channel(0).begin(), hop_block.channel(0).end(), 0.2f);
        std::fill(hop_block.channel(1).begin(), hop_block.channel(1).end(), -0.2f);
        std::fill(wet.begin(), wet.end(), 1.0f);
        {
            testing::AllocationGuard guard;
            smart_mix_hop(mixer, routing, hop_block.view(), wet, aux, 1.0f, script[hop]);
            EXPECT_EQ(guard.allocations(), 0u);
        }
        // Limit 2 means hops 0 and 1 are still blended, 0.5 + 0.1 = 0.6 in channel 0 and 0.5 - 0.1
        // = 0.4 in channel 1, and wet is left as it was.
        if (hop < 2) {
            EXPECT_EQ(hop_block.channel(0)[0], 0.5f * 1.0f + 0.5f * 0.2f);
            EXPECT_EQ(hop_block.channel(1)[479], 0.5f * 1.0f + 0.5f * -0.2f);
            EXPECT_EQ(wet[0], 1.0f);
        } else {
            // The mixer's output in every channel: wet 1.0 under a gain that
            // ramps in 240 samples (from 0 on the latching hop).
            EXPECT_EQ(hop_block.channel(0)[479], 1.0f);
            EXPECT_EQ(hop_block.channel(1)[479], 1.0f);
            // The mixer's result sits in wet and is copied to the channels, so they become equal
            // although their dry signals differ in sign.
            EXPECT_EQ(hop_block.channel(1)[5], wet[5]);
            if (hop == 2) {
                // A small first sample shows that the two blended hops did not advance the mixer's
                // gain.
                EXPECT_LT(hop_block.channel(0)[0], 0.1f);
            }
        }
    }
    EXPECT_TRUE(routing.latched);
}

// Environment overrides.

struct FakeEnvironment {
    std::map<std::string, std::string> values;
    // Names in the order they were looked up, whether or not they were set.
    std::vector<std::string> asked;
    EnvironmentReader reader()
    {
        // The lambda captures this, so the FakeEnvironment must outlive the reader. An unset name
        // gives nullopt, which differs from a name set to an empty string.
        return [this](const char* name) -> std::optional<std::string> {
            asked.emplace_back(name);
            const auto it = values.find(name);
            if (it == values.end())
                return std::nullopt;
            return it->second;
        };
    }
};

// The values differ from each other and from the overrides that are accepted below, so a swapped
// or ignored field is noticed.
const SmoothMixerSettings kModel{0.3f, 0.8f, 0.7f, ms(20)};

TEST(SmoothMixerEnvironment, ReadsTheFourVariablesInOrder)
{
    FakeEnvironment env;
    const SmoothMixerSettings s = apply_smooth_mixer_environment(kModel, 48000, env.reader());
    EXPECT_EQ(env.asked, (std::vector<std::string>{
                             "HCX_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "HCX_SMOOTH_MIXER_VAD_THRESHOLD_MAX",
                             "HCX_SMOOTH_MIXER_MAX_DRY_WET", "HCX_SMOOTH_MIXER_SMOOTHING_TIME"}));
    EXPECT_EQ(s.vad_threshold_low_clip, kModel.vad_threshold_low_clip);
    EXPECT_EQ(s.vad_threshold_max, kModel.vad_threshold_max);
    EXPECT_EQ(s.max_dry_wet, kModel.max_dry_wet);
    EXPECT_EQ(s.smoothing_time, kModel.smoothing_time);
}

TEST(SmoothMixerEnvironment, EveryOverrideValidAndInvalid)
{
    // The order must match names, got and model further down, because a Field serves as the index
    // into each of them.
    enum Field { LowClip, Max, DryWet, Smoothing };
    // The cases pin both the number syntax and the range of each field. ".5" is accepted but "5."
    // is not, and spaces are refused on either side. Both thresholds must stay below 1, while the
    // wet share may be exactly 0 or 1. A smoothing time has to round to at least one sample:
    // 0.000001 * 48000 = 0.048 rounds to 0.
    struct Case {
        Field field;
        const char* value;
        std::optional<float> expected; // nothing: the model's value stays
    } const cases[] = {
        {LowClip, "0.2", 0.2f},
        {LowClip, "0", 0.0f},
        {LowClip, "0.999", 0.999f},
        {LowClip, "1", std::nullopt}, // no probability exceeds 1: silent for good
        {LowClip, "-0.5", std::nullopt},
        {LowClip, "nan", std::nullopt},
        {LowClip, "+Infinity", std::nullopt},
        {LowClip, "1e50", std::nullopt}, // overflows to +infinity: no probability reaches it
        {LowClip, " 0.2", std::nullopt},
        {LowClip, "0.2 ", std::nullopt},
        {LowClip, "", std::nullopt},
        {LowClip, "abc", std::nullopt},
        {LowClip, "\xff", std::nullopt}, // not valid Unicode: as if absent
        {Max, "+0.9", 0.9f},
        {Max, "1E-1", 0.1f},
        {Max, ".5", 0.5f},
        {Max, "5.", std::nullopt},
        {Max, "1.0", std::nullopt},
        {Max, "INF", std::nullopt},
        {Max, "-inf", std::nullopt},
        {Max, "0x10", std::nullopt},
        {Max, "nan(1)", std::nullopt},
        {Max, "1e", std::nullopt},
        {Max, ".", std::nullopt},
        {Max, "--1", std::nullopt},
        {DryWet, "0.5", 0.5f},
        {DryWet, "1", 1.0f},
        {DryWet, "0", 0.0f},
        {DryWet, "1.5", std::nullopt},
        {DryWet, "1e30", std::nullopt},
        {DryWet, "-1", std::nullopt},
        {DryWet, "nan", std::nullopt}, // every output sample would be NaN
        {DryWet, "NaN", std::nullopt},
        {DryWet, "inf", std::nullopt},
        {DryWet, "-Infinity", std::nullopt},
        {DryWet, "1e39", std::nullopt}, // overflows to infinity
        {Smoothing, "0.01", 0.01f},
        {Smoothing, "1.25e-2", 0.0125f},
        {Smoothing, "0.0000105", 0.0000105f}, // 0.504 samples rounds to 1
        {Smoothing, "0", std::nullopt}, // the gain would never move
        {Smoothing, "-0", std::nullopt},
        {Smoothing, "-0.1", std::nullopt},
        {Smoothing, "nan", std::nullopt},
        {Smoothing, "inf", std::nullopt},
        {Smoothing, "0.000001", std::nullopt}, // under half a sample at 48 kHz
        {Smoothing, "x", std::nullopt},
    };
    const char* names[] = {"HCX_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "HCX_SMOOTH_MIXER_VAD_THRESHOLD_MAX",
                           "HCX_SMOOTH_MIXER_MAX_DRY_WET", "HCX_SMOOTH_MIXER_SMOOTHING_TIME"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(names[c.field]) + "=\"" + c.value + "\"");
        FakeEnvironment env;
        env.values[names[c.field]] = c.value;
        const SmoothMixerSettings s = apply_smooth_mixer_environment(kModel, 48000, env.reader());
        const float got[] = {s.vad_threshold_low_clip, s.vad_threshold_max, s.max_dry_wet, s.smoothing_time.as_secs_f32()};
        const float model[] = {kModel.vad_threshold_low_clip, kModel.vad_threshold_max, kModel.max_dry_wet,
                               kModel.smoothing_time.as_secs_f32()};
        // An override may change its own field only, so the other three are compared with the
        // model each time.
        for (int f = 0; f < 4; ++f) {
            if (f != c.field) {
                EXPECT_EQ(got[f], model[f]) << "untouched field " << f;
                continue;
            }
            if (!c.expected) {
                EXPECT_EQ(got[f], model[f]);
            } else if (std::isnan(*c.expected)) {
                EXPECT_TRUE(std::isnan(got[f]));
            } else if (f == Smoothing) {
                // Compared as durations, since the value was rounded to whole nanoseconds on the
                // way in and need not give the same float back.
                EXPECT_EQ(s.smoothing_time, Duration::from_secs_f32(*c.expected));
            } else {
                EXPECT_EQ(got[f], *c.expected);
            }
        }
    }
}

TEST(SmoothMixerEnvironment, AnOverriddenMixerStillOpens)
{
    const std::map<std::string, std::string> hostile[] = {
        {{"HCX_SMOOTH_MIXER_SMOOTHING_TIME", "0"}, {"HCX_SMOOTH_MIXER_MAX_DRY_WET", "nan"},
         {"HCX_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "inf"}, {"HCX_SMOOTH_MIXER_VAD_THRESHOLD_MAX", "1e39"}},
        {{"HCX_SMOOTH_MIXER_MAX_DRY_WET", "1e30"}, {"HCX_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "1"}},
        {{"HCX_SMOOTH_MIXER_MAX_DRY_WET", "-1"}, {"HCX_SMOOTH_MIXER_VAD_THRESHOLD_MAX", "2"}},
    };
    for (const auto& values : hostile) {
        // The map is sorted by name, so its first value is the wet share, which differs in each of
        // the three sets and tells them apart.
        SCOPED_TRACE(values.begin()->second);
        FakeEnvironment env;
        for (const auto& [name, value] : values)
            env.values[name] = value;
        const SmoothMixerSettings s = apply_smooth_mixer_environment(kModel, 48000, env.reader());
        SmoothMixer mixer(s.smoothing_time, Duration{}, ms(30), 480, 48000, 1.0f, s.vad_threshold_low_clip,
                          s.vad_threshold_max, s.max_dry_wet);
        const std::vector<float> dry(480, 0.5f);
        std::vector<float> wet;
        // Three hops are 1440 samples, more than the 960 of the model's 20 ms ramp, so the gain is
        // close to 1 by the end. wet is refilled because process() overwrites it.
        for (int hop = 0; hop < 3; ++hop) {
            wet.assign(480, 0.25f);
            mixer.process(dry, wet, 0.95f);
        }
        // Open on a clear voice, a mix between the two signals.
        EXPECT_GT(wet.back(), 0.2f);
        // With the model's wet share of 0.7 the blend is 0.25 * 0.7 + 0.5 * 0.3 = 0.325, well
        // inside the bounds. A NaN would fail both comparisons.
        EXPECT_LE(wet.back(), 0.5f);
    }
}

} // namespace
} // namespace hcx
