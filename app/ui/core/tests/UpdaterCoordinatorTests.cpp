/*
 * Drives the update coordinator on virtual time against a small JSON feed in the temporary
 * directory, and checks its rule for accepting a build directly. A check runs on the background
 * executor and its outcome then hops to the main executor, so tests run the harness until idle
 * before they read what is published. CoordinatorRig holds the executors, the settings, the feed
 * file and a count of change notifications. Tests that need no feed build their services or a
 * passive coordinator themselves.
 */
#include "hushcaster/ui/UpdaterCoordinator.h"

#include "platform/dispatch/Harness.h"
#include "platform/foundation/testing/RecordingUserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace hushcaster {
namespace {

// The display version copies the build, so item("43") shows as "43". minimumOK is set by hand and
// never worked out from minimum, so a case must keep the two consistent.
platform::UpdateItem item(std::string version, std::optional<std::string> minimum = {}, bool minimumOK = true)
{
    platform::UpdateItem i;
    i.versionString = std::move(version);
    i.displayVersionString = i.versionString;
    i.minimumUpdateVersion = std::move(minimum);
    i.minimumUpdateVersionIsOK = minimumOK;
    return i;
}

TEST(UpdaterCoordinator, RefusesAnythingButAStrictlyNewerBuildWhoseMinimumIsMet)
{
    struct Case {
        const char* name;
        platform::UpdateItem candidate;
        std::string running;
        std::optional<long> code;
        std::string message;
    };
    // Code 1 means not strictly newer, code 2 means the minimum is not met. Build 43 with minimum
    // 42.5 on running build 42 passes the first test and fails the second, giving 2. 1.10 counts
    // as newer than 1.9 because the parts compare as numbers; as text it would sort lower. A
    // missing running build is refused, and leaves two spaces in its message where the build would
    // stand.
    const Case cases[] = {
        {"same build", item("42"), "42", 1,
            "Refused update build 42: not strictly newer than the running build 42 (downgrade/rollback protection)."},
        {"older build", item("41"), "42", 1,
            "Refused update build 41: not strictly newer than the running build 42 (downgrade/rollback protection)."},
        {"newer, no minimum", item("43"), "42", std::nullopt, ""},
        {"newer, minimum met", item("43", "40", true), "42", std::nullopt, ""},
        {"newer, minimum not met", item("43", "42.5", false), "42", 2,
            "Refused update build 43: running build 42 does not meet the update's minimum-version requirement."},
        {"no running build", item("43"), "", 1,
            "Refused update build 43: not strictly newer than the running build  (downgrade/rollback protection)."},
        {"dotted builds", item("1.10"), "1.9", std::nullopt, ""},
        {"empty candidate", item(""), "42", 1,
            "Refused update build : not strictly newer than the running build 42 (downgrade/rollback protection)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusal = UpdaterCoordinator::validateCandidate(c.candidate, c.running);
        // No code in the table means the candidate must be accepted. The continue keeps the lines
        // below from reading an empty refusal.
        if (!c.code) {
            EXPECT_EQ(refusal, std::nullopt);
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->domain, "Hushcaster.Updater");
        EXPECT_EQ(refusal->code, *c.code);
        EXPECT_EQ(refusal->localizedDescription, c.message);
    }
}

// The coordinator is declared after the harness and the defaults, so the rig lets go of it before
// the executors and settings it was built with are destroyed.
struct CoordinatorRig {
    explicit CoordinatorRig(std::string feedJson, std::string build = "42")
    {
        // One feed file per test and process: the tests run in parallel and rewrite their feeds.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Rigs made in turn within one test share this path, so each must be destroyed, which
        // removes its file, before the next one writes.
        feed = std::filesystem::temp_directory_path()
            / ("hushcaster-coordinator-" + std::string(test->name()) + "-" + std::to_string(::getpid()) + ".json");
        writeFeed(feedJson);
        coordinator = UpdaterCoordinator::make({harness.main(), harness.background(), harness.scheduler(), defaults,
            nullptr,
            platform::Bundle("zip.Vellik.Hushcaster",
                {{"CFBundleVersion", build}, {"SUFeedURL", "file://" + feed.string()}}),
            std::make_shared<platform::CapturingLogSink>()});
        // Connected after make(), so changes counts only what is announced from here on. The
        // lambda keeps this, so the rig must stay where it was built.
        coordinator->objectWillChange().connect([this] { ++changes; });
    }
    ~CoordinatorRig() { std::filesystem::remove(feed); }
    // Opening truncates the old feed, and the temporary stream closes at the end of the statement,
    // so the next check reads the whole new text.
    void writeFeed(const std::string& json) { std::ofstream(feed) << json; }

    platform::Harness harness;
    platform::testing::RecordingUserDefaults defaults;
    std::filesystem::path feed;
    std::shared_ptr<UpdaterCoordinator> coordinator;
    int changes = 0;
};

TEST(UpdaterCoordinator, PublishesTheFoundVersionAndClearsItWhenACheckFindsNone)
{
    CoordinatorRig rig(R"({"items":[{"version":"43","displayVersion":"1.5"}]})");
    EXPECT_FALSE(rig.coordinator->canCheckForUpdates()); // delivered on the main actor
    rig.harness.runUntilIdle();
    EXPECT_TRUE(rig.coordinator->canCheckForUpdates());
    EXPECT_EQ(rig.coordinator->availableUpdate(), std::nullopt);

    rig.coordinator->checkForUpdates();
    // Runs a single background job and leaves its hop to the main executor queued, which exposes
    // the moment between finding an update and publishing it.
    rig.harness.background().runOne(); // the framework's thread runs the check
    EXPECT_EQ(rig.coordinator->availableUpdate(), std::nullopt); // not yet on the main actor
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.coordinator->availableUpdate(), "1.5");
    EXPECT_TRUE(rig.coordinator->canCheckForUpdates());

    rig.writeFeed(R"({"items":[]})");
    rig.coordinator->checkForUpdates();
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.coordinator->availableUpdate(), std::nullopt);
    // Asks only that something was announced, so the number of notifications per check can change
    // freely.
    EXPECT_GT(rig.changes, 0);
}

