/*
 * Runs an Updater against feeds in temporary files, scripted sessions and a loopback server, and
 * judges it by what reaches its delegate and its log. UpdaterRig binds an updater to a harness,
 * recorded defaults, a recording delegate and a capturing log; a test asks for a check, runs the
 * harness, and then reads what was recorded. Those records add up over the checks of one rig, so a
 * test that checks more than once expects running totals. The host version is 42 throughout, which
 * makes 43 the lowest whole number that counts as an update.
 */
#include "platform/update/Updater.h"

#include "platform/dispatch/Harness.h"
#include "platform/foundation/testing/FifoWatchdog.h"
#include "platform/foundation/testing/LoopbackHttpServer.h"
#include "platform/foundation/testing/RecordingUserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Keeps what the updater tells it and agrees to an update unless refusal is set. A test sets
// refusal to script the answer and the error that goes with it.
struct RecordingDelegate final : UpdaterDelegate {
    void didFindValidUpdate(Updater&, const UpdateItem& item) override { found.push_back(item); }
    void updaterDidNotFindUpdate(Updater&) override { ++notFound; }
    bool shouldProceedWithUpdate(Updater&, const UpdateItem&, UpdateCheck, UpdaterError* error) override
    {
        // The caller may pass no place for the error; the refusal itself must still be returned.
        if (error && refusal)
            *error = *refusal;
        return !refusal;
    }
    void didFinishUpdateCycle(Updater&, UpdateCheck, const std::optional<std::string>& failure) override
    {
        finished.push_back(failure);
    }
    std::vector<UpdateItem> found;
    int notFound = 0;
    std::optional<UpdaterError> refusal;
    std::vector<std::optional<std::string>> finished; // each check's failure, or nothing
};

// Member order matters: updater is built from harness, defaults and log, so it is declared after
// them. Being last, it is also destroyed first, while the things it was given and its delegate
// still exist.
struct UpdaterRig {
    explicit UpdaterRig(std::string feedURL, std::string host = "42", URLSession* session = nullptr)
        : updater({.feedURL = std::move(feedURL), .hostVersion = std::move(host), .logSink = log}, defaults,
              harness.background(), harness.scheduler(), session)
    {
        updater.setDelegate(&delegate);
    }
    // Returns once the harness has nothing left to run, so the outcome can be read straight away.
    // Calling it again calls start() again on an updater that is already started.
    void check()
    {
        updater.start();
        updater.checkForUpdates();
        harness.runUntilIdle();
    }
    Harness harness;
    testing::RecordingUserDefaults defaults;
    RecordingDelegate delegate;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    Updater updater;
};

