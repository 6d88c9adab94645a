/*
 * Exercises the platform layer against the real system: child processes, threads, pipes and
 * signals. The notification tests share a fixture that puts a shell script in a fresh temporary
 * directory and hands its path to the notification centre, so what the script records shows what
 * was passed. The signal tests change process-wide handling, so the first puts the old handler
 * back and the second works in forked children. Answers that arrive on other threads are awaited
 * through promises, pipes or an expiring pointer rather than by fixed delays.
 */
#include "platform/system/Application.h"
#include "platform/system/CaptureAuthorization.h"
#include "platform/system/TerminationSignals.h"
#include "platform/system/UserNotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform {
namespace {

// A stand-in notify-send that writes its arguments, one per line, to a file.
class FakeNotifySend : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/hushcaster-notify-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        script = dir / "notify-send";
        // The temporary stream closes at the end of this statement. The script is then complete
        // and no longer open for writing, which matters because Linux refuses to execute a file
        // that is.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir / "args").string()
                              << "\"\nexit ${FAKE_STATUS:-0}\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string args() const
    {
        // A file that does not exist reads as an empty string, so a script that never ran shows up
        // as a mismatch in the comparison.
        std::ifstream in(dir / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir;
    std::filesystem::path script;
};

TEST_F(FakeNotifySend, PassesTitleAndBodyAsPlainArguments)
{
    FreedesktopNotificationCenter center("Hushcaster", script.string());
    // Waiting on the future is what makes args() complete: the answer is expected once the script
    // has ended.
    std::promise<UserNotificationCenter::Error> done;
    center.add({"audio-error-1", "Hushcaster audio error", "$(reboot) `id` \"quoted\"", true},
        [&](UserNotificationCenter::Error e) { done.set_value(e); });
    EXPECT_EQ(done.get_future().get(), std::nullopt);
    // The shell syntax in the body must come out unchanged, which it would not if a shell had
    // expanded it. The "--" ends the options, so a title beginning with a dash stays a title.
    EXPECT_EQ(args(), "--app-name=Hushcaster\n--hint=string:sound-name:message-new-instant\n--\n"
                      "Hushcaster audio error\n$(reboot) `id` \"quoted\"\n");
}

TEST_F(FakeNotifySend, AMissingProgramIsAnError)
{
    FreedesktopNotificationCenter center("Hushcaster", (dir / "absent").string());
    // Error is itself an optional, so there are two layers: the outer one says that the handler
    // was called, the inner one that it was given an error. Nothing waits here, so the handler has
    // to run before add() returns.
    std::optional<UserNotificationCenter::Error> result;
    center.add({"id", "t", "b", false}, [&](UserNotificationCenter::Error e) { result = e; });
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());

    // Starts at the opposite value, so the check below also proves that the handler ran.
    UNAuthorizationStatus status = UNAuthorizationStatus::denied;
    center.getNotificationSettings([&](UNAuthorizationStatus s) { status = s; });
    EXPECT_EQ(status, UNAuthorizationStatus::authorized);
}

// notify-send ends after the centre is gone (the application quit): its
// answer is dropped, as what it would reach may be gone too.
TEST_F(FakeNotifySend, AnAnswerAfterTheCentreIsGoneIsDropped)
{
    // The script blocks opening this FIFO until a writer appears, which keeps it running until
    // after the centre is destroyed.
    const auto release = dir / "release";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    // Rewriting an existing file keeps its mode, so the script stays executable.
    std::ofstream(script) << "#!/bin/sh\nread line < \"" << release.string() << "\"\n";
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<int> pending;
    {
        FreedesktopNotificationCenter center("Hushcaster", script.string());
        // After the block the handler's copies are the sole owners of marker. Once pending expires
        // no copy of the handler is left, so it can no longer be called and the final check is not
        // too early.
        auto marker = std::make_shared<int>(0);
        pending = marker;
        center.add({"id", "t", "b", false}, [answered, marker](UserNotificationCenter::Error) { *answered = true; });
    }
    std::ofstream(release) << "end\n"; // opens once notify-send reads
    while (!pending.expired()) // the answering thread has ended
        std::this_thread::yield();
    EXPECT_FALSE(*answered);
}

TEST(ApplicationObject, SharedSlotIsEmptyUntilTheApplicationStarts)
{
    SharedApplication shared;
    EXPECT_EQ(shared.get(), nullptr);
    std::vector<ActivationPolicy> seen;
    // The callback records each policy it is given, so the last check shows that one change is
    // passed on exactly once.
    PlainApplication app([&](ActivationPolicy p) { seen.push_back(p); });
    shared.set(&app);
    shared.get()->setActivationPolicy(ActivationPolicy::accessory);
    EXPECT_EQ(app.activationPolicy(), ActivationPolicy::accessory);
    EXPECT_EQ(seen, std::vector<ActivationPolicy>{ActivationPolicy::accessory});
}

TEST(CaptureAuthorizationTest, LinuxGrantsOnAnotherThread)
{
    SystemCaptureAuthorization authorization;
    EXPECT_EQ(authorization.authorizationStatus(), AVAuthorizationStatus::authorized);
    std::promise<std::pair<bool, std::thread::id>> answer;
    authorization.requestAccess([&](bool granted) { answer.set_value({granted, std::this_thread::get_id()}); });
    auto [granted, thread] = answer.get_future().get();
    EXPECT_TRUE(granted);
    EXPECT_TRUE(thread != std::this_thread::get_id());
}

// SIGTERM and SIGINT end up as numbers in the pipe the main loop watches,
// not as the process's end; afterwards the earlier handling is back.
TEST(TerminationSignalsTest, SignalsReachTheLoopThroughThePipe)
{
    // Static, because a lambda used as a signal handler cannot capture.
    static std::atomic<int> earlier{0};
    struct sigaction previous {};
    struct sigaction counting {};
    counting.sa_handler = [](int) { ++earlier; };
    sigemptyset(&counting.sa_mask);
    // Installed before TerminationSignals so there is a harmless handler to return to: with the
    // default action, the raise after the block would end the test program.
    ASSERT_EQ(::sigaction(SIGTERM, &counting, &previous), 0);
    {
        TerminationSignals signals;
        EXPECT_TRUE(signals.take().empty());
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGINT), 0);
        // raise() returns after the handler has run in this thread, so the pipe must already be
        // readable and a timeout of 0 is enough.
        pollfd readable{signals.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 0), 1);
        EXPECT_EQ(signals.take(), (std::vector<int>{SIGTERM, SIGINT}));
        EXPECT_TRUE(signals.take().empty());
    }
    EXPECT_EQ(earlier, 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(earlier, 1);
    ::sigaction(SIGTERM, &previous, nullptr);
}

