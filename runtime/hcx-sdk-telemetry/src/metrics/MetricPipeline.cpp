/*
 * Assembles the metric pipeline from the environment settings, leaving the provider null when
 * export is off or cannot be configured.
 */
#include "metrics/MetricPipeline.h"

#include "metrics/ExportConfig.h"
#include "metrics/OtlpHttpExporter.h"

namespace hcx::telemetry {

std::unique_ptr<MetricPipeline> build_meter_provider() {
    auto pipeline = std::make_unique<MetricPipeline>();
    auto config = read_export_config();
    if (!config) return pipeline;
    pipeline->export_timeout = config->timeout;
    // Copied out first because the config is moved into the exporter in the same call, and
    // argument evaluation order is not fixed.
    const auto interval = config->interval;
    pipeline->provider = std::make_unique<MeterProvider>(Attributes{{"service.name", "hcx-sdk"}},
                                                         std::make_unique<OtlpHttpExporter>(std::move(*config)),
                                                         interval);
    return pipeline;
}

}  // namespace hcx::telemetry