// The process id keeps test processes running side by side apart. Within one process the same name
// gives the same path, so a second call replaces the first feed.
std::string writeFeed(const std::string& name, const std::string& json)
{
    auto path = std::filesystem::temp_directory_path() / ("hushcaster-feed-" + name + "-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, closed at the end of this statement, so the feed is complete on
    // disk before its path is returned.
    std::ofstream(path) << json;
    return path.string();
}

// A session that records what it was asked and answers with a feed.
struct RecordingSession final : URLSession {
    URLSessionResult data(const URLRequest& request) override
    {
        // The bound is only noted and the whole body is returned, so a test can see how the
        // updater treats a session that ignores the bound.
        urls.push_back(request.url);
        bounds.push_back(request.maximumResponseBytes);
        return {.error = std::nullopt, .statusCode = 200, .data = body};
    }
    std::vector<std::string> urls;
    std::vector<std::size_t> bounds;
    std::string body = R"({"items":[{"version":"50"}]})";
};

// The feed's size is bounded whatever the session does with the bound.
TEST(Updater, AFeedLargerThanTheBoundFailsFromAnySession)
{
    RecordingSession session;
    // Trailing spaces are valid JSON, so size alone can make this feed fail; its version 50 would
    // otherwise be an update.
    session.body = R"({"items":[{"version":"50"}]})" + std::string(Updater::kMaximumFeedBytes, ' ');
    UpdaterRig rig("https://updates.example/feed.json", "42", &session);
    rig.check();
    // One request went out, and it carried the updater's own bound.
    EXPECT_EQ(session.bounds, std::vector<std::size_t>{Updater::kMaximumFeedBytes});
    EXPECT_TRUE(rig.delegate.found.empty());
    ASSERT_EQ(rig.log->records().size(), 1u);
    EXPECT_NE(rig.log->records()[0].message.find("larger than"), std::string::npos);
}

TEST(Updater, FindsTheNewestItemNewerThanTheRunningBuild)
{
    // The three ways a check can end: an update is reported, no update is reported, or neither is
    // and an error is logged.
    enum class Outcome { found, none, failed };
    struct Case {
        const char* name;
        std::string feed;
        Outcome outcome;
        // The defaults let rows that find nothing stop after the outcome.
        std::string found = {}; // display version
        bool minimumOK = true;
    };
    const std::string padded = R"({"items":[{"version":"43"}]})" + std::string(Updater::kMaximumFeedBytes, ' ');
    // In the first row the newest item, 45, stands between 43 and 44, so taking the first or the
    // last would fail. A host of 42 meets a minimum of 40 but not 42.1; an unmet minimum only
    // clears a flag, and the item is still reported.
    const Case cases[] = {
        {"newest", R"({"items":[{"version":"43","displayVersion":"1.3"},{"version":"45","displayVersion":"1.5"},
            {"version":"44"}]})", Outcome::found, "1.5"},
        {"only older or equal", R"({"items":[{"version":"41"},{"version":"42"}]})", Outcome::none},
        {"display defaults to version", R"({"items":[{"version":"43"}]})", Outcome::found, "43"},
        {"minimum met", R"({"items":[{"version":"43","minimumUpdateVersion":"40"}]})", Outcome::found, "43", true},
        {"minimum not met", R"({"items":[{"version":"43","minimumUpdateVersion":"42.1"}]})", Outcome::found, "43",
            false},
        {"entries without a version skipped", R"({"items":[{"displayVersion":"9"},7,{"version":"43"}]})",
            Outcome::found, "43"},
        {"entries with fields of the wrong type skipped", R"({"items":[{"version":"49","displayVersion":4.9},
            {"version":"48","displayVersion":null},{"version":"47","displayVersion":["4.7"]},
            {"version":"46","url":1},{"version":"45","minimumUpdateVersion":40},{"version":44},
            {"version":"43","displayVersion":"4.3"}]})", Outcome::found, "4.3"},
        {"only entries of the wrong type", R"({"items":[{"version":"49","displayVersion":4.9}]})", Outcome::none},
        {"not a feed", R"([1,2])", Outcome::failed},
        {"items not a list", R"({"items":{"version":"43"}})", Outcome::failed},
        {"not JSON", "<rss/>", Outcome::failed},
        {"larger than the bound", padded, Outcome::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same file and gets a new rig, so counts start from zero.
        UpdaterRig rig(writeFeed("table", c.feed));
        rig.check();
        EXPECT_EQ(rig.delegate.found.size(), c.outcome == Outcome::found ? 1u : 0u);
        EXPECT_EQ(rig.delegate.notFound, c.outcome == Outcome::none ? 1 : 0);
        // EXPECT_EQ above does not stop the test, so the list is checked again before its first
        // item is read.
        if (c.outcome == Outcome::found && !rig.delegate.found.empty()) {
            EXPECT_EQ(rig.delegate.found[0].displayVersionString, c.found);
            EXPECT_EQ(rig.delegate.found[0].minimumUpdateVersionIsOK, c.minimumOK);
        }
        const auto records = rig.log->records();
        if (c.outcome == Outcome::failed) {
            // The lines below read records[0], so a wrong count has to end the test here.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].type, LogType::error);
            EXPECT_TRUE(records[0].message.starts_with("The update check failed: ")) << records[0].message;
        } else {
            EXPECT_TRUE(records.empty());
        }
        // A check that failed must also make room for the next one.
        EXPECT_TRUE(rig.updater.canCheckForUpdates());
    }
}

