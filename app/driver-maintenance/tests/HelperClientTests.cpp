// The helper client: one outcome per request whatever order the reply, a
// connection error and the time-outs come in, and one invalidation per
// connection.
#include "DriverUpdaterRig.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <thread>

namespace hushcaster::testing {
namespace {

using Outcome = DriverUpdater::InstallOutcome;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Records when the rig's connections are invalidated.
struct InstallRun {
    // Stays empty when the install had not finished by the end of the run, so callers must test it
    // before reading it.
    std::optional<Outcome> outcome;
    // Virtual seconds at which the polling loop first saw the task done, or -1 if it never did. An
    // outcome collected only after the loop leaves it at -1, so a comparison with an expected time
    // still fails.
    double resolvedAt = -1;
};

// Starts an install and steps virtual time one second at a time through `total`, noting when the
// outcome first appears. It keeps stepping after that, because a late reply, a late error or the
// final invalidation may follow a pending outcome.
InstallRun runInstall(UpdaterRig& rig, std::int64_t expected, std::chrono::seconds total)
{
    auto& updater = rig.make();
    // Taken just before the task is spawned, so the times compared with the table count from the
    // request.
    rig.startedAt = rig.harness.clocks().uptime();
    auto task = platform::spawn(rig.harness.main(), rig.harness.scheduler(),
        [&]() { return updater.performInstall("/Applications/Hushcaster.app/Contents/Resources/HushcasterMicrophone.driver", expected); });
    InstallRun run;
    // Lets an install that needs no waiting finish before the clock moves; the missing proxy is
    // thus seen at 0 s.
    rig.harness.runUntilIdle();
    for (auto t = 0s; t <= total; t += 1s) {
        // The check comes before the step, so a reply at 5 s is noted at t = 5 and not at 6.
        // Testing `outcome` as well makes sure the result is taken from the task only once.
        if (task.done() && !run.outcome) {
            run.outcome = task.get();
            run.resolvedAt = rig.seconds();
        }
        rig.harness.runFor(1s);
    }
    rig.harness.runUntilIdle();
    if (!run.outcome && task.done())
        run.outcome = task.get();
    return run;
}

TEST(HelperClient, TheFirstOfReplyErrorAndTimeOutDecidesTheOutcome)
{
    const std::string ok12 = "CRIT DriverUpdater: driver updated (rev 12) via privileged helper; coreaudiod restarted";
    const std::string stillRunning
        = "CRIT DriverUpdater: helper install is still running after 120s; keeping XPC alive for a late result";
    struct Case {
        // Shown through SCOPED_TRACE, so a failure in the shared loop says which row it belongs
        // to.
        const char* name;
        std::function<void(HelperScript&)> script;
        Outcome outcome;
        double resolvedAt;
        // The complete log in order, each entry starting with its level; an extra line fails the
        // case just as a missing one does.
        std::vector<std::string> lines;
        // Equals resolvedAt when the first event settles the request. It is later for pending
        // outcomes, where the connection outlives the caller's wait.
        double invalidatedAt;
    };
    const auto reply = [](bool ok, std::optional<std::string> rev, std::optional<std::string> msg, int at) {
        // Captures by copy, since the returned setter runs from the case loop, long after the
        // parameters of the outer lambda are gone.
        return [=](HelperScript& s) {
            s.install = HelperScript::InstallReply{ok, rev, msg};
            s.installDelay = std::chrono::seconds(at);
        };
    };
    const auto error = [](int at) {
        return [=](HelperScript& s) {
            // The error uses the same delay field as a reply, so 5 puts it inside the 120 s wait
            // and 130 after it.
            s.error = platform::XPCError{platform::NSXPCConnectionInterrupted, "The connection was interrupted."};
            s.installDelay = std::chrono::seconds(at);
        };
    };
    // Success needs both ok and the expected revision: with 12 expected, 13 or no revision fails,
    // while 12 with a message means installed but not loaded. At 120 s an unanswered request
    // resolves as pending and the connection stays open. A reply or error at 130 s then closes it
    // and changes only the log; with silence it is closed at 420 s, 300 s after the caller was let
    // go.
    const Case cases[] = {
        {"ok with the expected revision", reply(true, "12", std::nullopt, 5), Outcome::installed, 5, {ok12}, 5},
        {"ok with another revision", reply(true, "13", std::nullopt, 5), Outcome::failed, 5,
            {"ERROR DriverUpdater: helper reported unexpected installed revision 13",
                "ERROR DriverUpdater: helper install failed: unknown"},
            5},
        {"ok without a revision", reply(true, std::nullopt, std::nullopt, 5), Outcome::failed, 5,
            {"ERROR DriverUpdater: helper reported unexpected installed revision nil",
                "ERROR DriverUpdater: helper install failed: unknown"},
            5},
        {"refused without a message", reply(false, std::nullopt, std::nullopt, 5), Outcome::failed, 5,
            {"ERROR DriverUpdater: helper install failed: unknown"}, 5},
        {"installed, audio server not restarted", reply(true, "12", "installed but coreaudiod restart returned non-zero", 5),
            Outcome::installedNotLoaded, 5,
            {"ERROR DriverUpdater: driver installed (rev 12) via privileged helper but not loaded: installed but "
             "coreaudiod restart returned non-zero"},
            5},
        {"connection error", error(5), Outcome::failed, 5,
            {"ERROR DriverUpdater: XPC connection error: The connection was interrupted."}, 5},
        {"proxy missing", [](HelperScript& s) { s.proxyMissing = true; }, Outcome::failed, 0,
            {"ERROR DriverUpdater: could not obtain helper proxy"}, 0},
        {"silence", [](HelperScript& s) { s.install.reset(); }, Outcome::pending, 120,
            {stillRunning,
                "ERROR DriverUpdater: late XPC transport failure while helper install was still pending: The "
                "connection was invalidated."},
            420},
        {"late success at 130 s", reply(true, "12", std::nullopt, 130), Outcome::pending, 120,
            {stillRunning, ok12 + " (late completion after UI wait ended)"}, 130},
        {"late failure at 130 s", reply(false, std::nullopt, "install copy failed: No space left on device", 130),
            Outcome::pending, 120,
            {stillRunning, "ERROR DriverUpdater: helper install failed (late reply): install copy failed: No space left on device"},
            130},
        {"late error at 130 s", error(130), Outcome::pending, 120,
            {stillRunning,
                "ERROR DriverUpdater: late XPC transport failure while helper install was still pending: The "
                "connection was interrupted."},
            130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps log lines, connections and the clock from carrying over.
        UpdaterRig rig;
        c.script(rig.script);
        // 600 s goes well past the latest event in the table, the invalidation at 420 s.
        const InstallRun run = runInstall(rig, 12, 600s);
        // Ends the test here when there is no outcome, since the next line dereferences it.
        ASSERT_TRUE(run.outcome);
        EXPECT_EQ(*run.outcome, c.outcome);
        EXPECT_EQ(run.resolvedAt, c.resolvedAt);
        EXPECT_THAT(rig.lines, ElementsAreArray(c.lines));
        ASSERT_EQ(rig.connections.size(), 1u);
        EXPECT_EQ(rig.connections[0]->invalidations, 1);
        // Holds for the silent helper too, whose reply never comes.
        EXPECT_EQ(rig.connections[0]->outstanding(), 0u);
        // Comparing with a one-element list checks the number of recorded invalidations as well as
        // the time.
        EXPECT_THAT(rig.invalidatedAt, ElementsAreArray({c.invalidatedAt}));
    }
}

TEST(HelperClient, TheVersionQueryReturnsTheBuildOrNothing)
{
    struct Case {
        const char* name;
        std::function<void(HelperScript&)> script;
        // No value covers both a time-out and a missing proxy; only the elapsed time tells them
        // apart.
        std::optional<std::string> version;
        double at;
        std::vector<std::string> lines;
    };
    // The time-out passed below is 10 s, hence 10 for the silent helper and 0 for answers that
    // need no waiting.
    const Case cases[] = {
        {"a build", [](HelperScript& s) { s.version = "42"; }, "42", 0, {}},
        {"the helper's \"0\" stays \"0\"", [](HelperScript& s) { s.version = "0"; }, "0", 0, {}},
        {"no answer: nothing after the time-out, unlogged", [](HelperScript& s) { s.version.reset(); }, std::nullopt, 10,
            {}},
        {"proxy missing: nothing, unlogged", [](HelperScript& s) { s.proxyMissing = true; }, std::nullopt, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        c.script(rig.script);
        auto& updater = rig.make();
        rig.startedAt = rig.harness.clocks().uptime();
        auto task = platform::spawn(rig.harness.main(), rig.harness.scheduler(), [&]() { return updater.helperVersion(10.0); });
        rig.harness.runUntilIdle();
        // Stops at the first whole second at which the query is done, so the clock read next is
        // its completion time. The limit of 30 steps, three times the time-out, keeps a hung query
        // from looping forever.
        for (int i = 0; i < 30 && !task.done(); ++i)
            rig.harness.runFor(1s);
        const double at = rig.seconds();
        ASSERT_TRUE(task.done());
        EXPECT_EQ(task.get(), c.version);
        EXPECT_EQ(at, c.at);
        EXPECT_THAT(rig.lines, ElementsAreArray(c.lines));
        ASSERT_EQ(rig.connections.size(), 1u);
        // Every row closes its connection, including the one where no proxy could be obtained.
        EXPECT_EQ(rig.connections[0]->invalidations, 1);
    }
}

// Runs two queries against a silent helper: in the first the time-out decides and nothing is
// logged, in the second a connection error arrives first and is logged once.
TEST(HelperClient, AVersionQueryErrorIsLoggedOnlyWhenItDecides)
{
    UpdaterRig rig;
    rig.script.version.reset();
    auto& updater = rig.make();
    auto task = platform::spawn(rig.harness.main(), rig.harness.scheduler(), [&]() { return updater.helperVersion(10.0); });
    rig.harness.runUntilIdle();
    ASSERT_EQ(rig.connections.size(), 1u);
    // Invalidated by the time-out's resolution: the error that follows is quiet.
    rig.harness.runFor(10s);
    ASSERT_TRUE(task.done());
    EXPECT_EQ(task.get(), std::nullopt);
    EXPECT_THAT(rig.lines, IsEmpty());

    UpdaterRig failing;
    failing.script.version.reset();
    auto& second = failing.make();
    auto query = platform::spawn(failing.harness.main(), failing.harness.scheduler(), [&]() { return second.helperVersion(10.0); });
    failing.harness.runUntilIdle();
    // Virtual time has not moved since the query began, so the 10 s time-out cannot have fired and
    // the error is what decides.
    failing.connections.at(0)->fail({platform::NSXPCConnectionCodeSigningRequirementFailure, "The peer failed its code-signing requirement."});
    failing.harness.runUntilIdle();
    ASSERT_TRUE(query.done());
    EXPECT_EQ(query.get(), std::nullopt);
    EXPECT_THAT(failing.lines,
        ElementsAreArray({"ERROR DriverUpdater: helper version query failed: The peer failed its code-signing requirement."}));
}

// Reply, connection error and time-out fired together from three threads:
// the caller is resumed once (a second resumption would abort the process),
// the connection is invalidated once, and the log tells one story.
TEST(HelperClient, RacingReplyErrorAndTimeOutResumeOnceAndInvalidateOnce)
{
    // Each round builds everything anew, because a gate resolves once; repeating gives the thread
    // scheduler many chances to produce different orders of arrival.
    for (int round = 0; round < 200; ++round) {
        platform::Harness harness;
        platform::ManualExecutor utility;
        std::mutex mutex;
        std::vector<std::string> lines;
        // Called from the three racing threads, hence the lock. It stores the message without its
        // level, so the expected texts below have no CRIT or ERROR prefix.
        const DiagLog log = [&](DiagLogger::Level, std::string_view, std::string_view message, bool) {
            std::lock_guard lock(mutex);
            lines.emplace_back(message);
        };
        auto connection = std::make_shared<FakeHelperConnection>(false);
        auto lifetime = std::make_shared<XPCConnectionLifetime>(connection);
        std::shared_ptr<ContinuationGate<Outcome>> gate;
        // The caller under test: it suspends on a continuation and hands it to the gate, through
        // which the three handlers compete to resume it.
        auto task = platform::spawn(harness.main(), harness.scheduler(), [&]() -> platform::Task<Outcome> {
            co_return co_await platform::withContinuation<Outcome>(
                [&](platform::Continuation<Outcome> c) { gate = std::make_shared<ContinuationGate<Outcome>>(c); });
        });
        // Runs the task up to its suspension. Before that the gate is null, and the threads below
        // dereference it.
        harness.runUntilIdle();
        ASSERT_TRUE(gate);
        std::atomic<int> ready{0};
        // A spinning barrier that releases the handlers only when all three threads have arrived,
        // so they overlap as closely as possible. The 3 must match the number of threads started,
        // or they would spin forever.
        const auto together = [&] {
            ++ready;
            while (ready.load() < 3)
                std::this_thread::yield();
        };
        std::thread reply([&] {
            together();
            // Reported and expected revision are both 7, so this handler yields `installed` if it
            // gets to the gate first.
            DriverUpdater::handleInstallReply(true, "7", std::nullopt, 7, *gate, *lifetime, log);
        });
        std::thread error([&] {
            together();
            DriverUpdater::handleInstallConnectionError({platform::NSXPCConnectionInterrupted, "interrupted"}, *gate,
                *lifetime, log);
        });
        std::thread timeout([&] {
            together();
            // Calling the expiry handler directly puts the time-out into the race without 120 s of
            // virtual time.
            DriverUpdater::handleInstallUIWaitExpired(gate, lifetime, log, harness.scheduler(), utility);
        });
        // After the joins no thread can write any more, so `lines` and the invalidation count are
        // read below without the mutex.
        reply.join();
        error.join();
        timeout.join();
        // The winning handler only makes the caller ready to continue; the main executor has to
        // run before the task is done.
        harness.runUntilIdle();
        ASSERT_TRUE(task.done());
        // Holds whoever wins. If the time-out is first it leaves the connection open, and the
        // reply or error that comes late closes it.
        ASSERT_EQ(connection->invalidations, 1);
        const Outcome outcome = task.get();
        // Lines are written after the gate is resolved, so their order may
        // differ from the order of resolution; exactly one tells the outcome.
        const std::map<Outcome, std::string> deciding = {
            {Outcome::installed, "DriverUpdater: driver updated (rev 7) via privileged helper; coreaudiod restarted"},
            {Outcome::failed, "DriverUpdater: XPC connection error: interrupted"},
            {Outcome::pending,
                "DriverUpdater: helper install is still running after 120s; keeping XPC alive for a late result"},
        };
        // Whole lines are compared, so late variants do not count. If the time-out wins, a late
        // success carries a suffix after the `installed` text, and only the `pending` line is
        // found once.
        for (const auto& [which, line] : deciding)
            ASSERT_EQ(std::count(lines.begin(), lines.end(), line), which == outcome ? 1 : 0) << line;
        // The gate's own record must agree with the value the caller was resumed with.
        ASSERT_EQ(gate->resolution()->value, outcome);
    }
}

} // namespace
} // namespace hushcaster::testing
