/*
 * Opens and closes a processor's telemetry session and reads its settings from the environment.
 * open creates the stats and the end notifier, shares them with a session task queued on the
 * service's runtime, and returns a handle to the same objects. close numbers the session, notifies
 * it and, for the last live processor, blocks until the sessions ended so far have finished. It
 * must therefore not run on the telemetry thread, which has to carry out those very tasks.
 */
#include "hcx/telemetry/TelemetryHandle.h"

#include "hcx/common/Version.h"
#include "hcx/telemetry/SdkInfo.h"
#include "hcx/telemetry/TelemetryService.h"
#include "session/Session.h"
#include "thread/EndNotifier.h"
#include "thread/ServiceState.h"
#include "utils/Environment.h"

#include "hcx/common/Environment.h"

#include <asio/io_context.hpp>

#include <cmath>

namespace hcx {
namespace telemetry {

std::uint64_t read_interval_seconds() {
    constexpr std::uint64_t kDefaultSeconds = 5;
    const auto text = read_unicode(read_process_environment, "HCX_TELEMETRY_INTERVAL");
    if (!text) return kDefaultSeconds;
    return parse_unsigned_decimal(*text).value_or(kDefaultSeconds);
}

// Converts decibels to a squared amplitude: the default of -40 dB gives 10^-2 = 0.01, and squared
// 0.0001.
float read_snr_speech_threshold() {
    constexpr float kDefaultDb = -40.0f;
    const auto text = read_unicode(read_process_environment, "HCX_SDK_OTEL_SNR_SPEECH_THRESHOLD");
    const float db = text ? parse_decimal_f32(*text).value_or(kDefaultDb) : kDefaultDb;
    const float amplitude = std::pow(10.0f, db / 20.0f);
    return amplitude * amplitude;
}

}  // namespace telemetry

TelemetryHandle::TelemetryHandle(std::shared_ptr<TelemetryStats> stats,
                                 std::shared_ptr<telemetry::EndNotifier> session_end,
                                 std::shared_ptr<TelemetryService> service)
    : stats_(std::move(stats)), session_end_(std::move(session_end)), service_(std::move(service)) {}

TelemetryHandle& TelemetryHandle::operator=(TelemetryHandle&& other) noexcept {
    if (this != &other) {
        // The current session has to be ended before its pointers are overwritten. This may block
        // like any other close.
        close();
        stats_ = std::move(other.stats_);
        session_end_ = std::move(other.session_end_);
        service_ = std::move(other.service_);
    }
    return *this;
}

std::optional<TelemetryHandle> TelemetryHandle::open(const std::shared_ptr<TelemetryService>& service,
                                                     std::string_view model_id, std::uint32_t wrapper_id,
                                                     float& snr_speech_threshold) {
    telemetry::SessionArgs args;
    args.sdk_version = std::string(kSdkVersion);
    args.model_id = std::string(model_id);
    args.wrapper_id = wrapper_id;
    // Seconds beyond what the duration holds are far past the 60 s cap anyway.
    const std::uint64_t seconds = telemetry::read_interval_seconds();
    args.interval = std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(seconds, 1ull << 40)));
    // Set before the service check, so the caller gets a threshold even when no handle is
    // returned.
    snr_speech_threshold = telemetry::read_snr_speech_threshold();
    auto stats = std::make_shared<TelemetryStats>();

    if (!service) return std::nullopt;

    const std::shared_ptr<telemetry::ServiceState>& state = service->state();
    auto session_end = std::make_shared<telemetry::EndNotifier>(service->runtime());
    args.stats = stats;
    args.session_end = session_end;
    args.service = state;

    // Counted before the task is queued: the telemetry thread could otherwise finish it first and
    // take the unsigned count below zero.
    state->pending_sessions.fetch_add(1, std::memory_order_acq_rel);
    telemetry::run_session(service->runtime(), std::move(args));
    state->live_sessions.fetch_add(1, std::memory_order_acq_rel);
    return TelemetryHandle(std::move(stats), std::move(session_end), service);
}

void TelemetryHandle::close() {
    // A null notifier marks a handle that is already closed or was moved from.
    if (!session_end_) return;
    telemetry::ServiceState& state = *service_->state();
    {
        std::lock_guard lock(state.wait_mutex);
        // The number must be in place before notify(). A task that finished while it was still 0
        // would erase nothing, and the number inserted afterwards would stay in the set and block
        // the last close forever.
        session_end_->close_number = ++state.ended_count;
        state.ending.insert(session_end_->close_number);
    }
    session_end_->notify();

    if (state.live_sessions.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Last live processor: wait for the sessions that have ended so far,
        // this one included, but not for sessions of processors created
        // meanwhile (their owners may be waiting on us).
        std::unique_lock lock(state.wait_mutex);
        const std::uint64_t horizon = state.ended_count;
        // The set is sorted, so its smallest number decides. With a horizon of 5, a remaining 4
        // keeps the wait going, while a remaining 6 does not.
        state.wait_condvar.wait(lock, [&] { return state.ending.empty() || *state.ending.begin() > horizon; });
    }

    session_end_.reset();
    stats_.reset();
    service_.reset();
}

}  // namespace hcx
