// The usage instruments' callbacks, driven by direct collections on a meter
// provider without a reader: what each collection reports, resets and skips.
#include "hcx/telemetry/TelemetryStats.h"
#include "metrics/MeterProvider.h"
#include "session/Session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hcx::telemetry {
namespace {

// With no reader attached, a callback runs only when a test collects, so each test can change the
// stats and then see what the next collection makes of them. The provider is initialised before
// the constructor body runs, so the body can already ask it for a meter.
class InstrumentTest : public ::testing::Test {
protected:
    InstrumentTest() {
        stats = std::make_shared<TelemetryStats>();
        attributes = std::make_shared<const Attributes>(session_attributes("s-1", "0.17.0", 3, "model-a"));
        Meter meter = provider.meter("hcx_usage");
        ids = register_instruments(meter, stats, attributes);
    }

    // Data points of `name` in one fresh collection.
    std::vector<DataPoint> collect(const std::string& name) {
        // An empty result means that the metric was absent from this collection. Since every
        // callback runs in it, the call also uses up the interval figures of instruments other
        // than `name`.
        std::vector<DataPoint> points;
        for (const auto& scope : provider.collect().scopes)
            for (const auto& metric : scope.metrics)
                if (metric.descriptor.name == name) points = metric.points;
        return points;
    }

    std::optional<double> collect_f64(const std::string& name) {
        // Nothing reported becomes nullopt, which keeps it apart from a reported zero. std::get
        // also checks the type: it throws if the instrument produced an integer point.
        const auto points = collect(name);
        if (points.empty()) return std::nullopt;
        EXPECT_EQ(points.size(), 1u);
        return std::get<double>(points[0].value);
    }

    std::optional<std::uint64_t> collect_u64(const std::string& name) {
        const auto points = collect(name);
        if (points.empty()) return std::nullopt;
        EXPECT_EQ(points.size(), 1u);
        return std::get<std::uint64_t>(points[0].value);
    }

    void record_call(std::uint64_t ns) {
        stats->process_duration_sum_ns.fetch_add(ns);
        stats->process_calls.fetch_add(1);
        atomic_fetch_max(stats->process_duration_max_ns, ns);
    }

