// Parsing of the telemetry's environment variables, through the real
// environment: the session settings read at every processor creation and the
// export settings read once per service.
#include "hcx/telemetry/TelemetryHandle.h"
#include "metrics/ExportConfig.h"
#include "metrics/MeterProvider.h"
#include "support/ScopedEnv.h"
#include "utils/Environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <limits>

namespace hcx::telemetry {
namespace {

using hcx::testing::ScopedEnv;
using std::nullopt;
using OptText = std::optional<std::string>;

// Unset and malformed text both give 5 seconds, while "0" is a valid value and is kept. The
// largest 64-bit number is accepted and the next one falls back, which pins the overflow check of
// the integer parser.
TEST(SessionSettings, IntervalAcceptsOnlyPlusAndDigitsThatFit) {
    struct Case {
        OptText value;
        std::uint64_t seconds;
    };
    // The last literal is split in two because a hexadecimal escape takes every hexadecimal digit
    // that follows, so "\xff7" would be read as one escape.
    const Case cases[] = {
        {nullopt, 5},
        {"+7", 7},
        {"7", 7},
        {"0", 0},
        {"3600", 3600},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", 5},
        {"7s", 5},
        {"-1", 5},
        {"", 5},
        {"+", 5},
        {" 7", 5},
        {"7 ", 5},
        {"0x10", 5},
        {"\xff" "7", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv env;
        env.set("HCX_TELEMETRY_INTERVAL", c.value);
        EXPECT_EQ(read_interval_seconds(), c.seconds);
    }
}

// The expected power is 10^(dB/10): "-20" gives 0.01, "+20" gives 100, and the fallback of 1e-4 is
// -40 dB. The two pow rows take an amplitude and square it: -25 dB is 10^-1.25 squared, about
// 0.00316, and ".5e1" is 5 dB, about 3.162.
TEST(SessionSettings, SnrThresholdIsMeanPowerOfDecibels) {
    struct Case {
        OptText value;
        float power;
    };
    const Case cases[] = {
        {nullopt, 1e-4f},
        {"abc", 1e-4f},
        {"", 1e-4f},
        {"-20", 1e-2f},
        {"0", 1.0f},
        {"+20", 100.0f},
        {"-4e1", 1e-4f},
        {"-2.5E+1", std::pow(std::pow(10.0f, -1.25f), 2.0f)},
        {".5e1", std::pow(std::pow(10.0f, 0.25f), 2.0f)},
        {"inf", 1e-4f},
        {"nan", 1e-4f},
        {" -20", 1e-4f},
        {"-20dB", 1e-4f},
        {"1e", 1e-4f},
        {"-20\xff", 1e-4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv env;
        env.set("HCX_SDK_OTEL_SNR_SPEECH_THRESHOLD", c.value);
        // Compared within a few units in the last place, since a power computed through pow need
        // not match the literal bit for bit.
        EXPECT_FLOAT_EQ(read_snr_speech_threshold(), c.power);
    }
}

// A variable that affects the export settings belongs in this list. Otherwise a value set in the
// shell that runs the tests would leak into every case that does not override it.
const char* const kExportVariables[] = {
    "HCX_SDK_OTEL_ENABLE",
    "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
    "OTEL_EXPORTER_OTLP_ENDPOINT",
    "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION",
    "OTEL_EXPORTER_OTLP_COMPRESSION",
    "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT",
    "OTEL_EXPORTER_OTLP_TIMEOUT",
    "OTEL_EXPORTER_OTLP_METRICS_HEADERS",
    "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_METRIC_EXPORT_INTERVAL",
};

// Clears every export variable, then applies `values`.
void apply(ScopedEnv& env, std::initializer_list<std::pair<const char*, OptText>> values) {
    for (const char* name : kExportVariables) env.set(name, nullopt);
    // Has to follow the clearing loop, which covers the same names. An entry holding nullopt
    // leaves its variable cleared.
    for (const auto& [name, value] : values) env.set(name, value);
}

// An empty optional from read_export_config means export is off. The compression rows all enable
// export first, so the compression variable alone decides them; even "none" and the empty string
// turn export off.
TEST(ExportConfig, EnabledOnlyByExactlyOneAndWithoutCompression) {
    struct Case {
        const char* what;
        // The arrays behind these lists live as long as `cases`, because they are
        // brace-initialized in place. A copy of a Case that outlives the table would refer to dead
        // storage.
        std::initializer_list<std::pair<const char*, OptText>> values;
        bool enabled;
    };
    const Case cases[] = {
        {"unset", {}, false},
        {"zero", {{"HCX_SDK_OTEL_ENABLE", "0"}}, false},
        {"true", {{"HCX_SDK_OTEL_ENABLE", "true"}}, false},
        {"one and a space", {{"HCX_SDK_OTEL_ENABLE", "1 "}}, false},
        {"empty", {{"HCX_SDK_OTEL_ENABLE", ""}}, false},
        {"one", {{"HCX_SDK_OTEL_ENABLE", "1"}}, true},
        {"gzip", {{"HCX_SDK_OTEL_ENABLE", "1"}, {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}, false},
        {"metrics zstd", {{"HCX_SDK_OTEL_ENABLE", "1"}, {"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "zstd"}}, false},
        {"empty compression", {{"HCX_SDK_OTEL_ENABLE", "1"}, {"OTEL_EXPORTER_OTLP_COMPRESSION", ""}}, false},
        {"compression none", {{"HCX_SDK_OTEL_ENABLE", "1"}, {"OTEL_EXPORTER_OTLP_COMPRESSION", "none"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env;
        apply(env, c.values);
        EXPECT_EQ(read_export_config().has_value(), c.enabled);
    }
}

// The metrics endpoint is used exactly as given, even without a path, while the general one gets
// "/v1/metrics" appended without doubling a trailing slash. A rejected or empty value falls
// through to the next source: metrics, then general, then localhost. "collector:4318" lacks an
// http scheme and 99999 is beyond the largest port, so both are rejected.
TEST(ExportConfig, EndpointPrecedenceAndPathJoining) {
    struct Case {
        OptText metrics_endpoint;
        OptText endpoint;
        std::string expected;
    };
    const Case cases[] = {
        {nullopt, nullopt, "http://localhost:4318/v1/metrics"},
        {nullopt, "http://collector:4318", "http://collector:4318/v1/metrics"},
        {nullopt, "http://collector:4318/", "http://collector:4318/v1/metrics"},
        {nullopt, "https://collector.example/otlp", "https://collector.example/otlp/v1/metrics"},
        {"http://metrics:9000/custom", "http://collector:4318", "http://metrics:9000/custom"},
        {"http://metrics:9000", nullopt, "http://metrics:9000"},
        {"not a uri", "http://collector:4318", "http://collector:4318/v1/metrics"},
        {"collector:4318", nullopt, "http://localhost:4318/v1/metrics"},
        {nullopt, "http://collector:99999", "http://localhost:4318/v1/metrics"},
        {nullopt, "http://[::1]:4318", "http://[::1]:4318/v1/metrics"},
        {"", "", "http://localhost:4318/v1/metrics"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metrics_endpoint.value_or("<unset>") + " | " + c.endpoint.value_or("<unset>"));
        ScopedEnv env;
        apply(env, {{"HCX_SDK_OTEL_ENABLE", "1"},
                    {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", c.metrics_endpoint},
                    {"OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint}});
        const auto config = read_export_config();
        // Stops the test before the optional is dereferenced.
        ASSERT_TRUE(config);
        EXPECT_EQ(config->endpoint, c.expected);
    }
}

// The timeout comes from the metrics variable, then the general one, then 10 seconds; the interval
// has one variable and defaults to 60 seconds. A malformed value counts as unset at its own step,
// so "abc" followed by "+300" gives 300. An interval of "0" also takes the default. Larger numbers
// are cut to 0x7FFFFFFF milliseconds, which 2147483648 exceeds by one.
TEST(ExportConfig, TimeoutAndIntervalInMilliseconds) {
    struct Case {
        OptText metrics_timeout;
        OptText timeout;
        OptText interval;
        long long expected_timeout_ms;
        long long expected_interval_ms;
    };
    const Case cases[] = {
        {nullopt, nullopt, nullopt, 10'000, 60'000},
        {"250", "900", "5000", 250, 5'000},
        {"abc", "+300", "+100", 300, 100},
        {"-5", nullopt, "5s", 10'000, 60'000},
        {nullopt, "", "", 10'000, 60'000},
        {nullopt, nullopt, "0", 10'000, 60'000},
        {"18446744073709551615", nullopt, "9223372036854775807", 0x7FFFFFFF, 0x7FFFFFFF},
        {nullopt, "2147483648", "2147483647", 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metrics_timeout.value_or("-") + " " + c.timeout.value_or("-") + " " + c.interval.value_or("-"));
        ScopedEnv env;
        apply(env, {{"HCX_SDK_OTEL_ENABLE", "1"},
                    {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", c.metrics_timeout},
                    {"OTEL_EXPORTER_OTLP_TIMEOUT", c.timeout},
                    {"OTEL_METRIC_EXPORT_INTERVAL", c.interval}});
        const auto config = read_export_config();
        ASSERT_TRUE(config);
        EXPECT_EQ(config->timeout.count(), c.expected_timeout_ms);
        EXPECT_EQ(config->interval.count(), c.expected_interval_ms);
    }
}

// The largest timeout and interval the environment can give still make a
// final flush wait for its export (they once overflowed the clock
// arithmetic of the wait and of the reader's schedule).
TEST(ExportConfig, TheLargestTimeoutStillWaitsForTheFinalExport) {
    ScopedEnv env;
    // Both values end up at the limit of 0x7FFFFFFF milliseconds, almost 25 days. The periodic
    // schedule therefore cannot produce the export counted below; it has to come from the flush.
    apply(env, {{"HCX_SDK_OTEL_ENABLE", "1"},
                {"OTEL_EXPORTER_OTLP_TIMEOUT", "18446744073709551615"},
                {"OTEL_METRIC_EXPORT_INTERVAL", "18446744073709551615"}});
    const auto config = read_export_config();
    ASSERT_TRUE(config);
    struct SlowExporter : MetricExporter {
        std::atomic<int> exports{0};
        bool export_metrics(const ResourceMetricsData&) override {
            // The count rises only after this delay, so a flush that returned without waiting
            // would leave it at 0 when the test reads it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++exports;
            return true;
        }
    };
    auto exporter = std::make_unique<SlowExporter>();
    // Taken before ownership moves to the provider. The provider lives to the end of the test,
    // after the last use of this pointer.
    SlowExporter* seen = exporter.get();
    MeterProvider provider({}, std::move(exporter), config->interval);
    // Gives the collection one data point, so that there is something to export.
    provider.meter("test").register_callback(
        {"calls", InstrumentKind::ObservableCounter, ValueType::U64, "", ""},
        [](Observer& observer) { observer.observe(std::uint64_t{1}, std::make_shared<const Attributes>()); });
    // With a timeout this large, adding it to the current time in a fine clock unit is where an
    // overflow would make the deadline lie in the past and the wait end at once.
    EXPECT_TRUE(provider.force_flush(config->timeout));
    EXPECT_EQ(seen->exports.load(), 1);
}

// The two variables are not merged: when both are set, only the metrics headers are used and "b=2"
// disappears. The second block shows the general variable taking effect once the first is unset.
TEST(ExportConfig, HeadersFromMetricsVariableElseGeneral) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    {
        ScopedEnv env;
        apply(env, {{"HCX_SDK_OTEL_ENABLE", "1"},
                    {"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "a=1"},
                    {"OTEL_EXPORTER_OTLP_HEADERS", "b=2"}});
        EXPECT_EQ(read_export_config()->headers, (Headers{{"a", "1"}}));
    }
    {
        ScopedEnv env;
        apply(env, {{"HCX_SDK_OTEL_ENABLE", "1"}, {"OTEL_EXPORTER_OTLP_HEADERS", "b=2"}});
        EXPECT_EQ(read_export_config()->headers, (Headers{{"b", "2"}}));
    }
}

// Entries are split at commas and then at the first equals sign, so "k=v=w" keeps "v=w" as its
// value. Outer spaces are trimmed and percent escapes in values decoded, while an incomplete
// escape such as "100%" stays as text. An entry with no equals sign, an empty name, an empty value
// or a space inside the name is dropped alone, and its neighbours survive.
TEST(ExportConfig, HeaderListParsing) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string text;
        Headers expected;
    };
    const Case cases[] = {
        {"api-key=secret", {{"api-key", "secret"}}},
        {" x-team = a%20b ,authorization=Basic%20dXNlcjpw", {{"x-team", "a b"}, {"authorization", "Basic dXNlcjpw"}}},
        {"k=v=w", {{"k", "v=w"}}},
        {"no-equals,=value,empty=,good=1", {{"good", "1"}}},
        {"bad key=1,ok=2", {{"ok", "2"}}},
        // An escape that would end the header line is refused, not sent.
        {"inject=a%0D%0AHost: evil,ok=2", {{"ok", "2"}}},
        {"raw=100%", {{"raw", "100%"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser is called directly, so this table needs no environment. The comparison also
        // fixes the order of the headers.
        EXPECT_EQ(parse_otlp_headers(c.text), c.expected);
    }
}

}  // namespace
}  // namespace hcx::telemetry
