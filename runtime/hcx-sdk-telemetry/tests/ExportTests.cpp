// End to end: fake processors with export on, a loopback collector, and the
// request bodies decoded with protobuf: resource, scope, instruments, data
// point attributes, temporality and monotonicity, and the wire field numbers.
#include "support/TelemetryTestSupport.h"

#include "hcx/otlp/metrics_service.pb.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>

namespace hcx {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::export_to;
using testing::FakeProcessor;
using testing::LoopbackCollector;
using testing::ScopedEnv;

// Selects the message a metric must carry: a sum for Counter, a gauge for Gauge.
enum class Kind { Counter, Gauge };
// Selects which member of the data point's value must be set, as_int or as_double.
enum class Type { Int, Double };

struct Expected {
    const char* name;
    Kind kind;
    Type type;
    const char* unit;
    const char* description;
};

// The order is part of the expectation, since the body test compares row i with metric i. A new
// instrument needs a row at the position where it is exported. The number of rows also sets the
// registration counts the tests wait for: 15 for one session, 30 for two.
const Expected kInstruments[] = {
    {"usage.processed", Kind::Counter, Type::Int, "ms", "Cumulative duration of audio processed this session."},
    {"audio.sample_rate", Kind::Gauge, Type::Int, "Hz", "Sample rate of the audio stream configured for this session."},
    {"audio.channels", Kind::Gauge, Type::Int, "", "Number of audio channels configured for this session."},
    {"audio.frame_size", Kind::Gauge, Type::Int, "{samples}",
     "Number of samples per processing frame (per channel) configured for this session."},
    {"processor.output_delay", Kind::Gauge, Type::Int, "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples."},
    {"processor.enhancement_level", Kind::Gauge, Type::Double, "",
     "Current enhancement strength on a scale from 0.0 to 1.0."},
    {"processor.bypass", Kind::Gauge, Type::Int, "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing active)."},
    {"processor.vad_created", Kind::Gauge, Type::Int, "",
     "Whether a voice activity detection (VAD) context has been created for this session (1 = created, 0 = not "
     "created)."},
    {"experimental.processor.realtime_violations", Kind::Counter, Type::Int, "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating real-time budget "
     "overruns."},
    {"experimental.processor.process_duration_avg", Kind::Gauge, Type::Double, "ns",
     "Average wall-clock time spent inside process() per call over the last export interval."},
    {"experimental.processor.process_duration_max", Kind::Gauge, Type::Int, "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export interval."},
    {"experimental.vad.speech_duration", Kind::Counter, Type::Int, "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice activity detector."},
    {"experimental.audio.input_clipping_samples", Kind::Counter, Type::Int, "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping)."},
    {"experimental.audio.output_clipping_samples", Kind::Counter, Type::Int, "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 (full-scale clipping) after "
     "enhancement."},
    {"experimental.audio.snr", Kind::Gauge, Type::Double, "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original and enhanced signal. "
     "Not reported during bypass."},
};

// Lets the tests look attributes up by key instead of position. A value that is not a string comes
// out empty, and a repeated key keeps its last value.
std::map<std::string, std::string> attributes_of(const otlp::NumberDataPoint& point) {
    std::map<std::string, std::string> attributes;
    for (const auto& kv : point.attributes()) attributes[kv.key()] = kv.value().string_value();
    return attributes;
}

// The result points into `metric` and is valid only as long as that message is. A point without a
// model.id compares as an empty string and is passed over. A metric with neither a sum nor a gauge
// yields an empty list, hence nullptr.
const otlp::NumberDataPoint* point_for(const otlp::Metric& metric, const std::string& model_id) {
    const auto& points = metric.has_sum() ? metric.sum().data_points() : metric.gauge().data_points();
    for (const auto& point : points)
        if (attributes_of(point)["model.id"] == model_id) return &point;
    return nullptr;
}

// Supplies the figures the body test checks. Bypass is left untouched so that it is reported as 0
// here and as 1 for the idle session.
void fill_busy_stats(TelemetryStats& stats) {
    stats.processed_ms.store(1500, std::memory_order_release);
    stats.sample_rate.store(48000);
    stats.channels.store(2);
    stats.frame_size.store(480);
    stats.output_delay.store(960);
    store_f32(stats.enhancement_level, 0.75f);
    stats.vad_created.store(true);
    stats.realtime_violations.store(2);
    // Records two calls one by one so that sum, count and maximum agree: 6000 ns over 2 calls
    // gives an average of 3000, and the peak is 4000.
    for (std::uint64_t ns : {2000u, 4000u}) {
        stats.process_duration_sum_ns.fetch_add(ns);
        stats.process_calls.fetch_add(1);
        atomic_fetch_max(stats.process_duration_max_ns, ns);
    }
    stats.vad_speech_ms.store(700);
    stats.input_clipping_samples.store(3);
    stats.output_clipping_samples.store(4);
    // The energies have a ratio of 100, which is 10*log10(100) = 20 dB.
    atomic_add_f64(stats.snr_signal_energy, 4.0);
    atomic_add_f64(stats.snr_noise_energy, 0.04);
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment must be complete before the service starts, because the export settings
        // are read once per service.
        export_to(env, collector);
        // The service name and resource attributes are decoys: the body test expects neither to
        // reach the resource. The header value is percent-encoded to show that it arrives decoded,
        // as "abc def".
        env.set("HCX_TELEMETRY_INTERVAL", "0")
            .set("OTEL_EXPORTER_OTLP_HEADERS", "x-api-key=abc%20def")
            .set("OTEL_SERVICE_NAME", "not-this")
            .set("OTEL_RESOURCE_ATTRIBUTES", "service.name=nor-this,team=x");
        service = TelemetryService::start();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use
        // `service` without checking it.
        ASSERT_NE(service, nullptr);
    }