    MeterProvider provider{Attributes{{"service.name", "hcx-sdk"}}, nullptr, std::chrono::minutes(1)};
    std::shared_ptr<TelemetryStats> stats;
    std::shared_ptr<const Attributes> attributes;
    std::vector<CallbackId> ids;
};

TEST_F(InstrumentTest, AverageAndPeakCoverOnlyCallsSinceThePreviousCollection) {
    record_call(2000);
    record_call(4000);
    // One collection runs every callback once, so read both from one pass.
    const auto data = provider.collect();
    std::optional<double> average;
    std::optional<std::uint64_t> peak;
    for (const auto& metric : data.scopes.at(0).metrics) {
        if (metric.descriptor.name == "experimental.processor.process_duration_avg")
            average = std::get<double>(metric.points.at(0).value);
        if (metric.descriptor.name == "experimental.processor.process_duration_max")
            peak = std::get<std::uint64_t>(metric.points.at(0).value);
    }
    // (2000 + 4000) / 2 calls = 3000, while the peak is the larger call, 4000.
    EXPECT_EQ(average, 3000.0);
    EXPECT_EQ(peak, 4000u);

    // No call in between: neither is reported, the cumulative totals still are.
    EXPECT_EQ(collect_f64("experimental.processor.process_duration_avg"), std::nullopt);
    EXPECT_EQ(collect_u64("experimental.processor.process_duration_max"), std::nullopt);

    record_call(500);
    // With the earlier calls still in the sum, this would read (2000 + 4000 + 500) / 3, about
    // 2167, instead of 500 / 1.
    EXPECT_EQ(collect_f64("experimental.processor.process_duration_avg"), 500.0);
}

TEST_F(InstrumentTest, SignalToNoiseOverTheIntervalAndItsSkips) {
    struct Case {
        const char* what;
        double signal;
        double noise;
        std::optional<double> reported;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The ratio is given in decibels: 10 * log10(4 / 0.04) = 10 * log10(100) = 20, and 2 / 2 gives
    // log10(1) = 0. The other rows have no finite logarithm of a ratio, so no point is expected.
    const Case cases[] = {
        {"20 dB", 4.0, 0.04, 20.0},
        {"0 dB", 2.0, 2.0, 0.0},
        {"noise zero", 4.0, 0.0, std::nullopt},
        {"signal zero", 0.0, 0.5, std::nullopt},
        {"noise not a number", 1.0, nan, std::nullopt},
        {"noise negative", 1.0, -1.0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row adds to sums that the previous row's collection must have cleared. A NaN left
        // in the noise sum would stay there, as NaN plus any number is NaN.
        atomic_add_f64(stats->snr_signal_energy, c.signal);
        atomic_add_f64(stats->snr_noise_energy, c.noise);
        const auto reported = collect_f64("experimental.audio.snr");
        // Fatal on a mismatch, so that *c.reported below is only read when it holds a value.
        ASSERT_EQ(reported.has_value(), c.reported.has_value());
        if (reported) {
            EXPECT_NEAR(*reported, *c.reported, 1e-12);
        }
        // Every collection starts the sums over, reported or not.
        EXPECT_EQ(std::bit_cast<double>(stats->snr_signal_energy.load()), 0.0);
        EXPECT_EQ(std::bit_cast<double>(stats->snr_noise_energy.load()), 0.0);
    }
}

TEST_F(InstrumentTest, GaugesAndCountersReportTheStatsWithTheSessionAttributes) {
    stats->processed_ms.store(1234);
    stats->sample_rate.store(48000);
    // 0.75 is exact in a float, so the widened double below can be compared with EXPECT_EQ.
    store_f32(stats->enhancement_level, 0.75f);
    stats->bypass.store(true);
    stats->vad_created.store(false);
    stats->output_clipping_samples.fetch_add(9);

    EXPECT_EQ(collect_u64("usage.processed"), 1234u);
    EXPECT_EQ(collect_u64("usage.processed"), 1234u);  // cumulative: not reset
    EXPECT_EQ(collect_u64("audio.sample_rate"), 48000u);
    EXPECT_EQ(collect_f64("processor.enhancement_level"), 0.75);
    EXPECT_EQ(collect_u64("processor.bypass"), 1u);
    // A false flag is reported as 0, not left out.
    EXPECT_EQ(collect_u64("processor.vad_created"), 0u);
    EXPECT_EQ(collect_u64("experimental.audio.output_clipping_samples"), 9u);

    const auto points = collect("usage.processed");
    ASSERT_EQ(points.size(), 1u);
    // Compares the pointers first: the point refers to the session's one attribute set, not to an
    // equal copy.
    EXPECT_EQ(points[0].attributes, attributes);
    EXPECT_EQ(*points[0].attributes, (Attributes{{"session.id", "s-1"},
                                                  {"sdk.version", "0.17.0-py"},
                                                  {"model.id", "model-a"}}));
    EXPECT_NE(points[0].start_time_unix_nano, 0u);
    EXPECT_GE(points[0].time_unix_nano, points[0].start_time_unix_nano);
}

TEST_F(InstrumentTest, CallbacksDoNotKeepStatsAliveAndReportNothingOnceTheyAreGone) {
    // The weak pointer expires only if no registered callback holds an owning reference to the
    // stats.
    std::weak_ptr<TelemetryStats> weak = stats;
    stats.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(provider.collect().empty());
    // Losing the stats does not unregister anything: the callbacks stay on the provider and just
    // report no points.
    EXPECT_EQ(provider.callback_count(), 15u);
}

TEST(SessionAttributes, WrapperDisplayNames) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "0.17.0-c"},    {1, "0.17.0-cpp"},     {2, "0.17.0-rs"},      {3, "0.17.0-py"},
        {4, "0.17.0-node"}, {5, "0.17.0-wasm"},    {6, "0.17.0-pipecat"}, {7, "0.17.0-livekit"},
    };
    for (const auto& [wrapper, version] : cases) {
        SCOPED_TRACE(wrapper);
        EXPECT_EQ(session_attributes("id", "0.17.0", wrapper, "m")[1].second, version);
    }
}

TEST(SessionAttributes, IdsAreDistinct) {
    const std::string first = make_session_id();
    const std::string second = make_session_id();
    EXPECT_NE(first, second);
    EXPECT_FALSE(first.empty());
}

}  // namespace
}  // namespace hcx::telemetry