// What a version may be before the interface shows it.
TEST(Updater, OnlyShortPrintableVersionsAreDisplayable)
{
    struct Case {
        const char* name;
        std::string text;
        bool displayable;
    };
    // Makes 64 characters that take 128 bytes in UTF-8, which shows that the limit of 64 counts
    // characters and not bytes.
    std::string accented;
    for (int i = 0; i < 64; ++i)
        accented += "é";
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // without the break, the e of evil or the 5 would become part of the escape.
    const Case cases[] = {
        {"dotted", "1.5.2", true},
        {"with words", "1.5 beta (43)", true},
        {"64 characters", std::string(64, '9'), true},
        {"64 two-byte characters", accented, true},
        {"65 characters", std::string(65, '9'), false},
        {"a million characters", std::string(1'000'000, '9'), false},
        {"empty", "", false},
        {"a line feed", "1.5\n2.0", false},
        {"a tab", "1.5\t", false},
        {"delete", "1.5\x7f", false},
        {"a C1 control", "1.5\xc2\x85", false},
        {"right-to-left override", "1.5\xe2\x80\xae" "evil", false},
        {"right-to-left isolate", "1.5\xe2\x81\xa7", false},
        {"zero-width space", "1.\xe2\x80\x8b" "5", false},
        {"line separator", "1.5\xe2\x80\xa8", false},
        {"byte-order mark", "\xef\xbb\xbf" "1.5", false},
        {"not UTF-8", "1.5\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isDisplayableVersion(c.text), c.displayable);
    }
}

// A hostile feed offers nothing through a version it cannot show: the
// newest entry whose versions are short and printable is the update.
TEST(Updater, EntriesWithVersionsThatCannotBeShownAreSkipped)
{
    // The long version must still leave the feed within kMaximumFeedBytes, or the whole check
    // would fail instead of one entry being skipped.
    const std::string huge(1'000'000, '9');
    const std::string feed = R"({"items":[{"version":"60","displayVersion":")" + huge + R"("},
        {"version":")" + std::string(65, '9') + R"("},
        {"version":"50","displayVersion":"5.0\n\u202eevil"},
        {"version":"49\u202e"},
        {"version":"48","displayVersion":"4.8"}]})";
    UpdaterRig rig(writeFeed("hostile", feed));
    rig.check();
    ASSERT_EQ(rig.delegate.found.size(), 1u);
    EXPECT_EQ(rig.delegate.found[0].displayVersionString, "4.8");
    EXPECT_TRUE(rig.log->records().empty());
}

// A feed file that is not a regular file fails the check at once: a FIFO
// with no writer never holds it, a device is never read. A link to a feed
// file is read.
TEST(Updater, AFeedThatIsNotARegularFileFailsWithoutWaiting)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(::testing::TempDir()) / ("hushcaster-special-feeds-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left; mkfifo and
    // create_symlink fail on a path that exists.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "feed.json") << R"({"items":[{"version":"43"}]})";
    fs::create_symlink(folder / "feed.json", folder / "link.json");
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        bool read;
    };
    const Case cases[] = {
        {"a FIFO", folder / "fifo.json", false},
        {"/dev/zero", "/dev/zero", false},
        {"a folder", folder, false},
        {"a link to a feed file", folder / "link.json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig("file://" + c.path.string());
        // Opening a FIFO to read normally blocks until a writer opens it, so the watchdog must be
        // in place before the check starts.
        platform::testing::FifoWatchdog watchdog(c.path);
        rig.check();
        EXPECT_FALSE(watchdog.waited()) << "the check waited for a writer";
        ASSERT_EQ(rig.delegate.finished.size(), 1u);
        if (c.read) {
            // An empty entry in finished marks a check that ended without failure.
            EXPECT_EQ(rig.delegate.finished[0], std::nullopt);
            EXPECT_EQ(rig.delegate.found.size(), 1u);
            continue;
        }
        // The delegate gets the bare reason; the log puts the feed's URL in front of it.
        EXPECT_EQ(rig.delegate.finished[0], "not a regular file.");
        ASSERT_EQ(rig.log->records().size(), 1u);
        EXPECT_EQ(rig.log->records()[0].message, "The update check failed: file://" + c.path.string()
                + ": not a regular file.");
    }
    fs::remove_all(folder);
}

