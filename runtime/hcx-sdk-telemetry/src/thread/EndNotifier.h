#pragma once
// The one-permit notifier a processor's destruction uses to end its session.
// notify() may come from any thread and before anyone waits: the permit is
// kept until a waiter takes it.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace hcx::telemetry {

class EndNotifier : public std::enable_shared_from_this<EndNotifier> {
public:
    explicit EndNotifier(asio::io_context& runtime) : runtime_(runtime) {}

    // Any thread. Stores the permit and wakes a waiter on the telemetry thread.
    void notify();

    // Telemetry thread only, one wait at a time. Calls `done(true)` once
    // notified, or `done(false)` at `deadline`; with `take` the permit is
    // consumed. `done` runs later on the telemetry thread, never inside this
    // call.
    void async_wait(std::chrono::steady_clock::time_point deadline, bool take, std::function<void(bool)> done);

    // The order in which this session was ended among the service's sessions;
    // guarded by the service's wait_mutex, 0 until ended.
    std::uint64_t close_number = 0;

private:
    void check(std::function<void(bool)> done);

    asio::io_context& runtime_;
    std::atomic<bool> permit_{false};
    // Telemetry thread only:
    std::optional<asio::steady_timer> timer_;
    std::chrono::steady_clock::time_point deadline_{};
    bool take_ = false;
};

}  // namespace hcx::telemetry
