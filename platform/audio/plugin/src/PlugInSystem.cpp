/*
 * Provides the process-wide host clock, a queue of timed work and a notice log, all kept in one
 * System object that is never destroyed. Posting turns a delay in nanoseconds into a due time in
 * clock ticks and files the work under it. In real mode a single detached worker thread runs what
 * is due; in manual mode the work waits until runGlobalQueue or flushGlobalQueue runs it on the
 * calling thread. Work runs with the mutex released, so it may post more work.
 */
#include "platform/audio/plugin/PlugInSystem.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace {

struct System {
    std::mutex mutex;
    std::condition_variable wake;
    bool manual = false;
    HostTimeBase timeBase{1, 1};
    // Atomic so that hostClockNow needs no lock: workerLoop and runGlobalQueue call it while they
    // hold the mutex.
    std::atomic<UInt64> manualNow{0};
    std::atomic<bool> manualClock{false};
    std::atomic<UInt64 (*)(void*)> clockSource{nullptr};
    std::atomic<void*> clockContext{nullptr};
    HostTimeBase clockSourceTimeBase{1, 1}; // under mutex
    // Due host time → work, in due order; equal times keep posting order.
    std::multimap<UInt64, std::function<void()>> queue;
    bool workerStarted = false;
    // True while the worker runs an item outside the lock; useManual and flushGlobalQueue wait for
    // it to clear.
    bool workerBusy = false;
    std::vector<std::string> log;
};

// Immortal: plug-ins may post work until the very end of the process.
System& sys()
{
    static auto* s = new System();
    return *s;
}

UInt64 realNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return UInt64(ts.tv_sec) * 1'000'000'000ull + UInt64(ts.tv_nsec);
}

void workerLoop()
{
    System& s = sys();
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.manual || s.queue.empty()) {
            s.wake.wait(lock);
            continue;
        }
        // Due times are host-clock times: compare them with the host clock,
        // whatever drives it.
        auto first = s.queue.begin();
        const UInt64 now = hostClockNow();
        if (first->first > now) {
            // Read directly, because hostClockTimeBase would lock the mutex this thread already
            // holds.
            const HostTimeBase base = s.clockSource.load(std::memory_order_acquire) ? s.clockSourceTimeBase : s.timeBase;
            // Ticks become nanoseconds as ticks * numer / denom: 24 ticks at 125/3 are 1000 ns.
            // The product is taken in 128 bits and capped so that the cast to a signed 64-bit
            // count stays in range.
            auto wait = std::chrono::nanoseconds(
                std::int64_t(std::min<unsigned __int128>((unsigned __int128)(first->first - now) * base.numer / base.denom,
                    std::numeric_limits<std::int64_t>::max())));
            // A clock source (a simulated world) may move at any pace: look again soon.
            if (s.clockSource.load(std::memory_order_acquire))
                wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1));
            s.wake.wait_for(lock, wait);
            continue;
        }
        // Taken out of the queue before unlocking, since the queue may be changed or cleared while
        // the work runs.
        auto work = std::move(first->second);
        s.queue.erase(first);
        s.workerBusy = true;
        lock.unlock();
        work();
        lock.lock();
        s.workerBusy = false;
        s.wake.notify_all();
    }
}

void post(UInt64 delayNanoseconds, std::function<void()> work)
{
    System& s = sys();
    // Worked out before the lock is taken: the tick conversion locks the same non-recursive mutex.
    UInt64 due = hostClockNow() + hostClockTicksForNanoseconds(delayNanoseconds);
    std::lock_guard lock(s.mutex);
    s.queue.emplace(due, std::move(work));
    // The first post in real mode starts the worker, which then lives as long as the process and
    // sleeps through manual periods.
    if (!s.manual && !s.workerStarted) {
        s.workerStarted = true;
        std::thread(workerLoop).detach();
    }
    // Wakes a worker that may be sleeping towards a later due time than the new item's.
    s.wake.notify_all();
}

} // namespace

UInt64 hostClockNow()
{
    System& s = sys();
    // A clock source takes precedence over the manual clock, and that over the real one.
    if (auto source = s.clockSource.load(std::memory_order_acquire))
        return source(s.clockContext.load(std::memory_order_acquire));
    return s.manualClock.load(std::memory_order_acquire) ? s.manualNow.load(std::memory_order_acquire) : realNow();
}