    // Gives a test the service's own provider, so it can flush at a chosen moment instead of
    // waiting for the export interval. It is usable only after SetUp has started the service.
    telemetry::MeterProvider& provider() { return *service->state()->pipeline.get().provider; }

    // Members are destroyed in reverse order, so the fixture lets go of the service first, while
    // the environment and the collector still exist. An export made during teardown can then still
    // reach its endpoint.
    LoopbackCollector collector;
    ScopedEnv env;
    std::shared_ptr<TelemetryService> service;
};

TEST_F(ExportTest, BodyCarriesResourceScopeInstrumentsAndSessionAttributes) {
    // The extra argument goes with the SDK version checked below: this session is expected to
    // report "0.17.0-py", and the idle one, made without it, "0.17.0-c".
    FakeProcessor busy(service, "model-busy", 3);
    FakeProcessor idle(service, "model-idle");
    // Two sessions with 15 instruments each. Flushing earlier could collect a body in which some
    // instruments or sessions are still absent.
    ASSERT_TRUE(testing::wait_registered(*service, 30));
    fill_busy_stats(busy.telemetry->stats());
    idle.telemetry->stats().bypass.store(true);

    ASSERT_TRUE(provider().force_flush(10s));
    // Checked fatally because the next line takes the first request by index.
    ASSERT_EQ(collector.request_count(), 1u);
    testing::ReceivedRequest request = collector.requests()[0];

    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/metrics");
    EXPECT_EQ(request.headers["content-type"], "application/x-protobuf");
    EXPECT_EQ(request.headers["x-api-key"], "abc def");
    EXPECT_FALSE(request.headers["user-agent"].empty());
    // Asked with count, since a lookup by operator[] would insert an empty entry and could not
    // tell an absent header from an empty one.
    EXPECT_EQ(request.headers.count("content-encoding"), 0u);

    otlp::ExportMetricsServiceRequest body;
    ASSERT_TRUE(body.ParseFromString(request.body));
    ASSERT_EQ(body.resource_metrics_size(), 1);
    const auto& resource_metrics = body.resource_metrics(0);
    // Exactly one attribute: "team=x" from the environment must not appear beside the fixed
    // service name.
    ASSERT_EQ(resource_metrics.resource().attributes_size(), 1);
    EXPECT_EQ(resource_metrics.resource().attributes(0).key(), "service.name");
    EXPECT_EQ(resource_metrics.resource().attributes(0).value().string_value(), "hcx-sdk");

    ASSERT_EQ(resource_metrics.scope_metrics_size(), 1);
    const auto& scope_metrics = resource_metrics.scope_metrics(0);
    EXPECT_EQ(scope_metrics.scope().name(), "hcx_usage");
    EXPECT_EQ(scope_metrics.scope().version(), "");
    EXPECT_EQ(scope_metrics.scope().attributes_size(), 0);

    // Also guards the loop, which uses one index for both the metrics and kInstruments.
    ASSERT_EQ(scope_metrics.metrics_size(), static_cast<int>(std::size(kInstruments)));
    std::set<std::string> session_ids;
    for (int i = 0; i < scope_metrics.metrics_size(); ++i) {
        const otlp::Metric& metric = scope_metrics.metrics(i);
        const Expected& expected = kInstruments[i];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(metric.name(), expected.name);
        EXPECT_EQ(metric.unit(), expected.unit);
        EXPECT_EQ(metric.description(), expected.description);
        if (expected.kind == Kind::Counter) {
            ASSERT_TRUE(metric.has_sum());
            // Cumulative means each export carries the total since the start time, not the change
            // since the previous export.
            EXPECT_EQ(metric.sum().aggregation_temporality(), otlp::AGGREGATION_TEMPORALITY_CUMULATIVE);
            EXPECT_TRUE(metric.sum().is_monotonic());
        } else {
            ASSERT_TRUE(metric.has_gauge());
        }
        const auto& points = metric.has_sum() ? metric.sum().data_points() : metric.gauge().data_points();
        for (const auto& point : points) {
            // The case has to be checked on its own, because reading as_int() from a point that
            // holds a double returns 0 without an error.
            EXPECT_EQ(point.value_case(), expected.type == Type::Int ? otlp::NumberDataPoint::kAsInt
                                                                     : otlp::NumberDataPoint::kAsDouble);
            // The attributes are read by position below, so the count is asserted first and the
            // order is fixed as well.
            ASSERT_EQ(point.attributes_size(), 3);
            EXPECT_EQ(point.attributes(0).key(), "session.id");
            EXPECT_EQ(point.attributes(1).key(), "sdk.version");
            EXPECT_EQ(point.attributes(2).key(), "model.id");
            EXPECT_NE(point.time_unix_nano(), 0u);
            // A cumulative total needs the start of its period, so the start time is demanded of
            // counters only. Equal start and end times are accepted.
            if (expected.kind == Kind::Counter) {
                EXPECT_NE(point.start_time_unix_nano(), 0u);
                EXPECT_LE(point.start_time_unix_nano(), point.time_unix_nano());
            }
            // Collected over all metrics, not per metric. Two entries at the end therefore show
            // both that the sessions differ and that each keeps one id across its instruments.
            session_ids.insert(point.attributes(0).value().string_value());
        }
        // Both sessions report, except the interval figures of the idle one.
        const bool interval_figure = expected.name == std::string("experimental.processor.process_duration_avg") ||
                                     expected.name == std::string("experimental.processor.process_duration_max") ||
                                     expected.name == std::string("experimental.audio.snr");
        // The idle session recorded no calls and no signal energy, so an average, a peak or a
        // ratio would have no basis; it sends no point for these three rather than a zero.
        EXPECT_EQ(points.size(), interval_figure ? 1 : 2);
        // Where there is a single point, this shows that it belongs to the busy session. The value
        // checks below dereference the same lookup.
        ASSERT_NE(point_for(metric, "model-busy"), nullptr);
    }
    EXPECT_EQ(session_ids.size(), 2u) << "two sessions must be told apart by session.id";

    auto metric = [&](const char* name) -> const otlp::Metric& {
        for (const auto& m : scope_metrics.metrics())
            if (m.name() == name) return m;
        // A reference cannot express "not found", so a missing name ends the test with an
        // exception that carries that name.
        throw std::runtime_error(name);
    };
    const auto busy_attributes = attributes_of(*point_for(metric("usage.processed"), "model-busy"));
    EXPECT_EQ(busy_attributes.at("sdk.version"), "0.17.0-py");
    EXPECT_EQ(attributes_of(*point_for(metric("usage.processed"), "model-idle")).at("sdk.version"), "0.17.0-c");

    // The integer values set by fill_busy_stats. Booleans travel as integers, so vad_created is 1
    // and the untouched bypass is 0.
    const struct {
        const char* name;
        std::int64_t value;
    } integers[] = {{"usage.processed", 1500}, {"audio.sample_rate", 48000}, {"audio.channels", 2},
                    {"audio.frame_size", 480}, {"processor.output_delay", 960}, {"processor.bypass", 0},
                    {"processor.vad_created", 1}, {"experimental.processor.realtime_violations", 2},
                    {"experimental.processor.process_duration_max", 4000}, {"experimental.vad.speech_duration", 700},
                    {"experimental.audio.input_clipping_samples", 3},
                    {"experimental.audio.output_clipping_samples", 4}};
    for (const auto& [name, value] : integers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(point_for(metric(name), "model-busy")->as_int(), value);
    }
    EXPECT_EQ(point_for(metric("processor.bypass"), "model-idle")->as_int(), 1);
    // 0.75 is exact in binary, so widening the stored float to double loses nothing.
    EXPECT_DOUBLE_EQ(point_for(metric("processor.enhancement_level"), "model-busy")->as_double(), 0.75);
    EXPECT_DOUBLE_EQ(point_for(metric("experimental.processor.process_duration_avg"), "model-busy")->as_double(),
                     3000.0);
    // A tolerance is needed because 0.04 has no exact binary form and the logarithm rounds.
    EXPECT_NEAR(point_for(metric("experimental.audio.snr"), "model-busy")->as_double(), 20.0, 1e-9);
}

