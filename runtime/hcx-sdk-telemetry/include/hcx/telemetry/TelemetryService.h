#pragma once
// The process-wide telemetry service: the thread "hcx-telemetry" running a
// single-threaded event loop on which every processor's session task runs.
//
// The first processor creation starts it through global(); it then lives
// until the process ends (no shutdown) and later processors reuse it. When the
// thread or its event loop cannot be started, global() returns null for the
// rest of the process and processors simply have no telemetry.

#include <cstddef>
#include <future>
#include <memory>
#include <pthread.h>

namespace asio {
class io_context;
}

namespace hcx {

namespace telemetry {
struct ServiceState;
}

class TelemetryService {
public:
    // The process-wide service, started on the first call; null when
    // unavailable. Concurrent first callers block until the outcome is stored.
    // Never retried and never released.
    static std::shared_ptr<TelemetryService> global();

    // Starts a service of its own: spawns the thread, waits until its event
    // loop replies, and returns it, or null on failure. global() calls it once.
    static std::shared_ptr<TelemetryService> start();

    // Stops the event loop and joins the thread. The process-wide service is
    // never destroyed; a service made by start() for a narrower owner ends
    // when its last reference (every TelemetryHandle holds one) goes.
    ~TelemetryService();
    TelemetryService(const TelemetryService&) = delete;
    TelemetryService& operator=(const TelemetryService&) = delete;

    asio::io_context& runtime() const noexcept { return *runtime_; }
    const std::shared_ptr<telemetry::ServiceState>& state() const noexcept { return state_; }

    std::size_t live_sessions() const noexcept;
    std::size_t pending_sessions() const noexcept;

private:
    TelemetryService(asio::io_context& runtime, pthread_t thread);
    // Body of the thread "hcx-telemetry": builds the event loop, replies with
    // it (or a failure) and runs it until the service is destroyed.
    static void thread_main(std::promise<asio::io_context*> reply);

    asio::io_context* runtime_;
    pthread_t thread_;
    std::shared_ptr<telemetry::ServiceState> state_;
};

}  // namespace hcx
