#pragma once
// Sends collections as OTLP/HTTP requests with protobuf bodies
// ("application/x-protobuf", uncompressed) through libcurl.
//
// Threads: export_metrics runs on the reader thread only. Certificate
// verification stays on for https endpoints; only http and https are spoken.

#include "metrics/ExportConfig.h"
#include "metrics/MeterProvider.h"

#include <string>

struct curl_slist;

namespace hcx::telemetry {

class OtlpHttpExporter final : public MetricExporter {
public:
    explicit OtlpHttpExporter(ExportConfig config);
    ~OtlpHttpExporter() override;
    OtlpHttpExporter(const OtlpHttpExporter&) = delete;
    OtlpHttpExporter& operator=(const OtlpHttpExporter&) = delete;

    // A 2xx answer counts as success; anything else, including a transport
    // error or the timeout, is a failure the caller drops.
    bool export_metrics(const ResourceMetricsData& data) override;

    // The serialized ExportMetricsServiceRequest for one collection.
    static std::string encode(const ResourceMetricsData& data);

private:
    ExportConfig config_;
    void* curl_ = nullptr;  // CURL*, reused so connections are kept alive
    curl_slist* header_list_ = nullptr;
};

}  // namespace hcx::telemetry