// Every check ends with its failure told to the delegate as one sentence
// (one full stop, whether the reason had its own or not), and the log line
// says the same.
TEST(Updater, AFailureIsOneSentence)
{
    // Answers with the error and status a row sets and an empty body, so a row can fail through
    // either one.
    struct FailingSession final : URLSession {
        URLSessionResult data(const URLRequest&) override { return {.error = error, .statusCode = status, .data = {}}; }
        std::optional<std::string> error;
        std::optional<int> status;
    };
    struct Case {
        const char* name;
        std::optional<std::string> error;
        std::optional<int> status;
        std::string failure;
    };
    // The first reason keeps its one full stop, the second gains one, and a status with no error
    // text is turned into a sentence of its own.
    const Case cases[] = {
        {"a reason with its full stop", "The response is larger than 1048576 bytes.", std::nullopt,
            "The response is larger than 1048576 bytes."},
        {"a reason without", "Couldn't connect to server", std::nullopt, "Couldn't connect to server."},
        {"a status", std::nullopt, 404, "HTTP status 404."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingSession session;
        session.error = c.error;
        session.status = c.status;
        UpdaterRig rig("https://updates.example/feed.json", "42", &session);
        rig.check();
        // Comparing the whole list also proves that the cycle ended exactly once.
        EXPECT_EQ(rig.delegate.finished, (std::vector<std::optional<std::string>>{c.failure}));
        ASSERT_EQ(rig.log->records().size(), 1u);
        EXPECT_EQ(rig.log->records()[0].message,
            "The update check failed: https://updates.example/feed.json: " + c.failure);
    }
}

TEST(Updater, AFailedCheckLeavesWhatTheLastCheckFound)
{
    // The path is kept because the same file is rewritten and finally removed under one rig, whose
    // counts carry over from check to check.
    const std::string feed = writeFeed("last", R"({"items":[{"version":"43"}]})");
    UpdaterRig rig(feed);
    rig.check();
    ASSERT_EQ(rig.delegate.found.size(), 1u);
    for (const char* broken : {R"({"items":[{"version":"44","displayVersion":44}]})", "{", ""}) {
        SCOPED_TRACE(broken);
        // The temporary stream closes here, so the next check reads the new text.
        std::ofstream(feed, std::ios::trunc) << broken;
        rig.check();
    }
    // With the file gone, the fifth check fails for want of a feed.
    std::filesystem::remove(feed);
    rig.check();
    // Still the one item from the first check: later checks neither report it again nor add
    // another.
    EXPECT_EQ(rig.delegate.found.size(), 1u);
    // The wrong-typed entry is skipped (no update), the others fail.
    EXPECT_EQ(rig.delegate.notFound, 1);
    // One record each for the unfinished object, the empty file and the missing file.
    EXPECT_EQ(rig.log->records().size(), 3u);
}

TEST(Updater, PlainHttpGoesOnlyToTheLoopbackHostTheURLNames)
{
    struct Case {
        std::string url;
        bool fetched;
    };
    const Case cases[] = {
        {"http://127.0.0.1/feed.json", true},
        {"http://127.0.0.1:8080/feed.json", true},
        {"http://localhost:8080", true},
        {"HTTP://LocalHost/feed", true},
        {"http://[::1]:8080/feed", true},
        {"http://127.0.0.1?feed", true},
        {"https://updates.example/feed.json", true},
        {"http://127.0.0.1:80@other.example/feed.json", false},
        {"http://127.0.0.1@other.example/", false},
        {"http://user@127.0.0.1/feed", false},
        {"http://127.0.0.1.other.example/feed", false},
        {"http://localhost.other.example/feed", false},
        {"http://127.0.0.1:80x/feed", false},
        {"http://127.0.0.1:/feed", false},
        {"http://[::1/feed", false},
        {"http://[::1]x/feed", false},
        {"http://other.example/feed", false},
        {"ftp://127.0.0.1/feed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        RecordingSession session;
        UpdaterRig rig(c.url, "42", &session);
        rig.check();
        // A refused URL never reaches the session, and an accepted one arrives exactly as written,
        // capitals included.
        EXPECT_EQ(session.urls, c.fetched ? std::vector<std::string>{c.url} : std::vector<std::string>{});
        // The session's default feed offers version 50, so each fetch yields one item.
        EXPECT_EQ(rig.delegate.found.size(), c.fetched ? 1u : 0u);
    }
}

TEST(Updater, CanCheckOnlyWhenStartedWithAFeedAndNoCheckRunning)
{
    UpdaterRig rig(writeFeed("cancheck", R"({"items":[]})"));
    std::vector<bool> seen;
    // The handle is kept because dropping it ends the observation. The callback writes to seen,
    // which is declared first and so outlives it.
    auto observation = rig.updater.observeCanCheckForUpdates([&](bool v) { seen.push_back(v); });
    EXPECT_EQ(seen, std::vector<bool>{false}); // the initial value
    rig.updater.checkForUpdates();               // not started: ignored
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.delegate.notFound, 0);

    rig.updater.start();
    rig.updater.checkForUpdates();
    rig.harness.runUntilIdle();
    // False at first, true after start(), false while the check runs, and true again when it ends.
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(rig.delegate.notFound, 1);

    // The next check would add two more values; the count staying at four shows that a dropped
    // observation hears nothing.
    observation.reset();
    rig.updater.checkForUpdates();
    rig.harness.runUntilIdle();
    EXPECT_EQ(seen.size(), 4u);

    // With an empty feed URL, starting is not enough to allow a check.
    UpdaterRig noFeed("");
    noFeed.updater.start();
    EXPECT_FALSE(noFeed.updater.canCheckForUpdates());
}

TEST(Updater, AutomaticChecksAreStoredAndRunOnTheirInterval)
{
    UpdaterRig rig(writeFeed("auto", R"({"items":[]})"));
    EXPECT_FALSE(rig.updater.automaticallyChecksForUpdates());
    rig.updater.start();
    // Automatic checks are off until asked for, so two days on a started updater bring none.
    rig.harness.runFor(std::chrono::hours(48));
    EXPECT_EQ(rig.delegate.notFound, 0);

    rig.updater.setAutomaticallyChecksForUpdates(true);
    EXPECT_EQ(rig.defaults.object(Updater::kAutomaticChecksKey), UserDefaults::Value(true));
    rig.harness.runFor(std::chrono::hours(48));
    // Two checks in 48 hours, one for each day.
    EXPECT_EQ(rig.delegate.notFound, 2);
    rig.updater.setAutomaticallyChecksForUpdates(false);
    rig.harness.runFor(std::chrono::hours(48));
    // The count is a running total, so an unchanged 2 means that turning the setting off stopped
    // the checks.
    EXPECT_EQ(rig.delegate.notFound, 2);
}

TEST(Updater, FetchesOnlySecureOrLoopbackFeeds)
{
    testing::LoopbackHttpServer server;
    server.setReply({.status = 200, .body = R"({"items":[{"version":"50","displayVersion":"5.0"}]})"});
    // The session allows plain http, so when a plain http URL is refused below, the refusal is the
    // updater's own.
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
        remote.check();
        // A refused URL counts as a failure with one log record, not as a check that found no
        // update.
        EXPECT_EQ(remote.delegate.notFound, 0);
        EXPECT_EQ(remote.log->records().size(), 1u);
    }
    // Still the single request from the first check, so none of the three URLs reached the server.
    EXPECT_EQ(server.requests().size(), 1u);

    server.setReply({.status = 500, .body = "{}"});
    loopback.updater.checkForUpdates();
    loopback.harness.runUntilIdle();
    // A 500 reply is a failure even though its body is a JSON object; it must not pass for a feed
    // without updates.
    EXPECT_EQ(loopback.delegate.notFound, 0);
    EXPECT_EQ(loopback.log->records().size(), 1u);

    // A body larger than the bound fails the check, before it is all read.
    server.setReply({.status = 200,
        .body = R"({"items":[{"version":"51"}]})" + std::string(Updater::kMaximumFeedBytes, ' ')});
    loopback.updater.checkForUpdates();
    loopback.harness.runUntilIdle();
    // Version 51 would have been a second find had the oversized body been accepted.
    EXPECT_EQ(loopback.delegate.found.size(), 1u);
    ASSERT_EQ(loopback.log->records().size(), 2u);
    EXPECT_NE(loopback.log->records()[1].message.find("larger than"), std::string::npos);
}

