#pragma once
// The one-permit notifier a processor's destruction uses to end its session.
// notify() may come from any thread and before anyone waits: the permit is
// kept until a waiter takes it.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace hcx::telemetry {

class EndNotifier : public std::enable_shared_from_this<EndNotifier> {
public:
    explicit EndNotifier(asio::io_context& runtime) : runtime_(runtime) {}

    // Any thread. Stores the permit and wakes a waiter on the telemetry thread.
    void notify();

    // Telemetry thread only. Completes with true once notified, or with false
    // at `deadline`. With `take` the permit is consumed.
    asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline, bool take);

    // The order in which this session was ended among the service's sessions;
    // guarded by the service's wait_mutex, 0 until ended.
    std::uint64_t close_number = 0;

private:
    asio::io_context& runtime_;
    std::atomic<bool> permit_{false};
    std::optional<asio::steady_timer> timer_;  // telemetry thread only
};

}  // namespace hcx::telemetry
