#include "platform/system/Application.h"
#include "platform/system/CaptureAuthorization.h"
#include "platform/system/UserNotificationCenter.h"

#include <gtest/gtest.h>

#include <future>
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
        char pattern[] = "/tmp/hushcaster-notify-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        script = dir / "notify-send";
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir / "args").string()
                              << "\"\nexit ${FAKE_STATUS:-0}\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string args() const
    {
        std::ifstream in(dir / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir;
    std::filesystem::path script;
};

TEST_F(FakeNotifySend, PassesTitleAndBodyAsPlainArguments)
{
    FreedesktopNotificationCenter center("Hushcaster", script.string());
    std::promise<UserNotificationCenter::Error> done;
    center.add({"audio-error-1", "Hushcaster audio error", "$(reboot) `id` \"quoted\"", true},
        [&](UserNotificationCenter::Error e) { done.set_value(e); });
    EXPECT_EQ(done.get_future().get(), std::nullopt);
    EXPECT_EQ(args(), "--app-name=Hushcaster\n--hint=string:sound-name:message-new-instant\n--\n"
                      "Hushcaster audio error\n$(reboot) `id` \"quoted\"\n");
}

TEST_F(FakeNotifySend, AMissingProgramIsAnError)
{
    FreedesktopNotificationCenter center("Hushcaster", (dir / "absent").string());
    std::optional<UserNotificationCenter::Error> result;
    center.add({"id", "t", "b", false}, [&](UserNotificationCenter::Error e) { result = e; });
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());

    UNAuthorizationStatus status = UNAuthorizationStatus::denied;
    center.getNotificationSettings([&](UNAuthorizationStatus s) { status = s; });
    EXPECT_EQ(status, UNAuthorizationStatus::authorized);
}

TEST(ApplicationObject, SharedSlotIsEmptyUntilTheApplicationStarts)
{
    SharedApplication shared;
    EXPECT_EQ(shared.get(), nullptr);
    std::vector<ActivationPolicy> seen;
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

} // namespace
} // namespace platform
