#pragma once
// A small metrics SDK for the OpenTelemetry data model, just what the usage
// instruments need: observable counters and gauges whose callbacks report
// values with attribute sets, a meter per instrumentation scope, and one
// periodic reader that collects every callback and hands the result to an
// exporter on its own thread.
//
// Threads: registration, removal, collect and force_flush may be called from
// any thread. Callbacks run on the collecting thread (the reader's, or the
// caller of collect) while the registry is locked: they must not register or
// remove callbacks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace hcx::telemetry {

enum class InstrumentKind { ObservableCounter, ObservableGauge };
enum class ValueType { U64, F64 };

struct InstrumentDescriptor {
    std::string name;
    InstrumentKind kind;
    ValueType value_type;
    std::string unit;  // empty: no unit
    std::string description;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct DataPoint {
    std::shared_ptr<const Attributes> attributes;
    std::uint64_t start_time_unix_nano = 0;  // counters: when the callback was registered
    std::uint64_t time_unix_nano = 0;
    std::variant<std::uint64_t, double> value;
};

struct MetricData {
    InstrumentDescriptor descriptor;
    std::vector<DataPoint> points;
};

struct ScopeMetricsData {
    std::string scope_name;
    std::vector<MetricData> metrics;
};

struct ResourceMetricsData {
    Attributes resource;
    std::vector<ScopeMetricsData> scopes;  // only scopes with at least one data point
    bool empty() const noexcept { return scopes.empty(); }
};

// Handed to a callback during a collection.
class Observer {
public:
    void observe(std::uint64_t value, std::shared_ptr<const Attributes> attributes);
    void observe(double value, std::shared_ptr<const Attributes> attributes);

private:
    friend class MeterProvider;
    std::vector<std::pair<std::variant<std::uint64_t, double>, std::shared_ptr<const Attributes>>> values_;
};

using Callback = std::function<void(Observer&)>;
using CallbackId = std::uint64_t;

class MetricExporter {
public:
    virtual ~MetricExporter() = default;
    // Sends one collection; returns whether the receiver accepted it. Blocks
    // for at most the exporter's own timeout.
    virtual bool export_metrics(const ResourceMetricsData& data) = 0;
};

class MeterProvider;

// All meters with one scope name share their instruments.
class Meter {
public:
    CallbackId register_callback(const InstrumentDescriptor& descriptor, Callback callback);
    void remove_callback(CallbackId id);

private:
    friend class MeterProvider;
    Meter(MeterProvider& provider, std::string scope) : provider_(&provider), scope_(std::move(scope)) {}
    MeterProvider* provider_;
    std::string scope_;
};

class MeterProvider {
public:
    // Starts the reader thread when `exporter` is given; it collects and exports
    // once per `interval`.
    MeterProvider(Attributes resource, std::unique_ptr<MetricExporter> exporter,
                  std::chrono::milliseconds interval);
    ~MeterProvider();  // stops and joins the reader thread
    MeterProvider(const MeterProvider&) = delete;
    MeterProvider& operator=(const MeterProvider&) = delete;

    Meter meter(std::string scope_name) { return Meter(*this, std::move(scope_name)); }

    // Runs every callback once and returns the values reported.
    ResourceMetricsData collect();

    // Asks the reader to collect and export now and waits until that is done
    // or `timeout` has passed. Returns whether the export ran and succeeded.
    bool force_flush(std::chrono::milliseconds timeout);

    std::size_t callback_count() const;

private:
    friend class Meter;
    struct Registration {
        CallbackId id;
        Callback callback;
        std::uint64_t start_time_unix_nano;
    };
    struct Instrument {
        std::string scope;
        InstrumentDescriptor descriptor;
        std::vector<Registration> registrations;
    };

    CallbackId add(const std::string& scope, const InstrumentDescriptor& descriptor, Callback callback);
    void remove(CallbackId id);
    void reader_main();

    const Attributes resource_;

    mutable std::mutex registry_mutex_;
    std::vector<Instrument> instruments_;  // in order of first registration
    CallbackId next_id_ = 1;

    std::unique_ptr<MetricExporter> exporter_;
    std::chrono::milliseconds interval_;
    std::mutex reader_mutex_;
    std::condition_variable reader_condvar_;
    std::uint64_t flush_requested_ = 0;   // guarded by reader_mutex_
    std::uint64_t flush_served_ = 0;      // guarded by reader_mutex_
    bool last_export_ok_ = false;         // guarded by reader_mutex_
    bool stopping_ = false;               // guarded by reader_mutex_
    std::thread reader_;
};

std::uint64_t unix_time_nanos();

}  // namespace hcx::telemetry