// A feed that is broken, hostile or gone leaves the banner as the last
// check left it.
TEST(UpdaterCoordinator, AFailedCheckKeepsTheFoundVersion)
{
    CoordinatorRig rig(R"({"items":[{"version":"43","displayVersion":"1.5"}]})");
    rig.harness.runUntilIdle();
    rig.coordinator->checkForUpdates();
    rig.harness.runUntilIdle();
    ASSERT_EQ(rig.coordinator->availableUpdate(), "1.5");
    // The same rig takes all the feeds in turn, so "1.5" has to survive several failures in a row.
    // Each failure must also leave the coordinator ready for another check.
    for (const char* feed : {R"({"items":7})", "{\"items\":[", ""}) {
        SCOPED_TRACE(feed);
        rig.writeFeed(feed);
        rig.coordinator->checkForUpdates();
        rig.harness.runUntilIdle();
        EXPECT_EQ(rig.coordinator->availableUpdate(), "1.5");
        EXPECT_TRUE(rig.coordinator->canCheckForUpdates());
    }
}

// A check the user starts answers with what it came to; a scheduled one
// says nothing, and the next "Check now" clears the last answer.
TEST(UpdaterCoordinator, ACheckTheUserStartsSaysWhatItCameTo)
{
    using Result = UpdaterCoordinator::CheckResult;
    struct Case {
        const char* name;
        std::optional<std::string> feed; // none: no file
        Result result;
    };
    // The message names the display version 1.5, not build 43. A feed offering 42 to the rig's
    // default build 42 counts as up to date, since equal is not newer. The flag is true only where
    // the check itself failed.
    const Case cases[] = {
        {"newer", R"({"items":[{"version":"43","displayVersion":"1.5"}]})", {"Hushcaster 1.5 is available.", false}},
        {"none newer", R"({"items":[{"version":"42"}]})", {"Hushcaster is up to date.", false}},
        {"no feed file", std::nullopt, {"The update check failed: the file cannot be opened.", true}},
        {"not a feed", "<rss/>", {"The update check failed: not an update feed.", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor writes a file whatever it is given, so the case without one deletes it
        // afterwards, before any check has run.
        CoordinatorRig rig(c.feed.value_or(""));
        if (!c.feed)
            std::filesystem::remove(rig.feed);
        rig.harness.runUntilIdle();
        // Started on the updater, bypassing the coordinator's checkForUpdates(), so the outcome is
        // not treated as an answer to the user.
        rig.coordinator->controller()->updater().checkForUpdatesInBackground();
        rig.harness.runUntilIdle();
        EXPECT_EQ(rig.coordinator->userCheckResult(), std::nullopt) << "a scheduled check is silent";
        rig.coordinator->checkForUpdates();
        rig.harness.runUntilIdle();
        EXPECT_EQ(rig.coordinator->userCheckResult(), c.result);
        // Taken just before the second check. The harness does not run in between, so the cleared
        // answer and its notification must both come from the call itself.
        const int changes = rig.changes;
        rig.coordinator->checkForUpdates();
        EXPECT_EQ(rig.coordinator->userCheckResult(), std::nullopt) << "cleared when the next check starts";
        EXPECT_GT(rig.changes, changes);
        rig.harness.runUntilIdle();
        EXPECT_EQ(rig.coordinator->userCheckResult(), c.result);
    }
}

// The feed's address is the build's, unless the user's settings name one.
TEST(UpdaterCoordinator, TheUsersFeedAddressOverridesTheBuilds)
{
    struct Case {
        const char* name;
        std::optional<platform::UserDefaults::Value> stored;
        std::string feed;
    };
    // Only non-empty text replaces the build's address; an empty string or a number stored under
    // the key falls back to it.
    const Case cases[] = {
        {"none stored", std::nullopt, "https://build.example/feed.json"},
        {"a file", std::string("file:///home/me/feed.json"), "file:///home/me/feed.json"},
        {"empty", std::string(""), "https://build.example/feed.json"},
        {"not text", std::int64_t(7), "https://build.example/feed.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Harness harness;
        platform::testing::RecordingUserDefaults defaults;
        if (c.stored)
            defaults.seed(std::string(UpdaterCoordinator::kFeedURLKey), *c.stored);
        // Only the configuration is computed; no coordinator is made, so no check starts on these
        // addresses.
        const UpdaterCoordinator::Services services{harness.main(), harness.background(), harness.scheduler(), defaults,
            nullptr,
            platform::Bundle("zip.Vellik.Hushcaster",
                {{"CFBundleVersion", std::string("42")}, {"SUFeedURL", std::string("https://build.example/feed.json")}}),
            std::make_shared<platform::CapturingLogSink>()};
        EXPECT_EQ(services.configuration().feedURL, c.feed);
    }
}

TEST(UpdaterCoordinator, AutomaticChecksFollowTheSwitch)
{
    CoordinatorRig rig(R"({"items":[{"version":"44"}]})");
    rig.harness.runUntilIdle();
    EXPECT_FALSE(rig.coordinator->automaticallyChecksForUpdates());
    // Build 44 is on offer throughout. 25 virtual hours with the switch off find nothing and the
    // same span with it on finds it, so the switch makes the difference.
    rig.harness.runFor(std::chrono::hours(25));
    EXPECT_EQ(rig.coordinator->availableUpdate(), std::nullopt);

    rig.coordinator->setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(rig.coordinator->controller()->updater().automaticallyChecksForUpdates());
    rig.harness.runFor(std::chrono::hours(25));
    // The feed gives no display version, so the build number is published in its place.
    EXPECT_EQ(rig.coordinator->availableUpdate(), "44");
}

TEST(UpdaterCoordinator, TheFrameworkAsksOnItsOwnThreadAndGetsTheRefusal)
{
    CoordinatorRig rig(R"({"items":[]})", "42");
    auto& updater = rig.coordinator->controller()->updater();
    platform::UpdaterError error;
    bool proceed = true;
    // The main executor is not run while this thread waits in join(), so the answer must come
    // without a hop to it, or the test would hang. The join also makes proceed and error safe to
    // read afterwards.
    std::thread([&] { proceed = updater.proceedWithUpdate(item("42"), platform::UpdateCheck::updates, &error); })
        .join();
    EXPECT_FALSE(proceed);
    EXPECT_EQ(error.code, 1);
    // An accepted build needs no place for an error, so null is passed.
    EXPECT_TRUE(updater.proceedWithUpdate(item("43"), platform::UpdateCheck::updates, nullptr));
    // Refusals change nothing that is published.
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.coordinator->availableUpdate(), std::nullopt);
}

TEST(UpdaterCoordinator, PassiveHasNoControllerAndNeverChanges)
{
    platform::Harness harness;
    auto coordinator = UpdaterCoordinator::makePassive(harness.main());
    EXPECT_EQ(coordinator->controller(), nullptr);
    coordinator->checkForUpdates(); // "Check now" does nothing
    coordinator->setAutomaticallyChecksForUpdates(true);
    // Two virtual days after the switch was turned on, there is still no scheduled check to run.
    harness.runFor(std::chrono::hours(48));
    EXPECT_FALSE(coordinator->canCheckForUpdates());
    EXPECT_EQ(coordinator->availableUpdate(), std::nullopt);
}

TEST(UpdaterCoordinator, AHopAfterTheCoordinatorIsGoneDoesNothing)
{
    platform::Harness harness;
    auto coordinator = UpdaterCoordinator::makePassive(harness.main());
    platform::testing::RecordingUserDefaults defaults;
    platform::Updater updater({.logSink = std::make_shared<platform::CapturingLogSink>()}, defaults, harness.background(),
        harness.scheduler(), nullptr);
    // Queues a hop to the main executor. The reset comes before the harness runs, so the hop finds
    // the coordinator already released and must not reach it through a bare pointer.
    coordinator->didFindValidUpdate(updater, item("43"));
    coordinator.reset();
    harness.runUntilIdle(); // no crash
}

} // namespace
} // namespace hushcaster
