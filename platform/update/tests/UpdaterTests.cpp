#include "platform/update/Updater.h"

#include "platform/dispatch/Harness.h"
#include "platform/foundation/testing/LoopbackHttpServer.h"
#include "platform/foundation/testing/RecordingUserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace platform {
namespace {

struct RecordingDelegate final : UpdaterDelegate {
    void didFindValidUpdate(Updater&, const UpdateItem& item) override { found.push_back(item); }
    void updaterDidNotFindUpdate(Updater&) override { ++notFound; }
    bool shouldProceedWithUpdate(Updater&, const UpdateItem&, UpdateCheck, UpdaterError* error) override
    {
        if (error && refusal)
            *error = *refusal;
        return !refusal;
    }
    std::vector<UpdateItem> found;
    int notFound = 0;
    std::optional<UpdaterError> refusal;
};

struct UpdaterRig {
    explicit UpdaterRig(std::string feedURL, std::string host = "42", URLSession* session = nullptr)
        : updater({.feedURL = std::move(feedURL), .hostVersion = std::move(host)}, defaults, harness.background(),
              harness.scheduler(), session)
    {
        updater.setDelegate(&delegate);
    }
    Harness harness;
    testing::RecordingUserDefaults defaults;
    RecordingDelegate delegate;
    Updater updater;
};

std::string writeFeed(const std::string& name, const std::string& json)
{
    auto path = std::filesystem::temp_directory_path() / ("hushcaster-feed-" + name + "-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << json;
    return path.string();
}

TEST(Updater, FindsTheNewestItemNewerThanTheRunningBuild)
{
    struct Case {
        const char* name;
        const char* feed;
        std::optional<std::string> found; // display version
        bool minimumOK = true;
    };
    const Case cases[] = {
        {"newest", R"({"items":[{"version":"43","displayVersion":"1.3"},{"version":"45","displayVersion":"1.5"},
            {"version":"44"}]})", "1.5"},
        {"only older or equal", R"({"items":[{"version":"41"},{"version":"42"}]})", std::nullopt},
        {"display defaults to version", R"({"items":[{"version":"43"}]})", "43"},
        {"minimum met", R"({"items":[{"version":"43","minimumUpdateVersion":"40"}]})", "43", true},
        {"minimum not met", R"({"items":[{"version":"43","minimumUpdateVersion":"42.1"}]})", "43", false},
        {"entries without a version skipped", R"({"items":[{"displayVersion":"9"},7,{"version":"43"}]})", "43"},
        {"not a feed", R"([1,2])", std::nullopt},
        {"not JSON", "<rss/>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig(writeFeed("table", c.feed));
        rig.updater.start();
        rig.updater.checkForUpdates();
        rig.harness.runUntilIdle();
        if (c.found) {
            ASSERT_EQ(rig.delegate.found.size(), 1u);
            EXPECT_EQ(rig.delegate.found[0].displayVersionString, *c.found);
            EXPECT_EQ(rig.delegate.found[0].minimumUpdateVersionIsOK, c.minimumOK);
            EXPECT_EQ(rig.delegate.notFound, 0);
        } else {
            EXPECT_TRUE(rig.delegate.found.empty());
            EXPECT_EQ(rig.delegate.notFound, 1);
        }
    }
}

TEST(Updater, CanCheckOnlyWhenStartedWithAFeedAndNoCheckRunning)
{
    UpdaterRig rig(writeFeed("cancheck", R"({"items":[]})"));
    std::vector<bool> seen;
    auto observation = rig.updater.observeCanCheckForUpdates([&](bool v) { seen.push_back(v); });
    EXPECT_EQ(seen, std::vector<bool>{false}); // the initial value
    rig.updater.checkForUpdates();               // not started: ignored
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.delegate.notFound, 0);

    rig.updater.start();
    rig.updater.checkForUpdates();
    rig.harness.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(rig.delegate.notFound, 1);

    observation.reset();
    rig.updater.checkForUpdates();
    rig.harness.runUntilIdle();
    EXPECT_EQ(seen.size(), 4u);