// The field numbers of the public OTLP format, read from the raw wire bytes
// without our message definitions.
TEST_F(ExportTest, WireFieldNumbersMatchTheOtlpFormat) {
    FakeProcessor processor(service, "model-wire");
    // One session registers 15 instruments, half of what the two-session tests wait for.
    ASSERT_TRUE(testing::wait_registered(*service, 15));
    // 0.5 is exact as float and double, which allows the plain equality check on the raw bits at
    // the end.
    store_f32(processor.telemetry->stats().enhancement_level, 0.5f);
    processor.telemetry->stats().processed_ms.store(77);
    ASSERT_TRUE(provider().force_flush(10s));
    ASSERT_EQ(collector.request_count(), 1u);

    using google::protobuf::UnknownField;
    using google::protobuf::UnknownFieldSet;
    using Fields = std::shared_ptr<UnknownFieldSet>;
    // Without a schema, every field lands in the unknown set under its number and wire type. Each
    // call builds a separate set from the bytes, so a nested result does not depend on its parent
    // staying alive.
    auto parse = [](const std::string& bytes) {
        auto set = std::make_shared<UnknownFieldSet>();
        EXPECT_TRUE(set->ParseFromString(bytes));
        return set;
    };
    // The first length-delimited field `number` of `set`, parsed as a message.
    auto nested = [&](const Fields& set, int number) {
        for (int i = 0; i < set->field_count(); ++i) {
            const UnknownField& field = set->field(i);
            if (field.number() == number && field.type() == UnknownField::TYPE_LENGTH_DELIMITED)
                return parse(field.length_delimited());
        }
        // Records the failure but hands back an empty set instead of null, so chained lookups keep
        // running and fail as ordinary expectations.
        ADD_FAILURE() << "no message field " << number;
        return std::make_shared<UnknownFieldSet>();
    };
    // Returns the first field with this number without checking its wire type, so the number must
    // belong to a string or message field. An absent field gives an empty string.
    auto string_field = [](const Fields& set, int number) {
        for (int i = 0; i < set->field_count(); ++i)
            if (set->field(i).number() == number) return set->field(i).length_delimited();
        return std::string();
    };
    auto find_metric = [&](const Fields& scope_metrics, const std::string& name) {
        for (int i = 0; i < scope_metrics->field_count(); ++i) {
            const UnknownField& field = scope_metrics->field(i);
            if (field.number() != 2) continue;  // ScopeMetrics.metrics
            auto metric = parse(field.length_delimited());
            if (string_field(metric, 1) == name) return metric;  // Metric.name
        }
        ADD_FAILURE() << "no metric " << name;
        return std::make_shared<UnknownFieldSet>();
    };

    // From here the test descends one message at a time, and a wrong number at one level leaves
    // every level below it empty.
    const Fields request = parse(collector.requests()[0].body);
    const Fields resource_metrics = nested(request, 1);      // ExportMetricsServiceRequest.resource_metrics
    const Fields resource = nested(resource_metrics, 1);     // ResourceMetrics.resource
    const Fields resource_attribute = nested(resource, 1);   // Resource.attributes
    EXPECT_EQ(string_field(resource_attribute, 1), "service.name");        // KeyValue.key
    EXPECT_EQ(string_field(nested(resource_attribute, 2), 1), "hcx-sdk");  // KeyValue.value, AnyValue.string_value
    const Fields scope_metrics = nested(resource_metrics, 2);              // ResourceMetrics.scope_metrics
    EXPECT_EQ(string_field(nested(scope_metrics, 1), 1), "hcx_usage");     // ScopeMetrics.scope, scope name

    const Fields counter = find_metric(scope_metrics, "usage.processed");
    EXPECT_EQ(string_field(counter, 3), "ms");  // Metric.unit
    const Fields sum = nested(counter, 7);      // Metric.sum
    // Filtering by wire type leaves out the data points, which are length-delimited. A number that
    // is absent reads as 0 from the map and so fails the checks for 2 and 1.
    std::map<int, std::uint64_t> sum_varints;
    for (int i = 0; i < sum->field_count(); ++i) {
        if (sum->field(i).type() == UnknownField::TYPE_VARINT) sum_varints[sum->field(i).number()] = sum->field(i).varint();
    }
    EXPECT_EQ(sum_varints[2], 2u);  // aggregation_temporality = cumulative
    EXPECT_EQ(sum_varints[3], 1u);  // is_monotonic
    const Fields sum_point = nested(sum, 1);  // Sum.data_points
    // The loop checks only fields it meets, so without this flag a point lacking as_int would pass
    // unnoticed.
    bool saw_int = false;
    for (int i = 0; i < sum_point->field_count(); ++i) {
        const UnknownField& field = sum_point->field(i);
        if (field.number() == 6) {  // NumberDataPoint.as_int, sfixed64
            EXPECT_EQ(field.type(), UnknownField::TYPE_FIXED64);
            // 77 is the processed_ms value stored before the flush.
            EXPECT_EQ(field.fixed64(), 77u);
            saw_int = true;
        }
        if (field.number() == 2 || field.number() == 3) {  // start and time, fixed64
            EXPECT_EQ(field.type(), UnknownField::TYPE_FIXED64);
        }
    }
    EXPECT_TRUE(saw_int);
    EXPECT_EQ(string_field(nested(sum_point, 7), 1), "session.id");  // NumberDataPoint.attributes

    const Fields gauge = nested(find_metric(scope_metrics, "processor.enhancement_level"), 5);  // Metric.gauge
    const Fields gauge_point = nested(gauge, 1);
    bool saw_double = false;
    for (int i = 0; i < gauge_point->field_count(); ++i) {
        if (gauge_point->field(i).number() == 4) {  // NumberDataPoint.as_double
            // A double travels as its 64-bit pattern in a fixed64 field, so the bits are
            // reinterpreted, not converted.
            EXPECT_EQ(std::bit_cast<double>(gauge_point->field(i).fixed64()), 0.5);
            saw_double = true;
        }
    }
    EXPECT_TRUE(saw_double);
}

