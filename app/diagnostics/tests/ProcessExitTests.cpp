/*
 * Checks what is on disk after a process ends: queued log lines must be there, and a half-written
 * archive must not. Each test creates a scratch folder, has inChild() do the work in a fork with
 * its own environment and limits, then inspects the folder from the parent. The child reports back
 * through its exit status, so its failing steps return different numbers.
 */
#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/diagnostics/ZipBuilder.h"

#include "TestSupport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace hushcaster {
namespace {

using namespace test;

// Runs body in a child process and returns its exit status.
int inChild(const std::function<int()>& body)
{
    // Flushed before the fork, or both processes could write the same buffered output.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // std::exit() doesn't unwind the stack, so the child leaves the caller's ScratchFolder in
    // place for the parent to inspect.
    if (pid == 0)
        std::exit(body()); // a normal exit: exit handlers run
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProcessExit, QueuedLinesOfTheSharedLoggerAreWrittenBeforeTheProcessEnds)
{
    ScratchFolder scratch;
    const int status = inChild([&] {
        ::setenv("XDG_STATE_HOME", scratch.path().c_str(), 1); // the child's own environment
        for (int i = 0; i < 3000; ++i)
            DiagLogger::shared().log(DiagLogger::Level::critical, "App", "line " + std::to_string(i), true);
        return 0;
    });
    ASSERT_EQ(status, 0);
    for (const char* name : {"general.log", "critical.log"}) {
        SCOPED_TRACE(name);
        const std::string text = readAll(scratch / "Hushcaster" / name);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3000);
        EXPECT_NE(text.find("[App] [CRIT] line 2999\n"), std::string::npos);
    }
}

TEST(ProcessExit, AnArchiveThatFailsHalfWayIsDeleted)
{
    ScratchFolder scratch;
    const fs::path folder = scratch / ("hushcaster-" + std::to_string(::geteuid()));
    const int status = inChild([&] {
        // Let the write stop after 4 KiB with EFBIG instead of a signal.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        platform::MapEnvironment env{{"TMPDIR", scratch.path().string()}};
        auto sink = std::make_shared<platform::CapturingLogSink>();
        // These 100000 bytes overrun the 4096-byte limit only if stored much as they are;
        // deflated, identical characters would fit.
        auto file = ZipBuilder(env, sink).write({{"general.log", std::string(100000, 'x')}});
        if (file)
            return 11;
        auto records = sink->records();
        if (records.size() != 1 || records[0].message.rfind("zip write failed: File too large", 0) != 0)
            return 12;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // names() is also empty for a missing folder, so the folder's existence is checked first.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(names(folder).empty()) << "a partial archive was left behind";
}

} // namespace
} // namespace hushcaster
