/*
 * Runs one usage session per processor and defines the instruments it reports. run_session posts
 * the first step; the start delay, registration, wait for the end and teardown then follow one
 * another, each pending handler holding the session alive. While registered, the instrument
 * callbacks read the shared TelemetryStats through weak references. Whichever way a session goes,
 * finish takes it out of the ServiceState bookkeeping under the wait mutex, which is what a
 * closing handle waits for.
 */
#include "session/Session.h"

#include "hcx/telemetry/SdkInfo.h"
#include "thread/EndNotifier.h"
#include "thread/ServiceState.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <variant>

namespace hcx::telemetry {
namespace {

using Value = std::variant<std::uint64_t, double>;
using Reader = std::optional<Value> (*)(TelemetryStats&);

// Caps the start delay only: an interval of 300 s still registers after 60 s.
constexpr auto kMaxStartDelay = std::chrono::seconds(60);

// Always yields a value, so a total of 0 is still reported, unlike the readers that return nullopt
// to skip a collection.
std::optional<Value> report_u64(std::uint64_t value) { return Value(value); }

// Average over the calls since the previous collection; the cells keep the
// totals seen then.
struct AverageCells {
    std::atomic<std::uint64_t> last_sum{0};
    std::atomic<std::uint64_t> last_calls{0};
};

// Swaps the current totals into the cells and divides the differences. If the last collection saw
// 900 ns over 3 calls and this one sees 1500 ns over 5, the result is 600 / 2 = 300 ns. The two
// totals are loaded separately, so a call recorded in between can skew one average slightly.
std::optional<Value> average_duration(TelemetryStats& stats, AverageCells& cells) {
    const std::uint64_t sum = stats.process_duration_sum_ns.load(std::memory_order_relaxed);
    const std::uint64_t calls = stats.process_calls.load(std::memory_order_relaxed);
    const std::uint64_t previous_sum = cells.last_sum.exchange(sum, std::memory_order_relaxed);
    const std::uint64_t previous_calls = cells.last_calls.exchange(calls, std::memory_order_relaxed);
    // No new calls means no point for this interval. The check also rules out a division by zero
    // and an unsigned wrap in the divisor below.
    if (calls <= previous_calls) return std::nullopt;
    // A sum below the previous one counts as 0 instead of wrapping to a huge unsigned number.
    const std::uint64_t delta = sum < previous_sum ? 0 : sum - previous_sum;
    return Value(static_cast<double>(delta) / static_cast<double>(calls - previous_calls));
}

// Both energies are taken before either is checked, so a collection that reports nothing has still
// taken both. A signal of 100 against a noise of 1 gives 20 dB.
std::optional<Value> signal_to_noise(TelemetryStats& stats) {
    const double signal = atomic_take_f64(stats.snr_signal_energy);
    const double noise = atomic_take_f64(stats.snr_noise_energy);
    if (!(noise > 0.0)) return std::nullopt;  // also drops a NaN sum
    const double ratio_db = 10.0 * std::log10(signal / noise);
    // A signal of 0 makes the logarithm minus infinity and a negative one makes it NaN; neither is
    // reported.
    if (!std::isfinite(ratio_db)) return std::nullopt;
    return Value(ratio_db);
}

// Pairs what is exported with the way to read it. The reader is a plain function pointer, so the
// lambdas in the table cannot capture anything and get the stats as their argument.
struct InstrumentSpec {
    InstrumentDescriptor descriptor;
    Reader read;  // null for the average, which needs its own cells
};

// Built on the first call and shared by all sessions; the order here is the order of registration.
// The size must match the number of entries: too small does not compile, while too large leaves
// empty specs at the end whose null reader register_instruments would take for the average.
const std::array<InstrumentSpec, 15>& instrument_specs() {
    using K = InstrumentKind;
    using T = ValueType;
    static const std::array<InstrumentSpec, 15> specs = {{
        {{"usage.processed", K::ObservableCounter, T::U64, "ms",
          "Cumulative duration of audio processed this session."},
         [](TelemetryStats& s) { return report_u64(s.processed_ms.load(std::memory_order_acquire)); }},
        {{"audio.sample_rate", K::ObservableGauge, T::U64, "Hz",
          "Sample rate of the audio stream configured for this session."},
         [](TelemetryStats& s) { return report_u64(s.sample_rate.load(std::memory_order_relaxed)); }},
        {{"audio.channels", K::ObservableGauge, T::U64, "",
          "Number of audio channels configured for this session."},
         [](TelemetryStats& s) { return report_u64(s.channels.load(std::memory_order_relaxed)); }},
        {{"audio.frame_size", K::ObservableGauge, T::U64, "{samples}",
          "Number of samples per processing frame (per channel) configured for this session."},
         [](TelemetryStats& s) { return report_u64(s.frame_size.load(std::memory_order_relaxed)); }},
        {{"processor.output_delay", K::ObservableGauge, T::U64, "{samples}",
          "Algorithmic delay introduced by the enhancement model, measured in samples."},
         [](TelemetryStats& s) { return report_u64(s.output_delay.load(std::memory_order_relaxed)); }},
        {{"processor.enhancement_level", K::ObservableGauge, T::F64, "",
          "Current enhancement strength on a scale from 0.0 to 1.0."},
         [](TelemetryStats& s) {
             // Value holds only a 64-bit integer or a double, so the float is widened.
             return std::optional<Value>(Value(static_cast<double>(load_f32(s.enhancement_level))));
         }},
        {{"processor.bypass", K::ObservableGauge, T::U64, "",
          "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing active)."},
         [](TelemetryStats& s) {
             return report_u64(s.bypass.load(std::memory_order_relaxed) ? 1 : 0);
         }},
        {{"processor.vad_created", K::ObservableGauge, T::U64, "",
          "Whether a voice activity detection (VAD) context has been created for this session (1 = created, 0 = "
          "not created)."},
         [](TelemetryStats& s) {
             return report_u64(s.vad_created.load(std::memory_order_acquire) ? 1 : 0);
         }},
        {{"experimental.processor.realtime_violations", K::ObservableCounter, T::U64, "",
          "Cumulative number of process() calls that exceeded the audio buffer duration, indicating real-time "
          "budget overruns."},
         [](TelemetryStats& s) { return report_u64(s.realtime_violations.load(std::memory_order_relaxed)); }},
        {{"experimental.processor.process_duration_avg", K::ObservableGauge, T::F64, "ns",
          "Average wall-clock time spent inside process() per call over the last export interval."},
         nullptr},
        {{"experimental.processor.process_duration_max", K::ObservableGauge, T::U64, "ns",
          "Peak wall-clock time spent inside process() in any single call during the last export interval."},
         [](TelemetryStats& s) -> std::optional<Value> {
             // Taking the peak and setting it to 0 in one atomic step starts the next interval
             // without losing a call recorded in between.
             const std::uint64_t peak = s.process_duration_max_ns.exchange(0, std::memory_order_relaxed);
             // A peak of 0 means nothing was recorded since the last collection, so no point is
             // sent.
             if (peak == 0) return std::nullopt;
             return Value(peak);
         }},
        {{"experimental.vad.speech_duration", K::ObservableCounter, T::U64, "ms",
          "Cumulative duration of audio frames classified as containing speech by the voice activity detector."},
         [](TelemetryStats& s) { return report_u64(s.vad_speech_ms.load(std::memory_order_relaxed)); }},
        {{"experimental.audio.input_clipping_samples", K::ObservableCounter, T::U64, "{samples}",
          "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping)."},
         [](TelemetryStats& s) { return report_u64(s.input_clipping_samples.load(std::memory_order_relaxed)); }},
        {{"experimental.audio.output_clipping_samples", K::ObservableCounter, T::U64, "{samples}",
          "Cumulative number of output samples whose absolute value reached or exceeded 1.0 (full-scale "
          "clipping) after enhancement."},
         [](TelemetryStats& s) { return report_u64(s.output_clipping_samples.load(std::memory_order_relaxed)); }},
        {{"experimental.audio.snr", K::ObservableGauge, T::F64, "dB",
          "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
          "10*log10(signal_power / noise_power) where noise is the residual between the original and enhanced "
          "signal. Not reported during bypass."},
         &signal_to_noise},
    }};
    return specs;
}

// The generic lambda hands observe the type the variant holds, so integers are not converted to
// double on the way.
void report(Observer& observer, const Value& value, const std::shared_ptr<const Attributes>& attributes) {
    std::visit([&](auto v) { observer.observe(v, attributes); }, value);
}

}  // namespace

std::string make_session_id() {
    // A random per-process tag keeps ids of different processes apart; the
    // counter keeps every id of this process distinct.
    static const std::uint64_t process_tag = [] {
        std::random_device device;
        // Two draws fill the tag, the first one forming the upper half.
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t number = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    // The longest id takes 16 hex digits, a dash, 20 decimal digits and the terminator, 38
    // characters in all. With a tag of 255 the first id would read "00000000000000ff-1".
    char text[40];
    std::snprintf(text, sizeof text, "%016llx-%llu", static_cast<unsigned long long>(process_tag),
                  static_cast<unsigned long long>(number));
    return text;
}

Attributes session_attributes(std::string session_id, std::string_view sdk_version, std::uint32_t wrapper_id,
                              std::string model_id) {
    std::string version(sdk_version);
    version += '-';
    version += sdk_wrapper_display_name(wrapper_id);
    return Attributes{{"session.id", std::move(session_id)},
                      {"sdk.version", std::move(version)},
                      {"model.id", std::move(model_id)}};
}

// Each callback shares the one attributes object but holds the stats weakly. It locks them for the
// length of one read, and once the last owner has let go it reports nothing.
std::vector<CallbackId> register_instruments(Meter& meter, const std::shared_ptr<TelemetryStats>& stats,
                                             std::shared_ptr<const Attributes> attributes) {
    std::vector<CallbackId> ids;
    ids.reserve(instrument_specs().size());
    for (const InstrumentSpec& instrument : instrument_specs()) {
        std::weak_ptr<TelemetryStats> weak = stats;
        Callback callback;
        // A null reader selects the average, the one instrument that has to remember totals
        // between collections.
        if (instrument.read != nullptr) {
            callback = [weak, attributes, read = instrument.read](Observer& observer) {
                const std::shared_ptr<TelemetryStats> strong = weak.lock();
                if (!strong) return;
                if (const auto value = read(*strong)) report(observer, *value, attributes);
            };
        } else {
            // The cells are created per registration, so sessions do not mix their averages. They
            // hold atomics, which can be neither copied nor moved, and a shared pointer lets the
            // lambda carry them anyway.
            callback = [weak, attributes, cells = std::make_shared<AverageCells>()](Observer& observer) {
                const std::shared_ptr<TelemetryStats> strong = weak.lock();
                if (!strong) return;
                if (const auto value = average_duration(*strong, *cells)) report(observer, *value, attributes);
            };
        }
        ids.push_back(meter.register_callback(instrument.descriptor, std::move(callback)));
    }
    return ids;
}

// With the latest possible deadline only a notification can complete the wait, so the flag passed
// to the handler says nothing new and is ignored.
void wait_for_end(const std::shared_ptr<EndNotifier>& session_end, std::function<void()> then) {
    session_end->async_wait(std::chrono::steady_clock::time_point::max(), /*take=*/true,
                            [then = std::move(then)](bool) { then(); });
}

namespace {

// One session task: a chain of steps on the telemetry thread, kept alive by
// the handler that runs its next step.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(SessionArgs args) : args_(std::move(args)) {}
    // Covers a runtime torn down with a step still pending: dropping the handler destroys the
    // session, which then still reports itself finished. After a normal end() this call does
    // nothing.
    ~Session() { finish(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Start delay. It ends early when the processor is destroyed, so that the
    // destruction of the last processor never waits out up to a minute.
    void start() {
        const auto delay = std::min<std::chrono::seconds>(args_.interval, kMaxStartDelay);
        // The permit is only looked at here, not taken. Were it consumed, a processor destroyed
        // during the delay would leave the wait in register_usage without a permit, and the
        // session would never end.
        args_.session_end->async_wait(std::chrono::steady_clock::now() + delay, /*take=*/false,
                                      [self = shared_from_this()](bool) { self->register_usage(); });
    }

private:
    // Also runs when the processor ended during the delay. The session is then registered all the
    // same, and the wait at the bottom finds the permit already there and goes on to end().
    void register_usage() {
        attributes_ = std::make_shared<const Attributes>(
            session_attributes(make_session_id(), args_.sdk_version, args_.wrapper_id, args_.model_id));
        pipeline_ = &args_.service->pipeline.get();
        // Without a provider meter_ stays empty, which tells end() to skip the flush and the
        // removal. The session still waits for its end, so the bookkeeping is the same either way.
        if (pipeline_->provider) {
            pipeline_->registered_sessions.fetch_add(1, std::memory_order_acq_rel);
            args_.stats->collection_enabled.store(true, std::memory_order_release);
            meter_.emplace(pipeline_->provider->meter("hcx_usage"));
            registrations_ = register_instruments(*meter_, args_.stats, attributes_);
        }
        wait_for_end(args_.session_end, [self = shared_from_this()] { self->end(); });
    }

    // The order matters. The flush comes while the callbacks are registered and the stats alive,
    // since a callback whose stats are gone reports nothing; removal and release follow, and
    // finish() comes last.
    void end() {
        if (meter_) {
            // The final export is bounded by the exporter's own timeout; its
            // outcome does not matter here.
            if (pipeline_->registered_sessions.fetch_sub(1, std::memory_order_acq_rel) == 1)
                pipeline_->provider->force_flush(pipeline_->export_timeout);
            // The session's callbacks go with it, so a host that recreates
            // processors does not pile up dead callbacks on every collection.
            for (const CallbackId id : registrations_) meter_->remove_callback(id);
            registrations_.clear();
            meter_.reset();
        }
        // Everything is let go before finish() wakes the destroy side, so a handle that returns
        // from its wait does not find the session still holding the stats.
        attributes_.reset();
        args_.stats.reset();
        args_.sdk_version.clear();
        args_.model_id.clear();
        finish();
    }

    // The last act, exactly once: with the wait mutex held, mark the session
    // finished and wake the destroy side.
    void finish() {
        // After a normal run the destructor calls this a second time, and the flag turns that call
        // into a no-op.
        if (finished_) return;
        finished_ = true;
        ServiceState& service = *args_.service;
        {
            // Waiters test the set under this mutex. Changing it without the lock could slip in
            // between a waiter's test and its sleep, and the wake-up would be missed.
            std::lock_guard lock(service.wait_mutex);
            // A close number of 0 means the handle was not closed, as when the runtime is torn
            // down first, so there is nothing to erase.
            if (args_.session_end->close_number != 0) service.ending.erase(args_.session_end->close_number);
            service.pending_sessions.fetch_sub(1, std::memory_order_acq_rel);
        }
        // args_ still owns a reference to the state, so it outlives this call even if the woken
        // thread drops its own at once.
        service.wait_condvar.notify_all();
    }

    SessionArgs args_;
    std::shared_ptr<const Attributes> attributes_;
    MetricPipeline* pipeline_ = nullptr;
    // Engaged only between a registration with export on and end().
    std::optional<Meter> meter_;
    std::vector<CallbackId> registrations_;
    bool finished_ = false;
};

}  // namespace

// Once this returns, the posted handler is the session's only owner. If the runtime is destroyed
// before running it, the session goes with it and its destructor does the finishing.
void run_session(asio::io_context& runtime, SessionArgs args) {
    auto session = std::make_shared<Session>(std::move(args));
    asio::post(runtime, [session] { session->start(); });
}

}  // namespace hcx::telemetry
