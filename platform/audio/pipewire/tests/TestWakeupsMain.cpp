// pipewire-test-wakeups SECONDS PERIOD-MS: how late this machine wakes a
// real-time thread. A thread at the priority of PipeWire's data threads
// (SCHED_FIFO 88, where the process may have it) sleeps to absolute times
// 1 ms apart for SECONDS and prints its policy, its worst wake-up lateness
// and how often it waited longer than half of PERIOD-MS (a graph period:
// every data thread of a cycle must have run before the next one starts,
// so one woken that late may miss its cycle; the wake-ups that one wait made
// late count once), then on a second line when (seconds from its start, the
// first 20). A run of the call beside it tells a break from a lost
// processor apart from one of the audio path.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::int64_t nanos(const timespec& t)
{
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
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
    const sched_param priority{88};
    const bool realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;

    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const std::int64_t end = nanos(next) + duration;
    const std::int64_t start = nanos(next);
    std::int64_t worst = 0, wakeups = 0, longWaits = 0, past5ms = 0;
    bool waiting = false; // the last wake-up was one of a long wait's
    std::vector<double> lateAt;
    lateAt.reserve(20);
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
        worst = late > worst ? late : worst;
        past5ms += late > 5'000'000;
        if (late > longWait && !waiting) {
            ++longWaits;
            if (lateAt.size() < 20)
                lateAt.push_back(double(nanos(next) - start) / 1e9);
        }
        waiting = late > longWait;
        ++wakeups;
    }
    std::printf("%s: %lld wake-ups, worst %.1f ms late, %lld later than 5 ms, "
                "%lld waits longer than half a graph period (%.1f ms)\n",
        realTime ? "SCHED_FIFO 88" : "not real-time (SCHED_OTHER)", static_cast<long long>(wakeups), double(worst) / 1e6,
        static_cast<long long>(past5ms), static_cast<long long>(longWaits), double(longWait) / 1e6);
    std::printf("those waits at (s):");
    for (double at : lateAt)
        std::printf(" %.2f", at);
    std::printf("\n");
    return 0;
}
