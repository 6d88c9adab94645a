#include "hcx/dsp/Vad.h"

#include "AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace hcx {
namespace {

TEST(VadGate, DerivesItsRateValuesAndClearsStateOnANewRate)
{
    VadGate gate;
    EXPECT_EQ(gate.sample_rate, 48000.0f);
    EXPECT_EQ(gate.decay, 0.0078125f);
    gate.gain_position = 0.5f;
    gate.envelope = 0.2f;
    gate.hold_timer_ms = 3.0f;
    gate.open = true;
    gate.set_sample_rate(16000);
    EXPECT_EQ(gate.decay, 0.023437498f);
    EXPECT_EQ(gate.gain_position, 0.0f);
    EXPECT_EQ(gate.envelope, 0.0f);
    EXPECT_EQ(gate.hold_timer_ms, 0.0f);
    EXPECT_FALSE(gate.open);
}

struct Segment {
    float level;
    std::size_t samples;
};

struct GateTrace {
    std::vector<float> position;
    std::optional<std::size_t> first_full; // first sample at gain 1
    std::optional<std::size_t> last_open; // last sample the gate was open
    std::optional<std::size_t> release_start; // first sample below the held position
    std::optional<std::size_t> closed_to_zero; // first sample back at 0 after that
};

GateTrace run_gate(std::uint32_t rate, const std::vector<Segment>& segments)
{
    VadGate gate(rate);
    GateTrace t;
    for (const Segment& s : segments)
        for (std::size_t i = 0; i < s.samples; ++i) {
            float x = s.level;
            gate.process(std::span(&x, 1));
            const std::size_t at = t.position.size();
            t.position.push_back(gate.gain_position);
            if (!t.first_full && gate.gain_position == 1.0f)
                t.first_full = at;
            if (gate.open)
                t.last_open = at;
            if (at > 0 && !t.release_start && gate.gain_position < t.position[at - 1])
                t.release_start = at;
            if (t.release_start && !t.closed_to_zero && gate.gain_position == 0.0f)
                t.closed_to_zero = at;
        }
    return t;
}

TEST(VadGate, AttackHoldAndReleaseFollowTheLevels)
{
    // Sample counts at 48 kHz: attack 6 ms = 288, hold 100 ms = 4800,
    // release 400 ms = 19,200. A loud 0.5 leaves an envelope falling by
    // 0.0078125 per sample, below 0.01 63 samples after it stops. Float sums
    // and the strict hold comparison allow one sample either way; the release
    // sums 19,200 float steps and may drift by a few samples more.
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::vector<Segment> segments;
        std::optional<std::size_t> first_full, last_open, release_start, closed_to_zero;
        std::size_t tolerance;
    } const cases[] = {
        {"loud, then silence", 48000, {{0.5f, 1000}, {0.0f, 30000}}, 287, 1000 + 62, 1000 + 62 + 4800,
         1000 + 62 + 4800 + 19200, 6},
        {"just above the open level keeps attacking", 48000, {{0.02f, 400}}, 287, 399, std::nullopt,
         std::nullopt, 1},
        {"between the close and open levels never opens", 48000, {{0.015f, 2000}}, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt, 0},
        // At 16 kHz the decay (0.0234 per sample) takes a 0.02 peak below the
        // close level at once: the gate opens and closes on the same sample.
        {"opened below the close level closes at once", 16000, {{0.02f, 2000}}, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt, 0},
        // One spike: attack runs while the envelope stays at or above 0.01
        // (62 samples, position 62/288), the position holds 100 ms, then falls
        // at the release rate (62/288 of 19,200 samples).
        {"single spike", 48000, {{0.5f, 1}, {0.0f, 12000}}, std::nullopt, 61, 62 + 4800,
         62 + 4800 + 4133, 6},
    };
    auto near = [](std::optional<std::size_t> got, std::optional<std::size_t> want, std::size_t tolerance) {
        if (!want)
            return !got.has_value();
        return got && *got + tolerance >= *want && *got <= *want + tolerance;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GateTrace t = run_gate(c.rate, c.segments);
        EXPECT_TRUE(near(t.first_full, c.first_full, c.tolerance)) << t.first_full.value_or(0);
        EXPECT_TRUE(near(t.last_open, c.last_open, c.tolerance)) << t.last_open.value_or(0);
        EXPECT_TRUE(near(t.release_start, c.release_start, c.tolerance)) << t.release_start.value_or(0);
        EXPECT_TRUE(near(t.closed_to_zero, c.closed_to_zero, c.tolerance)) << t.closed_to_zero.value_or(0);
    }
}

TEST(VadGate, ShapesSamplesWithARaisedCosineAndIgnoresNaNInTheEnvelope)
{
    VadGate gate;
    gate.open = true;
    gate.envelope = 0.5f;
    gate.gain_position = 0.5f - gate.attack_step;
    float x = 0.4f;
    gate.process(std::span(&x, 1));
    EXPECT_EQ(gate.gain_position, 0.5f);
    EXPECT_EQ(x, 0.4f * 0.5f * (1.0f - std::cos(3.14159274f * 0.5f)));

    float nan = std::nanf("");
    gate.process(std::span(&nan, 1));
    EXPECT_EQ(gate.envelope, 0.5f - 2 * gate.decay);
    EXPECT_TRUE(std::isnan(nan));
}

// A Vad at 48 kHz with 480-sample hops.
Vad make_vad(VadParameters parameters)
{
    Vad vad;
    vad.sample_rate = 48000;
    vad.hop = 480;
    vad.refresh(parameters);
    return vad;
}

