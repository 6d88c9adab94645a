#include "thread/EndNotifier.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace hcx::telemetry {

void EndNotifier::notify() {
    permit_.store(true, std::memory_order_release);
    // The timer is touched only on the telemetry thread; a wake-up that runs
    // before anyone waits finds no timer, and the waiter then sees the permit.
    asio::post(runtime_, [self = shared_from_this()] {
        if (self->timer_) self->timer_->cancel();
    });
}

asio::awaitable<bool> EndNotifier::wait(std::chrono::steady_clock::time_point deadline, bool take) {
    for (;;) {
        const bool notified = take ? permit_.exchange(false, std::memory_order_acq_rel)
                                   : permit_.load(std::memory_order_acquire);
        if (notified) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        if (!timer_) timer_.emplace(runtime_);
        timer_->expires_at(deadline);
        std::error_code ignored;
        co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace hcx::telemetry