// No flush is called here, so the request has to come from destroying the processors. The first
// destruction leaves one session and must not export; the second leaves none and must.
TEST_F(ExportTest, DestroyingTheLastProcessorExportsOnceMoreBeforeReturning) {
    auto first = std::make_unique<FakeProcessor>(service, "model-first");
    auto second = std::make_unique<FakeProcessor>(service, "model-second");
    ASSERT_TRUE(testing::wait_registered(*service, 30));
    // Stored after registration and before any destruction, so the final export has a value that
    // can be recognised.
    second->telemetry->stats().processed_ms.store(5, std::memory_order_release);

    first->destroy();
    second->destroy();
    // Read at once, without polling: the export must have reached the collector before destroy()
    // returned. A count of 2 would mean the first destruction exported as well.
    ASSERT_EQ(collector.request_count(), 1u);
    otlp::ExportMetricsServiceRequest body;
    ASSERT_TRUE(body.ParseFromString(collector.requests()[0].body));
    const auto& metrics = body.resource_metrics(0).scope_metrics(0).metrics();
    ASSERT_FALSE(metrics.empty());
    EXPECT_EQ(metrics[0].name(), "usage.processed");
    // One point only, because the session destroyed earlier is no longer reported. The remaining
    // session must still be collected although it is being destroyed.
    ASSERT_EQ(metrics[0].sum().data_points_size(), 1);
    EXPECT_EQ(attributes_of(metrics[0].sum().data_points(0))["model.id"], "model-second");
    EXPECT_EQ(metrics[0].sum().data_points(0).as_int(), 5);
}

