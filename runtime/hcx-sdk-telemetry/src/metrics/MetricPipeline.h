#pragma once
// The metric pipeline of one telemetry service: the meter provider (present
// only when export is on and buildable) and the count of sessions that have
// instruments registered on it. Built once, on the telemetry thread, the
// first time a session reaches its registration step; never rebuilt.

#include "metrics/MeterProvider.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace hcx::telemetry {

struct MetricPipeline {
    std::unique_ptr<MeterProvider> provider;
    std::chrono::milliseconds export_timeout{0};  // bounds the final flush
    std::atomic<std::size_t> registered_sessions{0};
};

// Reads "HCX_SDK_OTEL_ENABLE" and the OTLP variables and builds the provider:
// resource "service.name" = "hcx-sdk" only, one periodic reader, one OTLP/HTTP
// exporter, cumulative temporality.
std::unique_ptr<MetricPipeline> build_meter_provider();

class MetricPipelineCell {
public:
    MetricPipeline& get() {
        std::call_once(once_, [this] { pipeline_ = build_meter_provider(); });
        return *pipeline_;
    }

private:
    std::once_flag once_;
    std::unique_ptr<MetricPipeline> pipeline_;
};

}  // namespace hcx::telemetry