    UpdaterRig noFeed("");
    noFeed.updater.start();
    EXPECT_FALSE(noFeed.updater.canCheckForUpdates());
}

TEST(Updater, AutomaticChecksAreStoredAndRunOnTheirInterval)
{
    UpdaterRig rig(writeFeed("auto", R"({"items":[]})"));
    EXPECT_FALSE(rig.updater.automaticallyChecksForUpdates());
    rig.updater.start();
    rig.harness.runFor(std::chrono::hours(48));
    EXPECT_EQ(rig.delegate.notFound, 0);

    rig.updater.setAutomaticallyChecksForUpdates(true);
    EXPECT_EQ(rig.defaults.object(Updater::kAutomaticChecksKey), UserDefaults::Value(true));
    rig.harness.runFor(std::chrono::hours(48));
    EXPECT_EQ(rig.delegate.notFound, 2);
    rig.updater.setAutomaticallyChecksForUpdates(false);
    rig.harness.runFor(std::chrono::hours(48));
    EXPECT_EQ(rig.delegate.notFound, 2);
}

TEST(Updater, FetchesOnlySecureOrLoopbackFeeds)
{
    testing::LoopbackHttpServer server;
    server.setReply({.status = 200, .body = R"({"items":[{"version":"50","displayVersion":"5.0"}]})"});
    CurlURLSession session({.allowPlainHTTP = true});

    UpdaterRig loopback(server.url("/feed.json"), "42", &session);
    loopback.updater.start();
    loopback.updater.checkForUpdates();
    loopback.harness.runUntilIdle();
    ASSERT_EQ(loopback.delegate.found.size(), 1u);
    EXPECT_EQ(loopback.delegate.found[0].displayVersionString, "5.0");
    EXPECT_EQ(server.requests().size(), 1u);

    // Plain http to another host, or an unknown scheme, is never fetched.
    for (const char* url : {"http://example.invalid/feed.json", "http://127.0.0.1.example.invalid/feed",
             "ftp://127.0.0.1/feed"}) {
        SCOPED_TRACE(url);
        UpdaterRig remote(url, "42", &session);
        remote.updater.start();
        remote.updater.checkForUpdates();
        remote.harness.runUntilIdle();
        EXPECT_EQ(remote.delegate.notFound, 1);
    }
    EXPECT_EQ(server.requests().size(), 1u);

    server.setReply({.status = 500, .body = "{}"});
    loopback.updater.checkForUpdates();
    loopback.harness.runUntilIdle();
    EXPECT_EQ(loopback.delegate.notFound, 1);
}

TEST(Updater, ProceedingAsksTheDelegate)
{
    UpdaterRig rig("");
    UpdaterError error;
    UpdateItem item;
    item.versionString = "43";
    EXPECT_TRUE(rig.updater.proceedWithUpdate(item, UpdateCheck::updates, &error));
    rig.delegate.refusal = UpdaterError{"D", 1, "no"};
    EXPECT_FALSE(rig.updater.proceedWithUpdate(item, UpdateCheck::updates, &error));
    EXPECT_EQ(error, *rig.delegate.refusal);
    EXPECT_FALSE(rig.updater.proceedWithUpdate(item, UpdateCheck::updates, nullptr));
}

} // namespace
} // namespace platform

namespace platform {
namespace {

TEST(Updater, ChecksPostedBeforeTheUpdaterWentDoNothing)
{
    Harness harness;
    testing::RecordingUserDefaults defaults;
    RecordingDelegate delegate;
    auto updater = std::make_unique<Updater>(
        UpdaterConfiguration{.feedURL = writeFeed("gone", R"({"items":[{"version":"43"}]})"), .hostVersion = "42"},
        defaults, harness.background(), harness.scheduler(), nullptr);
    updater->setDelegate(&delegate);
    updater->start();
    updater->setAutomaticallyChecksForUpdates(true);
    updater->checkForUpdates();
    updater.reset();
    harness.runFor(std::chrono::hours(48));
    EXPECT_TRUE(delegate.found.empty());
    EXPECT_EQ(delegate.notFound, 0);
}

} // namespace
} // namespace platform