// Neither a flush nor a destruction comes before the checks, so the exports must come from the
// periodic schedule. The fixture is not used because this test passes its own value, "50", to
// export_to.
TEST(PeriodicExport, ExportsEveryIntervalWithCurrentValues) {
    // Declared first and so destroyed last, after the processor and the service, which may still
    // export while they shut down.
    LoopbackCollector collector;
    ScopedEnv env;
    export_to(env, collector, "50");
    env.set("HCX_TELEMETRY_INTERVAL", "0");
    const auto service = TelemetryService::start();
    FakeProcessor processor(service, "model-periodic");
    ASSERT_TRUE(eventually([&] { return processor.collecting(); }));
    // A first request must arrive before the value changes. That request cannot contain 999, so
    // finding it later proves that another export took place and read the current value.
    ASSERT_TRUE(collector.wait_for(1, 20s));
    processor.telemetry->stats().processed_ms.store(999, std::memory_order_release);
    // Polls because the number of exports before the new value shows up depends on timing. Each
    // pass searches all requests so far, and metric 0 is usage.processed, the first row of
    // kInstruments.
    ASSERT_TRUE(eventually([&] {
        for (const auto& request : collector.requests()) {
            otlp::ExportMetricsServiceRequest body;
            if (!body.ParseFromString(request.body)) continue;
            const auto& metric = body.resource_metrics(0).scope_metrics(0).metrics(0);
            if (metric.sum().data_points(0).as_int() == 999) return true;
        }
        return false;
    }));
}

}  // namespace
}  // namespace hcx
