#include "hushcaster/entry/ProcessEnd.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace hushcaster {
namespace {

using namespace std::chrono_literals;

// What a child process reports through a pipe, and how it ended.
struct Ending {
    std::string marks;
    int status = -1;
};

// Runs `body` in a child process. The child's blocking item waits until
// the parent writes to `release` (it never does for a hung item); the marks
// are what the child wrote to its report pipe: "S" when it started, "T" at
// the first turn of its main actor while it waits, "F" when it was about to
// be forced out, "R" when endBlockingWork returned. The item is released
// once the child waits for it.
Ending runChild(bool teardownHung, std::chrono::milliseconds bound, bool releaseTheItem)
{
    int report[2];
    int release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(release[1]);
        {
            platform::DedicatedThreads blocking;
            // A model load or a feed read: it ends when its data comes.
            blocking.post([&] {
                char byte = 0;
                [[maybe_unused]] auto n = ::read(release[0], &byte, 1);
            });
            [[maybe_unused]] auto n = ::write(report[1], "S", 1);
            endBlockingWork(blocking, teardownHung, bound,
                {.turnMainActor =
                        [&, turned = false]() mutable {
                            if (!std::exchange(turned, true))
                                [[maybe_unused]] auto m = ::write(report[1], "T", 1);
                            std::this_thread::sleep_for(1ms);
                        },
                    .beforeForcedExit = [&] { [[maybe_unused]] auto m = ::write(report[1], "F", 1); }},
                7);
            n = ::write(report[1], "R", 1);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    Ending ending;
    char mark = 0;
    // The report pipe closes when the child ends, however it ends.
    while (::read(report[0], &mark, 1) == 1) {
        ending.marks += mark;
        if (mark == 'T' && releaseTheItem)
            [[maybe_unused]] auto n = ::write(release[1], "x", 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(report[0]);
    ::close(release[1]);
    return ending;
}

TEST(ProcessEnd, OnlyAHungTeardownOrWorkFarPastItsTimeEndsTheProcessAtOnce)
{
    struct Case {
        const char* name;
        bool teardownHung;
        std::chrono::milliseconds bound;
        bool releaseTheItem;
        std::string marks;
        int status;
    };
    const Case cases[] = {
        // A model load still running at quit ends by itself: waited for,
        // then the objects are destroyed in order.
        {"a load that ends", false, 60s, true, "STR", 0},
        // A teardown past its bound: no further wait, the server goes first.
        {"a hung teardown", true, 60s, false, "SF", 7},
        {"work far past its time", false, 50ms, false, "STF", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ending ending = runChild(c.teardownHung, c.bound, c.releaseTheItem);
        EXPECT_EQ(ending.marks, c.marks);
        EXPECT_EQ(ending.status, c.status);
    }
}

TEST(ProcessEnd, NothingRunningReturnsAtOnce)
{
    platform::DedicatedThreads idle;
    endBlockingWork(idle, true, 0ms, {.turnMainActor = {}, .beforeForcedExit = [] { FAIL() << "forced"; }}, 7);
}

} // namespace
} // namespace hushcaster
