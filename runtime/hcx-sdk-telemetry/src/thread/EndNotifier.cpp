#include "thread/EndNotifier.h"

#include <asio/post.hpp>

namespace hcx::telemetry {

void EndNotifier::notify() {
    permit_.store(true, std::memory_order_release);
    // The timer is touched only on the telemetry thread; a wake-up that runs
    // while nobody waits does nothing, and the next wait sees the permit.
    asio::post(runtime_, [self = shared_from_this()] {
        if (self->timer_) self->timer_->cancel();
    });
}

void EndNotifier::async_wait(std::chrono::steady_clock::time_point deadline, bool take,
                             std::function<void(bool)> done) {
    deadline_ = deadline;
    take_ = take;
    check(std::move(done));
}

// The pending `done` travels with the timer's handler rather than living in
// this object, so a runtime torn down mid-wait releases it (and the session it
// holds) instead of keeping a reference cycle with the notifier.
void EndNotifier::check(std::function<void(bool)> done) {
    const bool notified =
        take_ ? permit_.exchange(false, std::memory_order_acq_rel) : permit_.load(std::memory_order_acquire);
    if (notified || std::chrono::steady_clock::now() >= deadline_) {
        asio::post(runtime_, [done = std::move(done), notified] { done(notified); });
        return;
    }
    if (!timer_) timer_.emplace(runtime_);
    timer_->expires_at(deadline_);
    // Expiry and cancellation (a notification) both lead back here.
    timer_->async_wait([self = shared_from_this(), done = std::move(done)](const std::error_code&) mutable {
        self->check(std::move(done));
    });
}

}  // namespace hcx::telemetry