HostTimeBase hostClockTimeBase()
{
    System& s = sys();
    std::lock_guard lock(s.mutex);
    return s.clockSource.load(std::memory_order_acquire) ? s.clockSourceTimeBase : s.timeBase;
}

UInt64 hostClockTicksForNanoseconds(UInt64 nanoseconds)
{
    HostTimeBase base = hostClockTimeBase();
    // Rounds down: at 125/3, 1000 ns give 24 ticks.
    return UInt64((unsigned __int128)nanoseconds * base.denom / base.numer);
}

void globalQueueAsync(std::function<void()> work)
{
    post(0, std::move(work));
}

void globalQueueAfter(UInt64 nanoseconds, std::function<void()> work)
{
    post(nanoseconds, std::move(work));
}

void systemLogNotice(const char* message)
{
    System& s = sys();
    std::lock_guard lock(s.mutex);
    // Once 10,000 lines are held, further ones are dropped until takeLogLines empties the log.
    if (s.log.size() < 10'000)
        s.log.emplace_back(message ? message : "");
}

void PlugInSystemControl::useManual(HostTimeBase timeBase, UInt64 startTicks)
{
    System& s = sys();
    std::unique_lock lock(s.mutex);
    // Lets the worker finish its current item, so none is still running once manual mode begins.
    // Work on the worker must not call this, as it would wait for itself.
    s.wake.wait(lock, [&] { return !s.workerBusy; });
    s.manual = true;
    s.timeBase = timeBase;
    s.manualNow.store(startTicks, std::memory_order_release);
    s.manualClock.store(true, std::memory_order_release);
    s.queue.clear();
}

void PlugInSystemControl::useReal()
{
    System& s = sys();
    std::unique_lock lock(s.mutex);
    s.queue.clear();
    s.manual = false;
    s.manualClock.store(false, std::memory_order_release);
    s.timeBase = HostTimeBase{1, 1};
}

void PlugInSystemControl::setClockSource(UInt64 (*now)(void* context), void* context, HostTimeBase timeBase)
{
    System& s = sys();
    std::lock_guard lock(s.mutex);
    // From here until the new source is stored, readers that load null fall back to the manual or
    // real clock.
    s.clockSource.store(nullptr, std::memory_order_release);
    s.clockContext.store(context, std::memory_order_release);
    s.clockSourceTimeBase = timeBase;
    s.clockSource.store(now, std::memory_order_release);
    s.wake.notify_all();
}

void PlugInSystemControl::advanceClock(UInt64 ticks)
{
    // Only moves the clock; work that becomes due waits for the next runGlobalQueue.
    sys().manualNow.fetch_add(ticks, std::memory_order_acq_rel);
}

std::size_t PlugInSystemControl::runGlobalQueue()
{
    System& s = sys();
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(s.mutex);
            // Checked afresh for each item, so work posted without delay by a running item still
            // runs in this call.
            if (!s.manual || s.queue.empty() || s.queue.begin()->first > hostClockNow())
                return ran;
            work = std::move(s.queue.begin()->second);
            s.queue.erase(s.queue.begin());
        }
        work();
        ++ran;
    }
}

void PlugInSystemControl::flushGlobalQueue()
{
    System& s = sys();
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(s.mutex);
            // Takes the front item whatever its due time, and returns only when the queue is empty
            // and the worker idle. Work that keeps reposting itself would keep this loop going.
            s.wake.wait(lock, [&] { return !s.workerBusy; });
            if (s.queue.empty())
                return;
            work = std::move(s.queue.begin()->second);
            s.queue.erase(s.queue.begin());
        }
        work();
    }
}

std::size_t PlugInSystemControl::pendingGlobalWork()
{
    System& s = sys();
    std::lock_guard lock(s.mutex);
    return s.queue.size();
}

std::vector<std::string> PlugInSystemControl::takeLogLines()
{
    System& s = sys();
    std::lock_guard lock(s.mutex);
    return std::exchange(s.log, {});
}

} // namespace platform
