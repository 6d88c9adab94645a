/*
 * Times both ends of the telemetry path: the atomic writes a process call makes into its
 * TelemetryStats, and the collection that turns the stats of several sessions into a request body.
 * In the second, each session's stats are registered with one meter, the provider collects them
 * and the exporter's encode builds the body, which is measured but not sent. Both run on one
 * thread, so the atomics are timed without contention.
 */
#include "hcx/telemetry/TelemetryStats.h"
#include "metrics/MeterProvider.h"
#include "metrics/OtlpHttpExporter.h"
#include "session/Session.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace hcx;
using namespace hcx::telemetry;

// The writes one successful process call with collection on makes: the
// per-call fields, one hop's clipping counts and signal-to-noise sums, and the
// duration statistics.
void BM_ProcessCallStatistics(benchmark::State& state) {
    TelemetryStats stats;
    // Must be set before the loop: otherwise the branch on this flag is skipped and most of the
    // writes go unmeasured.
    stats.collection_enabled.store(true);
    std::uint64_t ns = 1000;
    for (auto _ : state) {
        stats.vad_created.store(false, std::memory_order_relaxed);
        store_f32(stats.enhancement_level, 1.0f);
        stats.bypass.store(false, std::memory_order_relaxed);
        stats.processed_ms.store(ns, std::memory_order_release);
        if (stats.collection_enabled.load(std::memory_order_acquire)) {
            // Adding zero still performs the atomic read-modify-write, so a hop without clipping
            // is charged its full cost.
            stats.input_clipping_samples.fetch_add(0, std::memory_order_relaxed);
            atomic_add_f64(stats.snr_signal_energy, 0.5);
            atomic_add_f64(stats.snr_noise_energy, 0.01);
            stats.output_clipping_samples.fetch_add(0, std::memory_order_relaxed);
            stats.process_duration_sum_ns.fetch_add(ns, std::memory_order_relaxed);
            stats.process_calls.fetch_add(1, std::memory_order_relaxed);
            atomic_fetch_max(stats.process_duration_max_ns, ns);
        }
        // A rising duration (1000, 1001, 1002) makes every call a new maximum; a constant one
        // would time only the case where the maximum stays.
        ++ns;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ProcessCallStatistics);

// One collection of every instrument of `sessions` live sessions and the
// serialized request body.
void BM_CollectAndEncode(benchmark::State& state) {
    MeterProvider provider(Attributes{{"service.name", "hcx-sdk"}}, nullptr, std::chrono::minutes(1));
    Meter meter = provider.meter("hcx_usage");
    std::vector<std::shared_ptr<TelemetryStats>> stats;
    for (int i = 0; i < state.range(0); ++i) {
        stats.push_back(std::make_shared<TelemetryStats>());
        // A fresh session id and model name give each session its own attribute set.
        auto attributes = std::make_shared<const Attributes>(
            session_attributes(make_session_id(), "0.17.0", 0, "model-" + std::to_string(i)));
        register_instruments(meter, stats.back(), attributes);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The updates are inside the timed region and give each collection new values to report.
        // The maximum is stored again each round, so it is 2000 at every collection whether or not
        // the previous one cleared it.
        for (auto& s : stats) {
            s->process_calls.fetch_add(1);
            s->process_duration_max_ns.store(2000);
            atomic_add_f64(s->snr_signal_energy, 1.0);
            atomic_add_f64(s->snr_noise_energy, 0.1);
        }
        const std::string body = OtlpHttpExporter::encode(provider.collect());
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    // Size of the last iteration's body, showing how the request grows from 1 to 16 sessions.
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CollectAndEncode)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