TEST(Vad, DecisionRuleOverHopSequences)
{
    struct Case {
        const char* name;
        VadParameters parameters;
        std::vector<bool> loud;
        std::vector<bool> decision;
    } const cases[] = {
        // Minimum speech 30 ms = 3 hops; hold 30 ms: window 6, half 3.
        {"three loud hops start speech", {0.03f, 0.03f, 6.0f}, {1, 1, 1, 1}, {0, 0, 1, 1}},
        {"one quiet hop keeps speech, the next loud restarts the count",
         {0.03f, 0.03f, 6.0f},
         {1, 1, 1, 0, 1, 1, 1},
         {0, 0, 1, 1, 0, 0, 1}},
        {"quiet hops keep speech while half the window is loud",
         {0.03f, 0.0f, 6.0f},
         {1, 1, 1, 0, 0, 0, 0},
         {1, 1, 1, 1, 1, 1, 0}},
        // Hold 0: window 0, half 1, only the newest flag counts.
        {"hold zero ends speech at once", {0.0f, 0.0f, 6.0f}, {1, 0, 1, 0}, {1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vad vad = make_vad(c.parameters);
        std::vector<bool> got;
        for (bool loud : c.loud) {
            vad.decide(loud);
            got.push_back(vad.decision);
        }
        EXPECT_EQ(got, c.decision);
    }
}

TEST(Vad, RefreshConvertsDurationsAtTheRecordsRateAndHop)
{
    struct Case {
        VadParameters parameters;
        std::uint64_t window_len, half_window, min_speech_hops;
    } const cases[] = {
        {{0.03f, 0.0f, 6.0f}, 6, 3, 0},
        {{0.0f, 0.0f, 6.0f}, 0, 1, 0},
        {{0.015f, 0.05f, 6.0f}, 4, 2, 5}, // 1.5 hops rounds away from zero to 2
        {{1.0f, 1.0f, 6.0f}, 200, 100, 100}, // 2 x 100 hops, capped at 200
        {{3.0f, 0.0f, 6.0f}, 200, 100, 0},
    };
    for (const Case& c : cases) {
        const Vad vad = make_vad(c.parameters);
        EXPECT_EQ(vad.window_len, c.window_len) << c.parameters.speech_hold_duration;
        EXPECT_EQ(vad.half_window, c.half_window) << c.parameters.speech_hold_duration;
        EXPECT_EQ(vad.min_speech_hops, c.min_speech_hops) << c.parameters.minimum_speech_duration;
    }
}

TEST(Vad, OnlyAChangedWindowOrSensitivityClearsTheHistory)
{
    Vad vad = make_vad({0.03f, 0.0f, 6.0f});
    auto with_history = [&] {
        vad.clear_history();
        vad.decide(true);
        vad.decide(true);
        return vad.consecutive;
    };

    // The creation-time threshold comes from an integer power and may sit an
    // ulp away from powf's: the same sensitivity keeps the history.
    ASSERT_EQ(with_history(), 2u);
    vad.threshold = std::nextafter(std::pow(10.0f, -6.0f), 1.0f);
    vad.refresh({0.03f, 0.0f, 6.0f});
    EXPECT_EQ(vad.consecutive, 2u);

    vad.refresh({0.03f, 0.05f, 6.0f});
    EXPECT_EQ(vad.min_speech_hops, 5u);
    EXPECT_EQ(vad.consecutive, 2u);

    vad.refresh({0.03f, 0.05f, 5.0f});
    EXPECT_EQ(vad.threshold, std::pow(10.0f, -5.0f));
    EXPECT_EQ(vad.consecutive, 0u);
    EXPECT_EQ(vad.window[vad.position], false);

    ASSERT_EQ(with_history(), 2u);
    vad.refresh({0.05f, 0.05f, 5.0f});
    EXPECT_EQ(vad.window_len, 10u);
    EXPECT_EQ(vad.half_window, 5u);
    EXPECT_EQ(vad.consecutive, 0u);
    EXPECT_EQ(std::count(vad.window.begin(), vad.window.end(), true), 0);
}

TEST(Vad, HopUpdateDecidesOnTheGatedEnergyStrictlyAndPublishes)
{
    std::vector<float> wet(480), aux(480);
    for (std::size_t i = 0; i < wet.size(); ++i)
        wet[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    // The energy the gate leaves, measured on a copy of the same gate.
    VadGate probe;
    std::vector<float> gated = wet;
    probe.process(gated);
    float energy = 0.0f;
    for (float v : gated)
        energy = energy + v * v;
    ASSERT_GT(energy, 0.0f);

    for (const auto& [threshold, speech] : {std::pair{energy, false}, std::pair{std::nextafter(energy, 0.0f), true}}) {
        Vad vad = make_vad({0.03f, 0.0f, 6.0f});
        vad.threshold = threshold;
        VadGate gate;
        std::atomic<bool> published{!speech};
        {
            testing::AllocationGuard guard;
            vad.hop_update(wet, aux, gate, published);
            EXPECT_EQ(guard.allocations(), 0u);
        }
        EXPECT_EQ(vad.decision, speech);
        EXPECT_EQ(published.load(), speech);
        EXPECT_EQ(aux, gated);
    }
}

TEST(Vad, SecondsToHopsGoesThroughWholeNanoseconds)
{
    EXPECT_EQ(seconds_to_hops(0.03f, 48000, 480), 3u);
    EXPECT_EQ(seconds_to_hops(0.0f, 48000, 480), 0u);
    EXPECT_EQ(seconds_to_hops(0.025f, 48000, 480), 3u); // 2.5 rounds away from zero
    EXPECT_EQ(seconds_to_hops(1e30f, 48000, 480), UINT64_MAX);
}

} // namespace
} // namespace hcx
