/*
 * Holds observers by weak reference, so the tokens held by callers decide who is registered. post
 * gathers the live matches under the lock, then runs or queues their blocks after releasing it,
 * which lets a block call back into the centre without deadlock.
 */
#include "platform/system/NotificationCenter.h"

#include <algorithm>

namespace platform {

std::shared_ptr<void> NotificationCenter::addObserver(std::string_view name, Executor& queue, Block block)
{
    auto observer = std::make_shared<Observer>(Observer{std::string(name), &queue, std::move(block)});
    std::lock_guard lock(mutex_);
    // Dropped tokens leave expired entries behind; they are cleared here, at the next
    // registration.
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(observer);
    return observer;
}

void NotificationCenter::post(std::string_view name)
{
    // Strong references keep the gathered observers alive until post returns, even if an earlier
    // block drops another's token.
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : observers_)
            if (auto observer = weak.lock(); observer && observer->name == name)
                targets.push_back(std::move(observer));
    }
    for (auto& observer : targets) {
        if (observer->queue->isCurrent()) {
            observer->block();
            continue;
        }
        observer->queue->post([weak = std::weak_ptr<Observer>(observer)] {
            if (auto live = weak.lock())
                live->block();
        });
    }
}

std::size_t NotificationCenter::observerCount(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    return std::count_if(observers_.begin(), observers_.end(), [name](const auto& weak) {
        auto observer = weak.lock();
        return observer && observer->name == name;
    });
}

} // namespace platform