// A process whose main thread is stuck (it never reads the pipe again) is
// still ended from outside: the first signal reaches the pipe, the second of
// the same kind ends the process with that signal.
TEST(TerminationSignalsTest, ASecondSignalEndsAProcessWhoseMainThreadIsStuck)
{
    using namespace std::chrono_literals;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        // Carries one-letter marks from child to parent: "r" when the handling is installed, "q"
        // when the first signal was taken from the pipe.
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            TerminationSignals signals;
            // The loop that would quit: it says when the first signal came.
            std::thread loop([&] {
                pollfd readable{signals.fd(), POLLIN, 0};
                // A signal can interrupt poll, which then returns -1, so it is simply called
                // again.
                while (::poll(&readable, 1, -1) != 1) {
                }
                if (!signals.take().empty())
                    [[maybe_unused]] auto n = ::write(report[1], "q", 1);
            });
            // Sent after TerminationSignals exists. A signal from the parent before that would
            // meet the earlier handling.
            [[maybe_unused]] auto n = ::write(report[1], "r", 1);
            for (;;)
                ::pause(); // stuck for good
        }
        ::close(report[1]);
        const auto nextMark = [&] {
            pollfd readable{report[0], POLLIN, 0};
            char mark = 0;
            // The parent has closed its own write end, so a child that died gives end of file and
            // '\0' at once instead of after 20 seconds.
            return ::poll(&readable, 1, 20000) == 1 && ::read(report[0], &mark, 1) == 1 ? mark : '\0';
        };
        EXPECT_EQ(nextMark(), 'r');
        ASSERT_EQ(::kill(child, signal), 0);
        EXPECT_EQ(nextMark(), 'q') << "the first signal did not reach the pipe";
        // Sent only after waiting for "q", because two pending signals of the same kind would
        // merge into one.
        ASSERT_EQ(::kill(child, signal), 0);
        int status = 0;
        pid_t ended = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Polls with WNOHANG up to a deadline, so a child that survives fails the test instead of
        // hanging it.
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the second signal did not end the process";
        } else {
            // Requires death by the signal itself; an ordinary exit with some status does not
            // count.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        }
        ::close(report[0]);
    }
}

} // namespace
} // namespace platform
