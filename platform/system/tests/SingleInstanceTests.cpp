#include "platform/system/SingleInstance.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace platform {
namespace {

using Outcome = SingleInstance::Outcome;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/hushcaster-instance-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs launch in a process of its own; its exit status is the outcome.
    static pid_t launchElsewhere(const std::function<Outcome()>& launch)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(int(launch()));
        return pid;
    }
    static std::optional<Outcome> outcomeOf(pid_t pid)
    {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return std::nullopt;
        return Outcome(WEXITSTATUS(status));
    }
    // Waits for a launch to knock, then answers whoever waits.
    static int answer(SingleInstance& running)
    {
        pollfd p{running.fd(), POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1)
            return -1;
        return running.takeReopenRequests();
    }

    std::filesystem::path dir;
};

// A second launch, in a process of its own, hands over to the running copy:
// the running copy hears one reopen, the launch ends as handed over.
TEST_F(SingleInstanceTest, ASecondLaunchHandsOverToTheRunningCopy)
{
    auto first = SingleInstance::claim(dir, "app");
    ASSERT_EQ(first.outcome, Outcome::primary) << first.detail;
    const pid_t second = launchElsewhere([&] { return SingleInstance::claim(dir, "app").outcome; });
    EXPECT_EQ(answer(*first.instance), 1);
    EXPECT_EQ(outcomeOf(second), Outcome::handedOver);

    // Another name is another application.
    EXPECT_EQ(SingleInstance::claim(dir, "other").outcome, Outcome::primary);
}

// The lock goes with the process however it ends: after a kill -9 (its
// socket file left behind) the next launch runs as the new copy and is
// reached by the one after it.
TEST_F(SingleInstanceTest, ACopyKilledOutrightLeavesNoClaimBehind)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t killed = ::fork();
    if (killed == 0) {
        auto launch = SingleInstance::claim(dir, "app");
        const char byte = char(launch.outcome);
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = -1;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(Outcome(byte), Outcome::primary);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    ASSERT_TRUE(std::filesystem::exists(dir / "app.socket"));

    auto next = SingleInstance::claim(dir, "app");
    ASSERT_EQ(next.outcome, Outcome::primary) << next.detail;
    const pid_t after = launchElsewhere([&] { return SingleInstance::claim(dir, "app").outcome; });
    EXPECT_EQ(answer(*next.instance), 1);
    EXPECT_EQ(outcomeOf(after), Outcome::handedOver);
}

// A running copy that never answers (hung) still keeps a second one from
// starting; a place where no claim can be made lets the launch go on alone.
TEST_F(SingleInstanceTest, ALaunchThatCannotHandOverSaysWhy)
{
    auto hung = SingleInstance::claim(dir, "app");
    ASSERT_EQ(hung.outcome, Outcome::primary);
    auto second = SingleInstance::claim(dir, "app", std::chrono::milliseconds(100));
    EXPECT_EQ(second.outcome, Outcome::unanswered);
    EXPECT_EQ(second.instance, nullptr);

    for (const auto& [folder, name] : {std::pair{dir / "missing", std::string("app")},
             std::pair{dir, std::string(200, 'n')}, std::pair{std::filesystem::path(), std::string("app")}}) {
        auto alone = SingleInstance::claim(folder, name);
        EXPECT_EQ(alone.outcome, Outcome::unavailable) << folder;
        EXPECT_FALSE(alone.detail.empty());
    }
}

TEST(SingleInstanceName, FollowsTheSettingsFile)
{
    const auto name = SingleInstance::nameFor("zip.Vellik.Hushcaster", "/home/a/.config/zip.Vellik.Hushcaster.json");
    EXPECT_EQ(name, SingleInstance::nameFor("zip.Vellik.Hushcaster", "/home/a/.config/./zip.Vellik.Hushcaster.json"));
    EXPECT_NE(name, SingleInstance::nameFor("zip.Vellik.Hushcaster", "/home/b/.config/zip.Vellik.Hushcaster.json"));
    EXPECT_TRUE(name.starts_with("zip.Vellik.Hushcaster-")) << name;
}

} // namespace
} // namespace platform
