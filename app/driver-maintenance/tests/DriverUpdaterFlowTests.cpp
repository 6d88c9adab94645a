// The update flow's exits on virtual time: what each leaves (status text,
// alerts, log lines), when it ends, and its two waits.
#include "DriverUpdaterRig.h"

#include <gmock/gmock.h>

namespace hushcaster::testing {
namespace {

using platform::SMAppServiceStatus;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Held as std::string so that they compare directly with the optional string in which the rig
// keeps the status text. The rig keeps only the last text written, so in the table each constant
// stands for how a run ended and not for what was shown on the way.
const std::string kAvailable(DriverUpdater::kAvailableText);
const std::string kNotFinished(DriverUpdater::kNotFinishedText);
const std::string kNotLoaded(DriverUpdater::kNotLoadedText);
// The 5 and the 7 are the rig's default constructor arguments, so this text fits only interactive
// runs on a rig built with them. Changing those defaults means changing this line too.
const std::string kAttempt
    = "CRIT DriverUpdater: installed driver rev 5 < bundled rev 7 — attempting privileged update (interactive=true)";
// Only the message text of an alert is compared, because that is what ScriptedAlerts records. The
// curly apostrophe in two of these texts has to match byte for byte.
const std::string kConfirm = "Install the microphone driver update now?";
const std::string kApproval = "Allow Hushcaster to update its microphone driver";
const std::string kRegistrationFailed = "Couldn’t set up the driver updater";
const std::string kInstallFailed = "Couldn’t update the audio driver";

// Runs the flow to its end in 1-s steps; returns the seconds it took.
double runToEnd(UpdaterRig& rig)
{
    // Work that needs no time finishes here, so an exit without any wait is measured as 0 s
    // instead of 1 s.
    rig.harness.runUntilIdle();
    // The bound of 4000 steps only guards against a flow that hangs; the longest run expected here
    // ends at 1810 s. Stepping by one second also means that an end time is measured in whole
    // seconds.
    for (int i = 0; i < 4000 && !rig.flow.done(); ++i)
        rig.harness.runFor(1s);
    EXPECT_TRUE(rig.flow.done());
    // Taken before the extra hour below, which would otherwise be counted into the result.
    const double end = rig.seconds();
    rig.harness.runFor(1h); // late answers and the keep-alive's end
    return end;
}

// One row of the exit table: setup alters a default rig before the run, the other fields say how
// to start it and what it must leave. The default rig has an enabled service, a helper of the
// matching build, a microphone that is always idle and no scripted answers, so each alert gets the
// second button. A row states only its departures from that.
struct ExitCase {
    const char* name;
    std::function<void(UpdaterRig&)> setup;
    // A run that never wrote the status and a run that cleared it both leave the rig's status
    // empty. The two are told apart by statusCleared and the count of writes; when statusCleared
    // is set, this field is not looked at.
    std::optional<std::string> status; // nothing: status never set
    bool statusCleared = false; // set to none at the end
    std::vector<std::string> alerts;
    std::vector<std::string> lines; // "%P": the shipped driver's path
    // Seconds since the start, built up from the waits: 10 for the first idle wait, up to 120 for
    // the approval, 10 for the second idle wait and 120 for an install without an answer. The
    // pending row, which needs no approval, gives 10 + 10 + 120 = 140.
    double endsAt;
    bool installSent = false;
    bool interactive = true;
};

// Every row gets a rig of its own, so no scripted answer, service status or driver folder carries
// over from one exit to the next.
TEST(DriverUpdateFlow, EveryExitLeavesItsStatusAlertAndLogLines)
{
    const auto enabled = [](UpdaterRig& r) { r.daemon->current = SMAppServiceStatus::enabled; };
    const auto consent = [](UpdaterRig& r) { r.alerts.answers = {kAlertFirstButtonReturn}; };
    // Registration throws here but leaves the service waiting for approval. The flow has to go by
    // the status rather than by the exception, and so ask for approval instead of reporting a
    // failure.
    const auto needsApproval = [](UpdaterRig& r) {
        r.daemon->current = SMAppServiceStatus::notRegistered;
        r.daemon->registerErrors = {{"Operation not permitted", SMAppServiceStatus::requiresApproval}};
    };
    const std::string threwForApproval = "ERROR DriverUpdater: SMAppService.register threw: Operation not permitted "
                                         "(status=requiresApproval) — recovering from status";
    const ExitCase cases[] = {
        {"no shipped driver",
            [](UpdaterRig& r) { fs::remove_all(r.bundle.resourcePath().value() / "HushcasterMicrophone.driver"); },
            std::nullopt, false, {}, {}, 0},
        {"shipped revision below 1",
            [](UpdaterRig& r) { writeRevision(r.bundle.resourcePath().value() / "HushcasterMicrophone.driver", ""); },
            std::nullopt, false, {}, {"ERROR DriverUpdater: bundled driver has no HushcasterDriverRevision at %P"}, 0},
        {"installed revision current or newer",
            [](UpdaterRig& r) {
                // Replaces the installed revision 5 with 9, which is newer than the shipped 7. It
                // is written as a string value, while the rig's own bundles use an integer.
                writeRevision(r.installedPath(), "<key>HushcasterDriverRevision</key><string>9</string>");
            },
            std::nullopt, false, {}, {}, 0},
        {"never idle for 10 s within 30 min", [](UpdaterRig& r) { r.idle = [](double t) { return int(t) % 9 != 8; }; },
            kAvailable, false, {}, {}, 1800},
        {"shipped driver fails the code check", [](UpdaterRig& r) { r.codeCheckPasses = false; }, kAvailable, false,
            {}, {kAttempt, "ERROR DriverUpdater: bundled driver failed signature validation — refusing to install"},
            10},
        {"stale helper cannot be unregistered",
            [&](UpdaterRig& r) {
                // Build 0 against the application's 42 makes the flow replace the helper. The
                // unregister then fails and the run ends there, which is why no registration line
                // follows in the log.
                enabled(r);
                r.script.version = "0";
                r.daemon->unregisterError = "Operation not permitted";
            },
            kAvailable, false, {kRegistrationFailed},
            {kAttempt, "CRIT DriverUpdater: helper build 0 != bundled build 42 — re-registering",
                "ERROR DriverUpdater: stale helper unregister failed: Operation not permitted"},
            10},
        {"not found after registration",
            [](UpdaterRig& r) {
                // Two errors are queued because the flow tries a failed registration a second
                // time. With one error the second attempt would succeed and the run would go on.
                r.daemon->current = SMAppServiceStatus::notRegistered;
                r.daemon->registerErrors
                    = {{"Invalid argument", SMAppServiceStatus::notFound}, {"Invalid argument", SMAppServiceStatus::notFound}};
            },
            kAvailable, false, {kRegistrationFailed},
            {kAttempt,
                "ERROR DriverUpdater: SMAppService.register threw: Invalid argument (status=notFound) — recovering from "
                "status",
                "ERROR DriverUpdater: re-register still failed: Invalid argument (status=notFound)"},
            10},
        {"approval refused (Later)", needsApproval, kAvailable, false, {kApproval}, {kAttempt, threwForApproval}, 10},
        {"a status of no known kind asks for approval",
            [](UpdaterRig& r) {
                r.daemon->current = SMAppServiceStatus::notRegistered;
                // The cast gives a status outside the named ones. Registration itself succeeds in
                // this row, the log calls the status unknown, and the flow treats it like a
                // missing approval.
                r.daemon->statusAfterRegister = static_cast<SMAppServiceStatus>(9);
            },
            kAvailable, false, {kApproval},
            {kAttempt, "CRIT DriverUpdater: registered helper daemon (status now unknown)"}, 10},
        {"approval not given within 120 s",
            [&](UpdaterRig& r) {
                needsApproval(r);
                // The one scripted answer goes to the approval alert, so the flow starts polling.
                // No approval time is set, so the polling lasts its full 120 s and the run ends at
                // 10 + 120 = 130.
                consent(r);
            },
            kAvailable, false, {kApproval},
            {kAttempt, threwForApproval,
                "CRIT DriverUpdater: helper still not approved — driver update deferred to next launch"},
            130},
        {"approval given after 42 s, then installed",
            [&](UpdaterRig& r) {
                needsApproval(r);
                // One answer for the approval alert and one for the install question; the closing
                // alert takes the default answer.
                r.alerts.answers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
                // Setup runs at second 0, so the approval falls at 50 s. Polling starts at 10 s
                // and repeats every 3 s: the read at 49 s is too early and the one at 52 s sees
                // it, 42 s after the first. The second idle wait then ends at 62 s.
                r.daemon->approvedAt = r.harness.clocks().uptime() + 50s;
            },
            std::nullopt, true, {kApproval, kConfirm, "Audio driver updated"},
            {kAttempt, threwForApproval,
                "CRIT DriverUpdater: driver updated (rev 7) via privileged helper; coreaudiod restarted"},
            62, true},
        {"not interactive: registers, waits, never installs",
            [](UpdaterRig& r) { r.daemon->current = SMAppServiceStatus::notRegistered; }, kAvailable, false, {},
            {"CRIT DriverUpdater: installed driver rev 5 < bundled rev 7 — attempting privileged update "
             "(interactive=false)",
                "CRIT DriverUpdater: registered helper daemon (status now enabled)"},
            20, false, false},
        {"second idle wait fails",
            [](UpdaterRig& r) { r.idle = [](double t) { return t < 11; }; }, kAvailable, false, {}, {kAttempt},
            1810},
        {"consent refused (Later)", enabled, kAvailable, false, {kConfirm}, {kAttempt}, 20},
        {"idleness lost while the consent alert was up",
            [&](UpdaterRig& r) {
                consent(r);
                // Shared ownership, because both lambdas outlive this setup call. The flag flips
                // while the alert is up, so both idle waits succeed and the microphone is busy
                // right after consent; the flow must ask again before it sends the install.
                auto lost = std::make_shared<bool>(false);
                r.idle = [lost](double) { return !*lost; };
                r.alerts.onShow = [lost](const Alert&) { *lost = true; };
            },
            kAvailable, false, {kConfirm}, {kAttempt}, 20},
        {"installed", consent, std::nullopt, true, {kConfirm, "Audio driver updated"},
            {kAttempt, "CRIT DriverUpdater: driver updated (rev 7) via privileged helper; coreaudiod restarted"}, 20,
            true},
        {"failed",
            [&](UpdaterRig& r) {
                consent(r);
                r.script.install = HelperScript::InstallReply{false, std::nullopt, "driver signature validation failed"};
            },
            kNotFinished, false, {kConfirm, kInstallFailed},
            {kAttempt, "ERROR DriverUpdater: helper install failed: driver signature validation failed"}, 20, true},
        {"installed but the audio server was not restarted",
            [&](UpdaterRig& r) {
                consent(r);
                // The reply reports success but carries a message. That message is the only
                // difference from the plain installed row, and it turns the ending into "not
                // loaded".
                r.script.install
                    = HelperScript::InstallReply{true, "7", "installed but coreaudiod restart returned non-zero"};
            },
            kNotLoaded, false, {kConfirm, "Audio driver installed but not loaded"},
            {kAttempt,
                "ERROR DriverUpdater: driver installed (rev 7) via privileged helper but not loaded: installed but "
                "coreaudiod restart returned non-zero"},
            20, true},
        {"pending, then kept alive 300 s",
            [&](UpdaterRig& r) {
                consent(r);
                // Without a scripted reply the request stays queued in the fake connection. The
                // flow stops waiting at 140 s; the invalidation after the keep-alive then fails
                // the request, and that yields the last log line during the extra hour in
                // runToEnd().
                r.script.install.reset();
            },
            kNotFinished, false, {kConfirm, "Audio driver update is still finishing"},
            {kAttempt, "CRIT DriverUpdater: helper install is still running after 120s; keeping XPC alive for a late result",
                "ERROR DriverUpdater: late XPC transport failure while helper install was still pending: The connection "
                "was invalidated."},
            140, true},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        c.setup(rig);
        rig.start(c.interactive);
        // An exact comparison of doubles works here because whole seconds are represented exactly.
        EXPECT_EQ(runToEnd(rig), c.endsAt);
        EXPECT_FALSE(rig.updater->isRunning());
        if (c.statusCleared) {
            EXPECT_EQ(rig.status, std::nullopt);
            EXPECT_GT(rig.statusWrites, 0);
        } else if (c.status) {
            EXPECT_EQ(rig.status, c.status);
        } else {
            EXPECT_EQ(rig.statusWrites, 0) << "the status text is left alone";
        }
        EXPECT_THAT(rig.alerts.shown, ElementsAreArray(c.alerts));
        EXPECT_EQ(rig.activations, int(c.alerts.size())) << "each alert brings the application to the front";
        // Copied because the row is const and the path is different for each rig's temporary
        // folder. The match below covers order and number, so an additional log line fails the row
        // as well.
        std::vector<std::string> expected = c.lines;
        for (auto& line : expected)
            if (auto at = line.find("%P"); at != std::string::npos)
                line.replace(at, 2, (rig.bundle.resourcePath().value() / "HushcasterMicrophone.driver").string());
        EXPECT_THAT(rig.lines, ElementsAreArray(expected));
        bool sent = false;
        // All connections are searched, since the version query and the install travel on separate
        // ones. An install entry continues with its arguments, hence the comparison by prefix.
        for (const auto& connection : rig.connections)
            for (const auto& request : connection->sent)
                sent = sent || request.starts_with(DriverInstallerProtocol::installSelector);
        EXPECT_EQ(sent, c.installSent);
        // Checked after the extra hour, so that the connection held open for a late result is
        // covered too. The fake counts repeated calls, so a missing and a doubled invalidation
        // both fail.
        for (const auto& connection : rig.connections)
            EXPECT_EQ(connection->invalidations, 1) << "every connection is invalidated once";
    }
}

// A driver put in place without the audio server restarting is not loaded:
// the remedy offered is the user's own restart of the virtual mic, run only
// when chosen.
TEST(DriverUpdateFlow, ADriverInstalledButNotLoadedOffersRestartingTheVirtualMic)
{
    for (const bool chosen : {true, false}) {
        SCOPED_TRACE(chosen ? "Restart virtual mic" : "Later");
        UpdaterRig rig;
        // The first answer agrees to the install, the second goes to the alert about the driver
        // that is not loaded.
        rig.alerts.answers = {kAlertFirstButtonReturn, chosen ? kAlertFirstButtonReturn : kAlertFirstButtonReturn + 1};
        rig.script.install = HelperScript::InstallReply{true, "7", "installed but coreaudiod restart returned non-zero"};
        rig.start(true);
        runToEnd(rig);
        ASSERT_EQ(rig.alerts.shown.size(), 2u);
        EXPECT_EQ(rig.virtualMicRestarts, chosen ? 1 : 0);
        // The text stays the same for both answers: choosing the restart does not clear it.
        EXPECT_EQ(rig.status, kNotLoaded);
    }
}

TEST(DriverUpdateFlow, InstallSendsTheShippedPathAndRevisionAndShowsTheRevisionWhenDone)
{
    UpdaterRig rig;
    rig.alerts.answers = {kAlertFirstButtonReturn};
    // Collects every status write in order. The rig's start() keeps only the last one, which is
    // why this test spawns the flow itself.
    std::vector<std::optional<std::string>> statuses;
    rig.make();
    // The log callback measures its times from this point, so it has to be set before the flow
    // runs. The handle goes into the rig's flow member because runToEnd() polls that one.
    rig.startedAt = rig.harness.clocks().uptime();
    rig.flow = platform::spawn(rig.harness.main(), rig.harness.scheduler(), [&]() {
        return rig.updater->updateIfNeeded(true, [] { return true; },
            [&](std::optional<std::string> text) { statuses.push_back(std::move(text)); });
    });
    runToEnd(rig);
    const std::string shipped = (rig.bundle.resourcePath().value() / "HushcasterMicrophone.driver").string();
    EXPECT_THAT(rig.checkedPaths, ElementsAre(shipped));
    // The service is enabled and the builds match, so nothing is registered again: one connection
    // asks for the version and a second one carries the install.
    ASSERT_EQ(rig.connections.size(), 2u);
    EXPECT_THAT(rig.connections[0]->sent, ElementsAre(DriverInstallerProtocol::versionSelector));
    EXPECT_THAT(rig.connections[1]->sent,
        ElementsAre(std::string(DriverInstallerProtocol::installSelector) + " " + shipped + " 7"));
    EXPECT_THAT(statuses, ElementsAre(kAvailable, std::string(DriverUpdater::kUpdatingText), std::nullopt));
}

TEST(DriverUpdateFlow, ASecondCallWhileARunWaitsReturnsAtOnceAndKeepsTheFlag)
{
    UpdaterRig rig;
    // Never idle, so the first run is still in its 30-minute wait when the second call arrives at
    // 5 s.
    rig.idle = [](double) { return false; };
    rig.start();
    rig.harness.runFor(5s);
    ASSERT_TRUE(rig.updater->isRunning());
    int secondStatusWrites = 0;
    auto second = platform::spawn(rig.harness.main(), rig.harness.scheduler(), [&]() {
        return rig.updater->updateIfNeeded(true, [] { return true; },
            [&](std::optional<std::string>) { ++secondStatusWrites; });
    });
    // No virtual time passes here, so a finished second call proves that it did not wait for
    // anything.
    rig.harness.runUntilIdle();
    EXPECT_TRUE(second.done());
    EXPECT_TRUE(rig.updater->isRunning()) << "the run in progress keeps the flag";
    EXPECT_EQ(secondStatusWrites, 0);
    rig.flow.cancel();
    rig.harness.runFor(2s);
    EXPECT_TRUE(rig.flow.done()) << "a cancelled idle wait ends the run";
    EXPECT_FALSE(rig.updater->isRunning());
}

TEST(DriverUpdateFlow, StaleHelpersAreReplaced)
{
    struct Case {
        const char* name;
        std::optional<std::string> helperBuild; // nothing: no answer
        std::string appBuild;
        std::string line; // empty: kept
        // Counted from the end of the first idle wait at 10 s. A helper that does not answer costs
        // 10 s more, so its log line is expected at 20 s.
        double versionAnsweredAt;
    };
    const Case cases[] = {
        {"same build", "42", "42", "", 0},
        {"helper without a build", "0", "42", "CRIT DriverUpdater: helper build 0 != bundled build 42 — re-registering", 0},
        {"application without a build", "42", "",
            "CRIT DriverUpdater: helper build 42 != bundled build unknown — re-registering", 0},
        {"helper does not answer", std::nullopt, "42",
            "CRIT DriverUpdater: helper build unreachable != bundled build 42 — re-registering", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty application build leaves the version key out of the bundle's info, which the
        // log reports as "unknown".
        UpdaterRig rig(7, 5, c.appBuild);
        rig.script.version = c.helperBuild;
        rig.start();
        runToEnd(rig);
        const std::string attempt = kAttempt;
        if (c.line.empty()) {
            EXPECT_THAT(rig.daemon->calls, IsEmpty());
            EXPECT_THAT(rig.lines, ElementsAre(attempt));
        } else {
            EXPECT_THAT(rig.daemon->calls, ElementsAre("unregister", "register"));
            // Stops the case before the indexed reads below could run past the end.
            ASSERT_GE(rig.lines.size(), 3u);
            EXPECT_EQ(rig.lines[1], c.line);
            EXPECT_EQ(rig.lines[2], "CRIT DriverUpdater: registered helper daemon (status now enabled)");
            EXPECT_EQ(rig.lineTimes[1], 10 + c.versionAnsweredAt);
        }
        // No answers are scripted, so the install question is refused and ends the run. Seeing it
        // shows that the flow got past the helper check.
        EXPECT_THAT(rig.alerts.shown, ElementsAre(kConfirm)) << "went on to ask";
    }
}

TEST(DriverUpdateFlow, ARegistrationThatThrowsIsRetriedOnceFromAMissingStatus)
{
    UpdaterRig rig;
    rig.daemon->current = SMAppServiceStatus::notRegistered;
    // With a single error queued, the first register throws and leaves the service unregistered.
    // The flow unregisters, and its second register finds the queue empty and ends as enabled.
    rig.daemon->registerErrors = {{"Service cannot be loaded", SMAppServiceStatus::notRegistered}};
    rig.start();
    runToEnd(rig);
    EXPECT_THAT(rig.daemon->calls, ElementsAre("register", "unregister", "register"));
    EXPECT_THAT(rig.lines,
        ElementsAre(kAttempt,
            "ERROR DriverUpdater: SMAppService.register threw: Service cannot be loaded (status=notRegistered) — "
            "recovering from status",
            "CRIT DriverUpdater: re-registered after unregister (status now enabled)"));
    EXPECT_THAT(rig.alerts.shown, ElementsAre(kConfirm));
}

TEST(DriverUpdateFlow, TheIdleWaitNeedsTenSecondsInARowWithinThirtyMinutes)
{
    struct Case {
        const char* name;
        std::function<bool(double)> idle;
        bool result;
        double at;
        bool cancel = false;
    };
    // Busy at 5 s means that counting starts anew at 6 s, and 6 + 10 = 16. Busy every 10th second
    // leaves nine idle seconds in a row, one too few, so that wait runs to its deadline at 1800 s.
    const Case cases[] = {
        {"always idle", [](double) { return true; }, true, 10},
        {"busy once at 5 s restarts the count", [](double t) { return t != 5; }, true, 16},
        {"busy every 10th second", [](double t) { return int(t) % 10 != 9; }, false, 1800},
        {"never idle", [](double) { return false; }, false, 1800},
        {"cancelled", [](double) { return true; }, false, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        auto& updater = rig.make();
        // The idle functions take seconds since the start, and start() is not used here to set
        // that point.
        rig.startedAt = rig.harness.clocks().uptime();
        auto wait = platform::spawn(rig.harness.main(), rig.harness.scheduler(),
            [&]() { return updater.waitUntilMicrophoneIdle([&] { return c.idle(rig.seconds()); }); });
        rig.harness.runUntilIdle();
        for (int i = 0; i < 2000 && !wait.done(); ++i) {
            // Three steps have run by now, so the clock stands at 3 s. Only work that is already
            // due runs after the cancel, so the wait must end at once and not at its next
            // one-second check.
            if (c.cancel && i == 3) {
                wait.cancel();
                rig.harness.runUntilIdle();
                break;
            }
            rig.harness.runFor(1s);
        }
        const double at = rig.seconds();
        ASSERT_TRUE(wait.done());
        EXPECT_EQ(wait.get(), c.result);
        EXPECT_EQ(at, c.at);
    }
}

TEST(DriverUpdateFlow, TheIdleWaitsDeadlineCountsTimeTheMachineSleeps)
{
    UpdaterRig rig;
    auto& updater = rig.make();
    auto wait = platform::spawn(rig.harness.main(), rig.harness.scheduler(),
        [&]() { return updater.waitUntilMicrophoneIdle([] { return false; }); });
    rig.harness.runFor(100s);
    // The times add up to 100 + 1650 + 49 = 1799 s, one short of the deadline, and the last step
    // reaches 1800. If the sleep did not count, the wait would still have 1650 s to go.
    rig.harness.clocks().systemSleep(1650s);
    rig.harness.runFor(49s);
    EXPECT_FALSE(wait.done());
    rig.harness.runFor(1s);
    ASSERT_TRUE(wait.done());
    EXPECT_FALSE(wait.get());
}

TEST(DriverUpdateFlow, ApprovalIsPolledEveryThreeSecondsUpToTheTimeOut)
{
    struct Case {
        const char* name;
        int timeout;
        std::optional<std::chrono::seconds> approvedAfter;
        bool result;
        std::vector<int> reads;
    };
    // Both ends are included, which makes 41 reads: the last one falls exactly on the time-out.
    std::vector<int> every3;
    for (int t = 0; t <= 120; t += 3)
        every3.push_back(t);
    // An approval after 7 s is noticed by the read at 9 s, the first one at or after it. An
    // approval at 120 s still counts because of the read at the time-out itself, and a time-out of
    // 0 still allows one read.
    const Case cases[] = {
        {"never approved", 120, std::nullopt, false, every3},
        {"approved after 7 s", 120, 7s, true, {0, 3, 6, 9}},
        {"approved exactly at the time-out", 120, 120s, true, every3},
        {"time-out below one second", 0, std::nullopt, false, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        auto& updater = rig.make();
        rig.daemon->current = SMAppServiceStatus::requiresApproval;
        const auto start = rig.harness.clocks().uptime();
        if (c.approvedAfter)
            rig.daemon->approvedAt = start + *c.approvedAfter;
        // Only this wait reads the daemon's status in the test, so the recorded reads are exactly
        // its polls.
        auto wait = platform::spawn(rig.harness.main(), rig.harness.scheduler(),
            [&]() { return updater.waitForApproval(*rig.daemon, c.timeout); });
        rig.harness.runFor(200s);
        ASSERT_TRUE(wait.done());
        EXPECT_EQ(wait.get(), c.result);
        std::vector<int> reads;
        for (auto t : rig.daemon->reads)
            reads.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(t - start).count()));
        EXPECT_EQ(reads, c.reads);
    }
}

} // namespace
} // namespace hushcaster::testing
