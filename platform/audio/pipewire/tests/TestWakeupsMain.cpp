// pipewire-test-wakeups SECONDS PERIOD-MS: how late this machine wakes a
// real-time thread. On every processor the process may run on, a thread
// pinned there at the priority of PipeWire's data threads (SCHED_FIFO 88,
// where the process may have it) sleeps to absolute times 1 ms apart for
// SECONDS. A virtual machine can stop one of its processors and leave the
// others running, and a kernel that does not preempt its own work leaves a
// woken real-time thread waiting until the task on its processor leaves the
// kernel, so each processor is watched. Prints the policy, the worst
// wake-up lateness and how often a thread waited longer than half of
// PERIOD-MS (the shortest graph period the caller cares about: every data
// thread of a cycle must have run before the next one starts, so one woken
// that late may miss its cycle; the wake-ups that one wait made late count
// once), then on a second line when each such wait began (seconds from the
// start, in order, on any processor) and how late it made a wake-up at
// worst (ms), as "at/ms". The caller judges them against the period the
// graph really ran.
// A run of the call beside it tells a break from a lost processor apart
// from one of the audio path.

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::int64_t nanos(const timespec& t)
{
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Watch {
    int cpu = 0;
    bool realTime = false;
    std::int64_t worst = 0, wakeups = 0, past5ms = 0;
    struct Wait {
        double at; // seconds from the start
        double worstMs;
    };
    std::vector<Wait> longWaits;
};

// One processor's thread: sleeps to absolute 1-ms steps from start to end.
void watch(Watch& w, std::int64_t start, std::int64_t end, std::int64_t longWait)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(w.cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    const sched_param priority{88};
    w.realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;

    timespec next{start / 1'000'000'000, start % 1'000'000'000};
    bool waiting = false; // the last wake-up was one of a long wait's
    while (nanos(next) < end) {
        next.tv_nsec += 1'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t late = nanos(now) - nanos(next);
        w.worst = std::max(w.worst, late);
        w.past5ms += late > 5'000'000;
        if (late > longWait) {
            if (!waiting)
                w.longWaits.push_back({double(nanos(next) - start) / 1e9, 0.0});
            w.longWaits.back().worstMs = std::max(w.longWaits.back().worstMs, double(late) / 1e6);
        }
        waiting = late > longWait;
        ++w.wakeups;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::atof(argv[1]) <= 0 || std::atof(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: pipewire-test-wakeups SECONDS PERIOD-MS\n");
        return 2;
    }
    const auto duration = std::int64_t(std::atof(argv[1]) * 1e9);
    const auto period = std::int64_t(std::atof(argv[2]) * 1e6);
    const std::int64_t longWait = period / 2;

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("pipewire-test-wakeups: sched_getaffinity");
        return 1;
    }
    std::vector<Watch> watches;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            watches.emplace_back().cpu = cpu;

    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t start = nanos(now);
    {
        std::vector<std::jthread> threads;
        for (Watch& w : watches)
            threads.emplace_back([&w, start, duration, longWait] { watch(w, start, start + duration, longWait); });
    }

    std::int64_t worst = 0, wakeups = 0, past5ms = 0;
    bool realTime = true;
    std::vector<Watch::Wait> at;
    for (const Watch& w : watches) {
        worst = std::max(worst, w.worst);
        wakeups += w.wakeups;
        past5ms += w.past5ms;
        realTime = realTime && w.realTime;
        at.insert(at.end(), w.longWaits.begin(), w.longWaits.end());
    }
    std::sort(at.begin(), at.end(), [](const Watch::Wait& a, const Watch::Wait& b) { return a.at < b.at; });
    std::printf("%s on %zu processors: %lld wake-ups, worst %.1f ms late, %lld later than 5 ms, "
                "%zu waits longer than half a graph period (%.1f ms)\n",
        realTime ? "SCHED_FIFO 88" : "not real-time (SCHED_OTHER)", watches.size(), static_cast<long long>(wakeups),
        double(worst) / 1e6, static_cast<long long>(past5ms), at.size(), double(longWait) / 1e6);
    std::printf("those waits at (s) / how late (ms):");
    for (const Watch::Wait& wait : at)
        std::printf(" %.2f/%.1f", wait.at, wait.worstMs);
    std::printf("\n");
    return 0;
}
