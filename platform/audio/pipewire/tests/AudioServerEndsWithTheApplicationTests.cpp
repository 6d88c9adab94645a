// The audio server an application started ends with the application, even
// when the application ends without running a destructor (a forced exit, a
// crash, SIGKILL). Two real processes: the application holds the keeper,
// and a stand-in server (a copy of sleep under the server's name) is what
// it starts.
#include "platform/audio/pipewire/AudioServerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gone, or a zombie no one has reaped yet (the container's first process
// may never reap).
bool ended(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

template <class Condition>
bool within(std::chrono::seconds bound, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(AudioServerKeeper, TheServerItStartedDoesNotOutliveTheApplication)
{
    char pattern[] = "/tmp/hushcaster-keeper-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const fs::path server = folder / kAudioServerProcessName;
    fs::copy_file("/bin/sleep", server);
    // A runtime folder of its own: no other session's server counts, and
    // the keeper starts this one.
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);

    struct Case {
        const char* name;
        int signal; // what ends the application; 0: a forced exit
    };
    for (const Case c : {Case{"forced exit", 0}, Case{"SIGKILL", SIGKILL}}) {
        SCOPED_TRACE(c.name);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t application = ::fork();
        ASSERT_GE(application, 0);
        if (application == 0) {
            ::close(report[0]);
            auto* keeper = new AudioServerKeeper(server.string(), {"600"});
            pid_t started = -1;
            while (started <= 0) {
                if (auto found = sessionProcessesNamed(kAudioServerProcessName); keeper->starts() > 0 && !found.empty())
                    started = found.front();
                else
                    std::this_thread::sleep_for(1ms);
            }
            [[maybe_unused]] auto n = ::write(report[1], &started, sizeof started);
            if (c.signal == 0)
                std::_Exit(0); // what a hung teardown leads to: no destructor runs
            for (;;)
                ::pause();
        }
        ::close(report[1]);
        pid_t started = -1;
        const bool reported = ::read(report[0], &started, sizeof started) == sizeof started;
        ::close(report[0]);
        if (c.signal != 0)
            ::kill(application, c.signal);
        ::waitpid(application, nullptr, 0);
        ASSERT_TRUE(reported) << "the application started no server";
        EXPECT_TRUE(within(20s, [&] { return ended(started); })) << "the server outlived the application";
        ::kill(started, SIGKILL);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(folder);
}

} // namespace
} // namespace platform
