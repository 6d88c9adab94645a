// Many threads creating and destroying processors while the export runs.
// Built a second time with ThreadSanitizer (see CMakeLists.txt).
#include "support/TelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

namespace hcx {
namespace {

using namespace std::chrono_literals;
using testing::export_to;
using testing::FakeProcessor;
using testing::LoopbackCollector;
using testing::ScopedEnv;

// Stands in for the block path of one process call.
void process_block(TelemetryStats& stats, std::uint64_t ns) {
    // A separate load and store instead of an atomic add is enough because one thread drives each
    // processor, so this counter has a single writer. Each block adds 10.
    stats.processed_ms.store(stats.processed_ms.load(std::memory_order_relaxed) + 10, std::memory_order_release);
    store_f32(stats.enhancement_level, 1.0f);
    stats.bypass.store(false, std::memory_order_relaxed);
    // The figures below are gathered only once the session has enabled collection, so blocks
    // during the start delay leave them at zero.
    if (!stats.collection_enabled.load(std::memory_order_acquire)) return;
    stats.process_duration_sum_ns.fetch_add(ns, std::memory_order_relaxed);
    stats.process_calls.fetch_add(1, std::memory_order_relaxed);
    atomic_fetch_max(stats.process_duration_max_ns, ns);
    stats.input_clipping_samples.fetch_add(1, std::memory_order_relaxed);
    // Whole blocks keep the ratio at 1.0 / 0.1 = 10, which is 10 dB, however many there are.
    atomic_add_f64(stats.snr_signal_energy, 1.0);
    atomic_add_f64(stats.snr_noise_energy, 0.1);
}

TEST(TelemetryStress, ManyThreadsCreateAndDestroyProcessorsWhileExportRuns) {
    // An export every 5 ms could pass the default cap of 256 requests in little more than a
    // second, after which the collector drops connections unanswered.
    LoopbackCollector collector(LoopbackCollector::Options{.max_requests = 100000});
    ScopedEnv env;
    export_to(env, collector, "5", "2000");
    // A one-second start delay: most sessions are ended during it.
    env.set("HCX_TELEMETRY_INTERVAL", "1");
    const auto service = TelemetryService::start();
    // Fatal because without a service the processors get no handle, and the blocks below
    // dereference it.
    ASSERT_NE(service, nullptr);

    // 8 threads * 30 rounds * 1 to 3 processors gives 240 to 720 sessions.
    constexpr int kThreads = 8;
    constexpr int kRounds = 30;
    std::atomic<int> slow_destroys{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread index repeats each thread's choices in every run; only the
            // interleaving differs.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::unique_ptr<FakeProcessor>> processors;
                const int count = 1 + static_cast<int>(random() % 3);
                for (int i = 0; i < count; ++i)
                    processors.push_back(
                        std::make_unique<FakeProcessor>(service, "model-" + std::to_string(t), random() % 8));
                for (int block = 0; block < 50; ++block)
                    for (auto& processor : processors) process_block(processor->telemetry->stats(), 1000 + block);
                if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
                // Destroys explicitly to time the call; the destructor's own destroy() then finds
                // no handle left.
                for (auto& processor : processors) {
                    const auto start = std::chrono::steady_clock::now();
                    processor->destroy();
                    // A hang detector, far above any export (2 s timeout).
                    if (std::chrono::steady_clock::now() - start > 15s) slow_destroys.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(slow_destroys.load(), 0);
    EXPECT_EQ(service->live_sessions(), 0u);
    // Polled, as a destroy that is not the last returns before its session has finished.
    EXPECT_TRUE(testing::eventually([&] { return service->pending_sessions() == 0; }));
    EXPECT_EQ(service->state()->pipeline.get().provider->callback_count(), 0u);
    EXPECT_GT(collector.request_count(), 0u);
}

}  // namespace
}  // namespace hcx
