#pragma once

#include "platform/dispatch/Executor.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The notification names the application observes.
inline constexpr std::string_view NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";
inline constexpr std::string_view NSWorkspaceWillSleepNotification = "NSWorkspaceWillSleepNotification";
inline constexpr std::string_view NSWorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";

// A notification centre: the application's default centre (will-terminate)
// or the workspace's (sleep and wake). On Linux nothing posts on its own:
// the application shell posts will-terminate when it quits, and a test (or
// a session watcher) posts sleep and wake.
//
// Threads: addObserver and post are callable from any thread. An observer
// runs on its queue: at once, inside post, when post is called on that
// queue; otherwise posted to it. Lifetime: the token addObserver returns is
// the registration; dropping its last copy removes the observer, and a
// delivery already posted but not yet run is then skipped. The queues must
// outlive their observers.
class NotificationCenter {
public:
    using Block = std::function<void()>;

    [[nodiscard]] std::shared_ptr<void> addObserver(std::string_view name, Executor& queue, Block block);
    // Delivers name to the observers registered for it now, in the order
    // they were added.
    void post(std::string_view name);
    // Observers currently registered for name.
    std::size_t observerCount(std::string_view name) const;

private:
    struct Observer {
        std::string name;
        Executor* queue;
        Block block;
    };

    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<Observer>> observers_;
};

} // namespace platform