TEST(Updater, ProceedingAsksTheDelegate)
{
    // Asking whether to proceed needs neither a feed nor a started updater.
    UpdaterRig rig("");
    UpdaterError error;
    UpdateItem item;
    item.versionString = "43";
    EXPECT_TRUE(rig.updater.proceedWithUpdate(item, UpdateCheck::updates, &error));
    rig.delegate.refusal = UpdaterError{"D", 1, "no"};
    EXPECT_FALSE(rig.updater.proceedWithUpdate(item, UpdateCheck::updates, &error));
    // The delegate's error reaches the caller unchanged.
    EXPECT_EQ(error, *rig.delegate.refusal);
    // A null error pointer is allowed and does not alter the answer.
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
    // Held by pointer so that the test can destroy it while its work is still waiting in the
    // harness, which lives on.
    auto updater = std::make_unique<Updater>(
        UpdaterConfiguration{.feedURL = writeFeed("gone", R"({"items":[{"version":"43"}]})"), .hostVersion = "42",
            .logSink = std::make_shared<CapturingLogSink>()},
        defaults, harness.background(), harness.scheduler(), nullptr);
    updater->setDelegate(&delegate);
    updater->start();
    updater->setAutomaticallyChecksForUpdates(true);
    updater->checkForUpdates();
    // A requested check and the automatic ones are both pending here, since the harness has not
    // run yet.
    updater.reset();
    // Long enough for two automatic checks, had the updater still existed.
    harness.runFor(std::chrono::hours(48));
    // The feed offers 43 to a host of 42, so any check that ran to its end would have left an item
    // here.
    EXPECT_TRUE(delegate.found.empty());
    EXPECT_EQ(delegate.notFound, 0);
}

} // namespace
} // namespace platform
