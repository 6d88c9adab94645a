#pragma once
// A processor's link to its telemetry session.
//
// hcx_processor_create calls open() once, after the model runner is built;
// hcx_processor_destroy calls close() once, after the block buffers are
// released and before the runner. The block path writes stats() through
// relaxed atomics only and never waits for the telemetry thread.

#include "hcx/telemetry/TelemetryStats.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace hcx {

class TelemetryService;

namespace telemetry {
class EndNotifier;
}

class TelemetryHandle {
public:
    // Reads "HCX_TELEMETRY_INTERVAL" (session start delay, seconds, default 5)
    // and "HCX_SDK_OTEL_SNR_SPEECH_THRESHOLD" (dB, default -40), stores the
    // mean-power threshold (10^(dB/20))^2 into `snr_speech_threshold`, and
    // spawns the processor's session task on `service`. Returns nothing when
    // `service` is null (the service is unavailable). Never fails otherwise.
    // The processor passes TelemetryService::global().
    static std::optional<TelemetryHandle> open(const std::shared_ptr<TelemetryService>& service,
                                               std::string_view model_id, std::uint32_t wrapper_id,
                                               float& snr_speech_threshold);

    // Ends the session. When this is the last live processor of the service,
    // blocks until every session that had ended by then has finished its
    // work, including the final export (bounded by the exporter's timeout).
    // Idempotent; the destructor closes a handle that is still open.
    void close();

    ~TelemetryHandle() { close(); }
    TelemetryHandle(TelemetryHandle&&) noexcept = default;
    TelemetryHandle& operator=(TelemetryHandle&& other) noexcept;
    TelemetryHandle(const TelemetryHandle&) = delete;
    TelemetryHandle& operator=(const TelemetryHandle&) = delete;

    TelemetryStats& stats() const noexcept { return *stats_; }

private:
    TelemetryHandle(std::shared_ptr<TelemetryStats> stats, std::shared_ptr<telemetry::EndNotifier> session_end,
                    std::shared_ptr<TelemetryService> service);

    std::shared_ptr<TelemetryStats> stats_;
    std::shared_ptr<telemetry::EndNotifier> session_end_;
    std::shared_ptr<TelemetryService> service_;
};

namespace telemetry {

// Session start delay from "HCX_TELEMETRY_INTERVAL": an optional "+" and
// decimal digits fitting 64 bits; anything else, or an absent or non-UTF-8
// value, gives 5 seconds.
std::uint64_t read_interval_seconds();

// Mean-power threshold from "HCX_SDK_OTEL_SNR_SPEECH_THRESHOLD" in dB; absent
// or unparsable gives -40 dB, that is 1e-4.
float read_snr_speech_threshold();

}  // namespace telemetry
}  // namespace hcx
