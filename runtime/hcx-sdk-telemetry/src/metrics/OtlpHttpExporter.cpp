/*
 * Turns one collection of metrics into a protobuf request and posts it over HTTP. export_metrics
 * calls encode for the body, then sets up a curl handle that is created on first use and kept for
 * later calls, and judges the outcome by the HTTP status. The header list is built once in the
 * constructor and lent to each request until the destructor frees it. The handle is used without a
 * lock, so calls on one exporter must not overlap.
 */
#include "metrics/OtlpHttpExporter.h"

#include "hcx/common/Version.h"
#include "hcx/otlp/metrics_service.pb.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace hcx::telemetry {
namespace {

void fill_attributes(const Attributes& attributes,
                     google::protobuf::RepeatedPtrField<otlp::KeyValue>* out) {
    for (const auto& [key, value] : attributes) {
        otlp::KeyValue* kv = out->Add();
        kv->set_key(key);
        kv->mutable_value()->set_string_value(value);
    }
}

// A start time of 0 counts as unset and is left out, as are absent attributes.
void fill_point(const DataPoint& point, otlp::NumberDataPoint* out) {
    if (point.attributes) fill_attributes(*point.attributes, out->mutable_attributes());
    if (point.start_time_unix_nano != 0) out->set_start_time_unix_nano(point.start_time_unix_nano);
    out->set_time_unix_nano(point.time_unix_nano);
    if (const auto* integer = std::get_if<std::uint64_t>(&point.value)) {
        // The protobuf field is signed, so integers keep their meaning up to 2^63 - 1.
        out->set_as_int(static_cast<std::int64_t>(*integer));
    } else {
        out->set_as_double(std::get<double>(point.value));
    }
}

// Returning the full size tells curl the data was consumed; any smaller number would fail the
// transfer with a write error.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string OtlpHttpExporter::encode(const ResourceMetricsData& data) {
    otlp::ExportMetricsServiceRequest request;
    otlp::ResourceMetrics* resource_metrics = request.add_resource_metrics();
    fill_attributes(data.resource, resource_metrics->mutable_resource()->mutable_attributes());
    for (const ScopeMetricsData& scope : data.scopes) {
        otlp::ScopeMetrics* scope_metrics = resource_metrics->add_scope_metrics();
        scope_metrics->mutable_scope()->set_name(scope.scope_name);
        for (const MetricData& metric : scope.metrics) {
            otlp::Metric* out = scope_metrics->add_metrics();
            out->set_name(metric.descriptor.name);
            out->set_description(metric.descriptor.description);
            out->set_unit(metric.descriptor.unit);
            // Counter points carry running totals rather than increments, hence a cumulative,
            // monotonic sum. Every other kind becomes a gauge.
            if (metric.descriptor.kind == InstrumentKind::ObservableCounter) {
                otlp::Sum* sum = out->mutable_sum();
                sum->set_aggregation_temporality(otlp::AGGREGATION_TEMPORALITY_CUMULATIVE);
                sum->set_is_monotonic(true);
                for (const DataPoint& point : metric.points) fill_point(point, sum->add_data_points());
            } else {
                otlp::Gauge* gauge = out->mutable_gauge();
                for (const DataPoint& point : metric.points) fill_point(point, gauge->add_data_points());
            }
        }
    }
    return request.SerializeAsString();
}

OtlpHttpExporter::OtlpHttpExporter(ExportConfig config) : config_(std::move(config)) {
    init_curl_once();
    header_list_ = curl_slist_append(header_list_, "Content-Type: application/x-protobuf");
    // An empty Expect keeps curl from waiting for "100 Continue" on larger bodies.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    for (const auto& [name, value] : config_.headers) {
        // curl copies the string it appends, so this temporary may die after each pass.
        const std::string line = name + ": " + value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }
}

OtlpHttpExporter::~OtlpHttpExporter() {
    // The handle goes first because its options may still point at the header list.
    if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_slist_free_all(header_list_);
}

bool OtlpHttpExporter::export_metrics(const ResourceMetricsData& data) {
    const std::string body = encode(data);
    if (curl_ == nullptr) {
        curl_ = curl_easy_init();
        if (curl_ == nullptr) return false;
    }
    CURL* curl = static_cast<CURL*>(curl_);
    // Reset drops the previous call's options, whose body and user agent pointers are dead by now,
    // but keeps open connections. Every option therefore has to be set again below.
    curl_easy_reset(curl);
    const std::string user_agent = std::string("hcx-sdk-telemetry/") + std::string(kSdkVersion);
    // Reading bounded the timeout; 0 would mean none at all to the client.
    const long timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, config_.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_URL, config_.endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // With redirects off, a 3xx answer reaches the status check and counts as a failure.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so the body must live until perform returns. The size is given
    // explicitly because protobuf bytes may include zeros.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

}  // namespace hcx::telemetry
