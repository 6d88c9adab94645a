#pragma once
// Points the metric export of the process at a loopback collector.

#include "support/LoopbackCollector.h"
#include "support/ScopedEnv.h"

#include <string>

namespace hcx::testing {

// Turns export on towards `collector` ("/v1/metrics" under its root), with no
// periodic export during a test unless `interval_ms` says otherwise.
inline void export_to(ScopedEnv& env, const LoopbackCollector& collector, const std::string& interval_ms = "600000",
                      const std::string& timeout_ms = "5000") {
    env.set("HCX_SDK_OTEL_ENABLE", "1")
        .set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", std::nullopt)
        .set("OTEL_EXPORTER_OTLP_ENDPOINT", collector.root())
        .set("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", std::nullopt)
        .set("OTEL_EXPORTER_OTLP_COMPRESSION", std::nullopt)
        .set("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", std::nullopt)
        .set("OTEL_EXPORTER_OTLP_TIMEOUT", timeout_ms)
        .set("OTEL_EXPORTER_OTLP_METRICS_HEADERS", std::nullopt)
        .set("OTEL_EXPORTER_OTLP_HEADERS", std::nullopt)
        .set("OTEL_METRIC_EXPORT_INTERVAL", interval_ms);
}

}  // namespace hcx::testing
