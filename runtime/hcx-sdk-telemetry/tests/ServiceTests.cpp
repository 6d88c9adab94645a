// The telemetry service and the processor's session lifetime, driven by fake
// processors: the thread, the last-destroy wait and its bounds, and the
// removal of a session's callbacks.
#include "support/TelemetryTestSupport.h"

#include "hcx/otlp/metrics_service.pb.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

namespace hcx {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::export_to;
using testing::FakeProcessor;
using testing::LoopbackCollector;
using testing::run_async;
using testing::ScopedEnv;

std::string thread_name_of(TelemetryService& service) {
    std::promise<std::string> name;
    asio::post(service.runtime(), [&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
    });
    return name.get_future().get();
}

TEST(TelemetryService, GlobalStartsOneThreadAndKeepsIt) {
    const auto first = TelemetryService::global();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(TelemetryService::global(), first);
    EXPECT_EQ(thread_name_of(*first), "hcx-telemetry");
}

TEST(TelemetryService, ConcurrentFirstCallersShareOneService) {
    std::vector<std::future<std::shared_ptr<TelemetryService>>> callers;
    for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, [] { return TelemetryService::global(); }));
    const auto expected = TelemetryService::global();
    for (auto& caller : callers) EXPECT_EQ(caller.get(), expected);
}

TEST(TelemetryService, UnavailableServiceGivesNoHandleAndNeverBlocks) {
    ScopedEnv env;
    env.set("HCX_SDK_OTEL_SNR_SPEECH_THRESHOLD", "-20");
    for (int i = 0; i < 3; ++i) {
        FakeProcessor processor(nullptr, "model");
        EXPECT_FALSE(processor.telemetry.has_value());
        EXPECT_FLOAT_EQ(processor.snr_speech_threshold, 1e-2f);
    }
}

TEST(TelemetryService, SessionsShareTheServiceThreadAndAreCounted) {
    ScopedEnv env;
    env.set("HCX_TELEMETRY_INTERVAL", "0").set("HCX_SDK_OTEL_ENABLE", std::nullopt);
    const auto service = TelemetryService::start();
    ASSERT_NE(service, nullptr);
    {
        FakeProcessor a(service, "model");
        FakeProcessor b(service, "model");
        ASSERT_TRUE(a.telemetry && b.telemetry);
        EXPECT_EQ(service->live_sessions(), 2u);
        EXPECT_EQ(thread_name_of(*service), "hcx-telemetry");

        a.destroy();
        EXPECT_EQ(service->live_sessions(), 1u);
        b.destroy();
        // The last destroy returned only after both session tasks finished.
        EXPECT_EQ(service->pending_sessions(), 0u);
        EXPECT_EQ(service->live_sessions(), 0u);
    }
    // Export off: no meter provider, so nothing was ever registered.
    EXPECT_EQ(service->state()->pipeline.get().provider, nullptr);
}

TEST(TelemetryService, ExportOffLeavesCollectionDisabled) {
    ScopedEnv env;
    env.set("HCX_TELEMETRY_INTERVAL", "0").set("HCX_SDK_OTEL_ENABLE", "0");
    const auto service = TelemetryService::start();
    FakeProcessor processor(service, "model");
    testing::drain(*service);
    EXPECT_EQ(service->state()->pipeline.get().provider, nullptr);
    EXPECT_FALSE(processor.collecting());
}

// A processor destroyed during its session's start delay: the destroy does
// not wait the delay out (up to 60 s), and the session still hands its final
// figures to the export before it finishes.
TEST(TelemetryService, DestroyDuringStartDelayReturnsPromptlyAndStillExports) {
    LoopbackCollector collector;
    ScopedEnv env;
    export_to(env, collector);
    env.set("HCX_TELEMETRY_INTERVAL", "60");
    const auto service = TelemetryService::start();

    auto processor = std::make_unique<FakeProcessor>(service, "short-lived");
    processor->telemetry->stats().processed_ms.store(42, std::memory_order_release);
    auto destroy = run_async([&] { processor->destroy(); });
    ASSERT_EQ(destroy.wait_for(20s), std::future_status::ready) << "destroy waited out the start delay";
    EXPECT_EQ(service->pending_sessions(), 0u);
    ASSERT_EQ(collector.request_count(), 1u) << "the final export ran before destroy returned";
    otlp::ExportMetricsServiceRequest body;
    ASSERT_TRUE(body.ParseFromString(collector.requests()[0].body));
    const auto& processed = body.resource_metrics(0).scope_metrics(0).metrics(0);
    ASSERT_EQ(processed.name(), "usage.processed");
    ASSERT_EQ(processed.sum().data_points_size(), 1);
    EXPECT_EQ(processed.sum().data_points(0).as_int(), 42);
}

// The last destroy waits for the sessions that had ended when it began, not
// for a processor another thread creates meanwhile: that processor's owner
// may well be waiting for this destroy to return.
TEST(TelemetryService, LastDestroyDoesNotWaitForProcessorsCreatedMeanwhile) {
    LoopbackCollector collector(LoopbackCollector::Options{.response_delay = 500ms});
    ScopedEnv env;
    export_to(env, collector);
    env.set("HCX_TELEMETRY_INTERVAL", "0");
    const auto service = TelemetryService::start();

    FakeProcessor first(service, "first");
    ASSERT_TRUE(eventually([&] { return first.collecting(); }));
    auto destroy_first = run_async([&] { first.destroy(); });
    // The final export is in flight, so the first destroy is waiting now.
    ASSERT_TRUE(collector.wait_for(1, 20s));
    FakeProcessor second(service, "second");

    const bool returned = destroy_first.wait_for(20s) == std::future_status::ready;
    second.destroy();  // unblocks a destroy that wrongly waits for it
    EXPECT_TRUE(returned) << "the last destroy waited for a processor created after it began";
    EXPECT_EQ(service->pending_sessions(), 0u);
}

TEST(TelemetryService, FinalExportIsBoundedByTheExporterTimeout) {
    // The collector would hold the answer for a minute; the exporter gives up
    // after 300 ms.
    LoopbackCollector collector(LoopbackCollector::Options{.response_delay = 60s});
    ScopedEnv env;
    export_to(env, collector, "600000", "300");
    env.set("HCX_TELEMETRY_INTERVAL", "0");
    const auto service = TelemetryService::start();

    auto processor = std::make_unique<FakeProcessor>(service, "model");
    ASSERT_TRUE(eventually([&] { return processor->collecting(); }));
    auto destroy = run_async([&] { processor->destroy(); });
    EXPECT_EQ(destroy.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(collector.request_count(), 1u);
}

TEST(TelemetryService, SessionCallbacksAreRemovedWhenTheSessionEnds) {
    LoopbackCollector collector;
    ScopedEnv env;
    export_to(env, collector);
    env.set("HCX_TELEMETRY_INTERVAL", "0");
    const auto service = TelemetryService::start();

    FakeProcessor a(service, "model");
    FakeProcessor b(service, "model");
    ASSERT_TRUE(testing::wait_registered(*service, 30));
    const auto& provider = service->state()->pipeline.get().provider;
    EXPECT_TRUE(a.collecting() && b.collecting());

    a.destroy();  // not the last: returns at once, its session ends on its own
    EXPECT_TRUE(eventually([&] { return provider->callback_count() == 15u; }));
    b.destroy();
    EXPECT_EQ(provider->callback_count(), 0u);

    // A later processor registers on the same provider again.
    FakeProcessor c(service, "model");
    EXPECT_TRUE(testing::wait_registered(*service, 15));
}

}  // namespace
}  // namespace hcx
