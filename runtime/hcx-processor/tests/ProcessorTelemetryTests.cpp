// A processor's usage statistics end to end: blocks through the C interface
// with metric export switched on towards a loopback collector, and the body of
// the export that the destruction of the last processor sends, decoded with
// protobuf. Export settings are read once per process, so this file runs in
// an executable of its own.

#include "AllocationGuard.h"
#include "ProcessorTestSupport.h"

#include "hcx/otlp/metrics_service.pb.h"
#include "support/TelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>

namespace hcx {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackCollector;
using testing::ScopedEnv;

const otlp::NumberDataPoint* only_point(const otlp::ScopeMetrics& scope, const std::string& name)
{
    for (const otlp::Metric& metric : scope.metrics()) {
        if (metric.name() != name)
            continue;
        const auto& points = metric.has_sum() ? metric.sum().data_points() : metric.gauge().data_points();
        EXPECT_EQ(points.size(), 1) << name;
        return points.empty() ? nullptr : &points[0];
    }
    ADD_FAILURE() << "no instrument " << name;
    return nullptr;
}

std::string attribute(const otlp::NumberDataPoint& point, const std::string& key)
{
    for (const auto& kv : point.attributes())
        if (kv.key() == key)
            return kv.value().string_value();
    return {};
}

TEST(ProcessorTelemetry, BlocksThroughTheCInterfaceAreExportedWithTheProcessorsCounts)
{
    LoopbackCollector collector;
    ScopedEnv env;
    testing::export_to(env, collector);
    env.set("HCX_TELEMETRY_INTERVAL", "0");

    constexpr std::uint32_t kRate = 48000;
    constexpr std::size_t kFrames = 480;
    constexpr std::size_t kBlocks = 100;  // one second
    testing::Model model;
    auto processor = testing::make_processor(model);
    ASSERT_EQ(hcx_processor_initialize(processor.get(), kRate, 2, kFrames, false), 0u);
    auto context = testing::make_context(processor.get());
    ASSERT_EQ(hcx_processor_context_set_parameter(context.get(), HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.75f),
              0u);
    auto vad = testing::make_vad_context(processor.get());
    const std::size_t delay = testing::output_delay(processor.get());

    // The session registers its instruments on the telemetry thread; until
    // then the block path counts only the processed time.
    const auto service = TelemetryService::global();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(testing::wait_registered(*service, 15));

    // A tone with ten full-scale mono samples early on: seven where both
    // channels clip, three where only the mean of the two does.
    std::vector<std::vector<float>> in = testing::tones(2, kFrames * kBlocks, kRate, false);
    for (std::size_t f = 100; f < 107; ++f)
        in[0][f] = in[1][f] = 1.5f;
    for (std::size_t f = 200; f < 203; ++f) {
        in[0][f] = -2.5f;
        in[1][f] = -0.5f;
    }
    std::vector<float> block(2 * kFrames);
    {
        testing::AllocationGuard guard;
        for (std::size_t b = 0; b < kBlocks; ++b) {
            for (std::size_t f = 0; f < kFrames; ++f)
                for (std::size_t c = 0; c < 2; ++c)
                    block[f * 2 + c] = in[c][b * kFrames + f];
            ASSERT_EQ(hcx_processor_process_interleaved(processor.get(), block.data(), 2, kFrames), 0u);
        }
        EXPECT_EQ(guard.allocations(), 0u) << "the block path allocates while statistics are collected";
    }

    // The last live processor's destruction exports once more and returns;
    // a hang fails here instead of stalling the run.
    vad.reset();
    context.reset();
    auto destroyed = testing::run_async([&] { processor.reset(); });
    ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready) << "destroying the last processor hangs";
    ASSERT_GE(collector.request_count(), 1u);

    otlp::ExportMetricsServiceRequest body;
    ASSERT_TRUE(body.ParseFromString(collector.requests().back().body));
    ASSERT_EQ(body.resource_metrics_size(), 1);
    ASSERT_EQ(body.resource_metrics(0).scope_metrics_size(), 1);
    const otlp::ScopeMetrics& scope = body.resource_metrics(0).scope_metrics(0);
    EXPECT_EQ(scope.scope().name(), "hcx_usage");

    const otlp::NumberDataPoint* processed = only_point(scope, "usage.processed");
    ASSERT_NE(processed, nullptr);
    EXPECT_EQ(attribute(*processed, "model.id"), hcx_model_get_id(model.handle.get()));
    EXPECT_EQ(attribute(*processed, "sdk.version"), "0.17.0-c");

    const struct {
        const char* name;
        std::int64_t value;
    } exact[] = {
        {"usage.processed", 1000},
        {"audio.sample_rate", kRate},
        {"audio.channels", 2},
        {"audio.frame_size", kFrames},
        {"processor.output_delay", static_cast<std::int64_t>(delay)},
        {"processor.bypass", 0},
        {"processor.vad_created", 1},
        {"experimental.audio.input_clipping_samples", 10},
        // The identity network gives the full-scale samples back.
        {"experimental.audio.output_clipping_samples", 10},
    };
    for (const auto& [name, value] : exact) {
        SCOPED_TRACE(name);
        const otlp::NumberDataPoint* point = only_point(scope, name);
        ASSERT_NE(point, nullptr);
        EXPECT_EQ(point->as_int(), value);
    }
    const otlp::NumberDataPoint* level = only_point(scope, "processor.enhancement_level");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->as_double(), 0.75);

    // Timing: every call was timed; the figures are whatever the machine took.
    const otlp::NumberDataPoint* peak = only_point(scope, "experimental.processor.process_duration_max");
    const otlp::NumberDataPoint* average = only_point(scope, "experimental.processor.process_duration_avg");
    const otlp::NumberDataPoint* overruns = only_point(scope, "experimental.processor.realtime_violations");
    ASSERT_TRUE(peak && average && overruns);
    EXPECT_GT(peak->as_int(), 0);
    EXPECT_GT(average->as_double(), 0.0);
    EXPECT_LE(average->as_double(), static_cast<double>(peak->as_int()));
    EXPECT_LE(overruns->as_int(), static_cast<std::int64_t>(kBlocks));
    const otlp::NumberDataPoint* speech = only_point(scope, "experimental.vad.speech_duration");
    ASSERT_NE(speech, nullptr);
    EXPECT_LE(speech->as_int(), 1000);
}

} // namespace
} // namespace hcx
