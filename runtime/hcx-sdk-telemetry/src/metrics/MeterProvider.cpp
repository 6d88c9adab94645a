/*
 * Keeps a registry of instrument callbacks and runs them to produce metric data, either for a
 * direct caller of collect or on a reader thread that exports periodically and on request. Two
 * locks split the work: registry_mutex_ guards instruments and callbacks, reader_mutex_ guards the
 * flush counters and the stop flag. The reader drops its own lock before collecting, so the two
 * are not held together and flush requests can arrive during an export.
 */
#include "metrics/MeterProvider.h"

#include <algorithm>

namespace hcx::telemetry {

std::uint64_t unix_time_nanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void Observer::observe(std::uint64_t value, std::shared_ptr<const Attributes> attributes) {
    values_.emplace_back(value, std::move(attributes));
}

void Observer::observe(double value, std::shared_ptr<const Attributes> attributes) {
    values_.emplace_back(value, std::move(attributes));
}

// The meter holds a plain pointer to its provider, so the provider must outlive it.
CallbackId Meter::register_callback(const InstrumentDescriptor& descriptor, Callback callback) {
    return provider_->add(scope_, descriptor, std::move(callback));
}

void Meter::remove_callback(CallbackId id) { provider_->remove(id); }

MeterProvider::MeterProvider(Attributes resource, std::unique_ptr<MetricExporter> exporter,
                             std::chrono::milliseconds interval)
    : resource_(std::move(resource)), exporter_(std::move(exporter)), interval_(interval) {
    // The thread starts in the constructor body, once every member it uses is initialised. Without
    // an exporter there is no thread and collect is the only way to get data.
    if (exporter_) reader_ = std::thread([this] { reader_main(); });
}

// An export already running is waited for, but no last one is started; call force_flush first if
// the final values matter.
MeterProvider::~MeterProvider() {
    {
        std::lock_guard lock(reader_mutex_);
        stopping_ = true;
    }
    reader_condvar_.notify_all();
    if (reader_.joinable()) reader_.join();
}

CallbackId MeterProvider::add(const std::string& scope, const InstrumentDescriptor& descriptor, Callback callback) {
    // Taken before the lock, while collect reads its time under it, so with a steady system clock
    // a counter's start is not later than its data points.
    const std::uint64_t now = unix_time_nanos();
    std::lock_guard lock(registry_mutex_);
    // Instruments are identified by scope and name; the first registration's
    // descriptor stands for all later ones.
    auto it = std::find_if(instruments_.begin(), instruments_.end(), [&](const Instrument& instrument) {
        return instrument.scope == scope && instrument.descriptor.name == descriptor.name;
    });
    if (it == instruments_.end()) it = instruments_.insert(instruments_.end(), Instrument{scope, descriptor, {}});
    const CallbackId id = next_id_++;
    it->registrations.push_back(Registration{id, std::move(callback), now});
    return id;
}

// Collection holds the same lock, so once this returns the callback is not running and will not
// run again. An unknown id is ignored. An instrument left without callbacks keeps its place and
// descriptor for later registrations.
void MeterProvider::remove(CallbackId id) {
    Callback released;  // destroyed after the lock is dropped
    std::lock_guard lock(registry_mutex_);
    for (Instrument& instrument : instruments_) {
        auto it = std::find_if(instrument.registrations.begin(), instrument.registrations.end(),
                               [id](const Registration& r) { return r.id == id; });
        if (it != instrument.registrations.end()) {
            released = std::move(it->callback);
            instrument.registrations.erase(it);
            return;
        }
    }
}

std::size_t MeterProvider::callback_count() const {
    std::lock_guard lock(registry_mutex_);
    std::size_t count = 0;
    for (const Instrument& instrument : instruments_) count += instrument.registrations.size();
    return count;
}

ResourceMetricsData MeterProvider::collect() {
    ResourceMetricsData data;
    data.resource = resource_;
    std::lock_guard lock(registry_mutex_);
    const std::uint64_t now = unix_time_nanos();
    for (Instrument& instrument : instruments_) {
        MetricData metric{instrument.descriptor, {}};
        for (Registration& registration : instrument.registrations) {
            Observer observer;
            registration.callback(observer);
            for (auto& [value, attributes] : observer.values_) {
                // Only counters carry a start time, the moment their callback was registered;
                // gauges report 0.
                const bool cumulative = instrument.descriptor.kind == InstrumentKind::ObservableCounter;
                metric.points.push_back(DataPoint{std::move(attributes),
                                                  cumulative ? registration.start_time_unix_nano : 0, now, value});
            }
        }
        // Leaving out instruments without points keeps their scopes out too, so a collection with
        // no values is empty() and the reader sends nothing.
        if (metric.points.empty()) continue;
        auto scope = std::find_if(data.scopes.begin(), data.scopes.end(),
                                  [&](const ScopeMetricsData& s) { return s.scope_name == instrument.scope; });
        if (scope == data.scopes.end()) scope = data.scopes.insert(data.scopes.end(), ScopeMetricsData{instrument.scope, {}});
        scope->metrics.push_back(std::move(metric));
    }
    return data;
}

bool MeterProvider::force_flush(std::chrono::milliseconds timeout) {
    if (!exporter_) return false;
    std::unique_lock lock(reader_mutex_);
    // Each request gets its own number. If an export is running with ticket 0, this request
    // becomes 1; that export then sets flush_served_ to 0, and the wait goes on until a newer
    // collection serves 1.
    const std::uint64_t ticket = ++flush_requested_;
    reader_condvar_.notify_all();
    const bool done = reader_condvar_.wait_for(lock, timeout, [&] { return flush_served_ >= ticket || stopping_; });
    // The wait also ends on shutdown, so the ticket is checked again. A timeout only ends the
    // waiting; the request stays queued for the reader.
    return done && flush_served_ >= ticket && last_export_ok_;
}

void MeterProvider::reader_main() {
    std::unique_lock lock(reader_mutex_);
    // The steady clock keeps the schedule unaffected by changes to the system time.
    auto next_periodic = std::chrono::steady_clock::now() + interval_;
    while (!stopping_) {
        reader_condvar_.wait_until(lock, next_periodic,
                                   [&] { return stopping_ || flush_requested_ > flush_served_; });
        if (stopping_) break;
        const auto now = std::chrono::steady_clock::now();
        const bool periodic = now >= next_periodic;
        // A flush asked for while an export is running needs a fresh collection,
        // so take the ticket before collecting.
        const std::uint64_t ticket = flush_requested_;
        if (!periodic && ticket == flush_served_) continue;
        // Counting from now avoids a burst of missed runs. With a 60 s interval, an export lasting
        // from 60 s to 130 s is followed by one run at once, then the next is due at 190 s.
        // Flushes alone do not move the schedule.
        if (periodic) next_periodic = now + interval_;

        lock.unlock();
        const ResourceMetricsData data = collect();
        // An empty collection counts as success, so a flush with nothing to report returns true.
        const bool ok = data.empty() || exporter_->export_metrics(data);
        lock.lock();

        flush_served_ = ticket;
        last_export_ok_ = ok;
        reader_condvar_.notify_all();
    }
}

}  // namespace hcx::telemetry
