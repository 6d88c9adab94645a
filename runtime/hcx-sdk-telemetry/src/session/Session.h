#pragma once
// One processor's usage session: a task on the telemetry thread that, once
// its start delay is over, registers the fifteen usage instruments on the
// meter "hcx_usage" (when export is on), waits for the processor's end,
// flushes when it is the last registered session, and removes its callbacks.

#include "hcx/telemetry/TelemetryStats.h"
#include "metrics/MeterProvider.h"

namespace asio {
class io_context;
}

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hcx::telemetry {

class EndNotifier;
struct ServiceState;

struct SessionArgs {
    std::string sdk_version;
    std::string model_id;
    std::uint32_t wrapper_id = 0;
    std::chrono::seconds interval{5};
    std::shared_ptr<TelemetryStats> stats;
    std::shared_ptr<EndNotifier> session_end;
    std::shared_ptr<ServiceState> service;  // pending_sessions, wait_mutex, wait_condvar, the pipeline
};

// Queues the session task on the telemetry runtime; returns at once. The task
// runs its steps on the telemetry thread. Its last act, also when the runtime
// is torn down before it completes, marks the session finished for the
// destroy-side wait.
void run_session(asio::io_context& runtime, SessionArgs args);

// Calls `then` on the telemetry thread once the end permit is taken.
void wait_for_end(const std::shared_ptr<EndNotifier>& session_end, std::function<void()> then);

// Unique within the process, and unlikely to repeat across processes.
std::string make_session_id();

// "session.id", "sdk.version" (version, "-", wrapper display name), "model.id".
Attributes session_attributes(std::string session_id, std::string_view sdk_version, std::uint32_t wrapper_id,
                              std::string model_id);

// Registers the fifteen instruments in their fixed order, each with a callback
// holding a weak reference to `stats`. Returns the registrations, for removal.
std::vector<CallbackId> register_instruments(Meter& meter, const std::shared_ptr<TelemetryStats>& stats,
                                             std::shared_ptr<const Attributes> attributes);

}  // namespace hcx::telemetry
