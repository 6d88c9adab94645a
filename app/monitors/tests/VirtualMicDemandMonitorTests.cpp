/*
 * Tests the demand monitor at three levels: the exact text of its report line, its behaviour on
 * the simulated audio world in virtual time, and its dealings with scripted dependencies. In the
 * world tests a scan runs on a source queue apart from main and its result is posted back, so both
 * must be drained before it shows. Reports are compared as whole lines and published demands
 * mostly as the full history, so a surplus entry fails as well. The scripted tests hold back
 * scans, deferred actions and timers until the test lets them go, which makes late and stale
 * answers possible on purpose.
 */
#include "hushcaster/monitors/VirtualMicDemandMonitor.h"

#include "DemandPrinters.h"
#include "WorldRig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace hushcaster {
namespace {

using namespace std::chrono_literals;
using namespace platform;
using testing::WorldRig;
using Monitor = VirtualMicDemandMonitor;
using Demand = Monitor::Demand;
using Source = CoreAudioDemandSource;
using Classifier = VirtualMicProcessClassifier;
using Report = Monitor::Report;

// ---- The report line --------------------------------------------------------

struct LineCase {
    // Becomes the googletest name through the generator of the suite, so it must be unique and a
    // valid test name.
    const char* name;
    Report report;
    const char* line;
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}


class ReportLine : public ::testing::TestWithParam<LineCase> {};

// Compared as one string, because field order, "nil" for a missing target and the empty brackets
// belong to the format.
TEST_P(ReportLine, IsWrittenExactly)
{
    EXPECT_EQ(GetParam().report.logLine(), GetParam().line);
}

// Object 91, process 512, started at 17 s and 5 µs, without a bundle identifier: written as
// 91:512:17.5:bundleless.
const Classifier::Client kBundleless{91, 512, {17, 5}, std::nullopt};

// In the initializers the list of active clients comes before the selected ones, while the line
// prints selected first. The third case shows it: its first list is empty and its second holds two
// clients, which appear under selected.
INSTANTIATE_TEST_SUITE_P(Table, ReportLine,
    ::testing::Values(
        LineCase{"OneRecorderWithoutBundle",
            {Classifier::Activity::active, Demand::active, "Hushcaster_UID", 73, {kBundleless}, {kBundleless}, {}},
            "activity=active demand=active target_uid=Hushcaster_UID target_id=73 "
            "selected=[91:512:17.5:bundleless] active=[91:512:17.5:bundleless] failures=[]"},
        LineCase{"NoTarget",
            {Classifier::Activity::unknown, Demand::unknown, std::nullopt, std::nullopt, {}, {}, {{std::nullopt, 560227702}}},
            "activity=unknown demand=unknown target_uid=nil target_id=nil selected=[] active=[] failures=[list:560227702]"},
        LineCase{"ClientsAndFailuresAreJoinedWithCommas",
            {Classifier::Activity::selected, Demand::inactive, "U", 7,
                {},
                {{91, 512, {1700000000, 123456}, "us.zoom.xos"}, {92, 600, {3, 0}, std::nullopt}},
                {{93, -50}, {std::nullopt, 2003332927}}},
            "activity=selected demand=inactive target_uid=U target_id=7 "
            "selected=[91:512:1700000000.123456:us.zoom.xos,92:600:3.0:bundleless] active=[] "
            "failures=[93:-50,list:2003332927]"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- On the audio world, with virtual time ------------------------------------

class DemandMonitor : public ::testing::Test {
protected:
    // Uses the live dependencies on the rig's executors and wraps only the scan, to count what the
    // monitor asks for.
    void SetUp() override
    {
        auto deps = Monitor::live([this](Demand d) { published.push_back(d); },
            {rig.harness.main(), rig.harness.scheduler(), rig.diagLog(), rig.sourceQueue});
        // The capture copies the original function before the assignment replaces it. Calling
        // deps.scan from inside the wrapper instead would not reach the original.
        deps.scan = [this, scan = deps.scan](const std::optional<std::string>& uid, std::function<void(Source::Scan)> done) {
            ++scans;
            scan(uid, std::move(done));
        };
        monitor = Monitor::create(std::move(deps));
    }
    std::vector<std::string> reports() const { return rig.messages("VirtualMicShadow"); }
    // Gives an empty string if nothing was reported, since back() on an empty vector is undefined.
    std::string lastReport() const { return reports().empty() ? "" : reports().back(); }
    std::string id(AudioObjectID object) const { return std::to_string(object); }

    // Declared first and so destroyed last, after the fixture has let go of the monitor that uses
    // its executors.
    WorldRig rig;
    std::vector<Demand> published;
    int scans = 0;
    std::shared_ptr<Monitor> monitor;
};

TEST_F(DemandMonitor, CallAppRecordingMakesDemandActiveAndStoppingMakesItInactiveAfterTheGrace)
{
    const auto app = rig.addCallApp(rig.virtualMic);
    monitor->start("Hushcaster_UID");
    rig.harness.runUntilIdle();
    const std::string vm = id(rig.virtualMic);
    // The first line is written by start, before a scan has looked up the device, hence
    // target_id=nil. The second follows the first scan; the demand stays unknown because one scan
    // that sees nobody is not enough.
    EXPECT_EQ(reports(), (std::vector<std::string>{
        "activity=unknown demand=unknown target_uid=Hushcaster_UID target_id=nil selected=[] active=[] failures=[]",
        "activity=idle demand=unknown target_uid=Hushcaster_UID target_id=" + vm + " selected=[] active=[] failures=[]"}));
    for (const auto& l : rig.lines)
        EXPECT_EQ(l, (testing::DiagLine{DiagLogger::Level::info, "VirtualMicShadow", l.message, false}));

    // Nobody records: three polled scans, 15 s of grace and a confirming scan.
    rig.harness.runFor(18s);
    // The scan at the start and the polls at 2 s and 4 s are the three that see nobody. The grace
    // period then runs from 4 s to 19 s, between this check at 18 s and the next at 20 s.
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(reports().size(), 2u) << "identical scans write nothing";
    rig.harness.runFor(2s);
    EXPECT_EQ(published, std::vector<Demand>{Demand::inactive});

    // The call starts: its process object changes and the demand follows at once.
    rig.world.startRecordingClient(app);
    rig.harness.runUntilIdle();
    // The old answer is first withdrawn as unknown, then the new scan publishes active; both
    // happen without virtual time passing.
    EXPECT_EQ(published, (std::vector<Demand>{Demand::inactive, Demand::unknown, Demand::active}));
    const std::string client = id(app) + ":512:17.5:us.zoom.xos";
    EXPECT_EQ(lastReport(), "activity=active demand=active target_uid=Hushcaster_UID target_id=" + vm + " selected=["
            + client + "] active=[" + client + "] failures=[]");

    // It stops: still active through the grace period, inactive after it.
    rig.harness.runFor(7s);
    rig.world.stopRecordingClient(app);
    // The recording stops at 27 s. The scan that follows at once and the polls at 28 s and 30 s
    // see nobody, so the grace period ends at 45 s. The checks fall on either side, at 44 s and 46
    // s.
    rig.harness.runFor(17s);
    EXPECT_EQ(published.back(), Demand::active);
    rig.harness.runFor(2s);
    EXPECT_EQ(published, (std::vector<Demand>{Demand::inactive, Demand::unknown, Demand::active, Demand::inactive}));
    EXPECT_EQ(lastReport(), "activity=idle demand=inactive target_uid=Hushcaster_UID target_id=" + vm
            + " selected=[] active=[] failures=[]");
}

// A service restart gives devices and processes new object numbers, so the monitor has to look up
// its target by UID again and put listeners on the new objects.
TEST_F(DemandMonitor, ServiceRestartRenumbersObjectsAndDemandRecovers)
{
    const auto app = rig.addCallApp(rig.virtualMic, 512, std::nullopt);
    rig.world.startRecordingClient(app);
    monitor->start("Hushcaster_UID");
    rig.harness.runUntilIdle();
    ASSERT_EQ(published, std::vector<Demand>{Demand::active});

    rig.world.restartService();
    rig.harness.runUntilIdle();
    // The restart makes the earlier result worthless, so unknown is published before the new scan
    // confirms the recording.
    EXPECT_EQ(published, (std::vector<Demand>{Demand::active, Demand::unknown, Demand::active}));
    const auto newTarget = *rig.world.deviceID("Hushcaster_UID");
    const auto newApp = rig.world.processObjectIDs().back();
    // If the number had stayed the same, the checks below would pass without proving that the
    // monitor follows the new object.
    ASSERT_NE(newApp, app);
    const std::string client = id(newApp) + ":512:17.5:bundleless";
    EXPECT_EQ(lastReport(), "activity=active demand=active target_uid=Hushcaster_UID target_id=" + id(newTarget)
            + " selected=[" + client + "] active=[" + client + "] failures=[]");

    // The listeners on the renumbered process work: its stop shows at once.
    rig.world.stopRecordingClient(newApp);
    rig.harness.runUntilIdle();
    // The activity is idle at once while the demand is still active: it falls only after the grace
    // period and its confirming scan.
    EXPECT_EQ(lastReport(), "activity=idle demand=active target_uid=Hushcaster_UID target_id=" + id(newTarget)
            + " selected=[] active=[] failures=[]");
}

TEST_F(DemandMonitor, LateCallbackOfARemovedListenerStartsNoScan)
{
    monitor->start("Hushcaster_UID");
    rig.harness.runUntilIdle();
    rig.world.setLateCallbackAfterRemoval(true);
    // The exact count matters below: the change of target accounts for one scan, and the late
    // callback must not add another.
    const int before = scans;
    monitor->setTargetUID("BuiltInMic_UID"); // the old target's listener goes, one late callback follows
    rig.harness.runUntilIdle();
    EXPECT_EQ(scans, before + 1);
    EXPECT_EQ(lastReport(), "activity=idle demand=unknown target_uid=BuiltInMic_UID target_id=" + id(rig.mic)
            + " selected=[] active=[] failures=[]");
}

TEST_F(DemandMonitor, WithoutTargetEveryScanReportsTheMissingDevice)
{
    // Without a UID the scan still runs and reports a failure entry marked "list", as no object
    // number exists.
    monitor->start(std::nullopt);
    rig.harness.runUntilIdle();
    EXPECT_EQ(reports(), (std::vector<std::string>{
        "activity=unknown demand=unknown target_uid=nil target_id=nil selected=[] active=[] failures=[]",
        "activity=unknown demand=unknown target_uid=nil target_id=nil selected=[] active=[] failures=[list:560227702]"}));
    // Long enough for three polls and a full grace period, so counting failures as "nobody" would
    // publish inactive here.
    rig.harness.runFor(60s);
    EXPECT_TRUE(published.empty()) << "unreadable results never count as nobody recording";
}

TEST_F(DemandMonitor, SleepAndWake)
{
    const auto app = rig.addCallApp(rig.virtualMic);
    rig.world.startRecordingClient(app);
    monitor->start("Hushcaster_UID");
    rig.harness.runUntilIdle();
    const int before = scans;

    monitor->systemWillSleep();
    // Five poll periods pass, so a poll that still led to scans would raise the count.
    rig.harness.runFor(10s);
    EXPECT_EQ(scans, before) << "no scan while asleep";
    // Going to sleep writes a report without activity or target number but publishes nothing, so
    // the demand still reads active.
    EXPECT_EQ(lastReport(), "activity=unknown demand=active target_uid=Hushcaster_UID target_id=nil selected=[] active=[] failures=[]");

    monitor->systemDidWake();
    // Checked before the queues run: unknown is published within systemDidWake, ahead of the scan
    // that restores active.
    EXPECT_EQ(published, (std::vector<Demand>{Demand::active, Demand::unknown}));
    EXPECT_EQ(lastReport(), "activity=unknown demand=unknown target_uid=Hushcaster_UID target_id=nil selected=[] active=[] failures=[]");
    rig.harness.runUntilIdle();
    EXPECT_EQ(published, (std::vector<Demand>{Demand::active, Demand::unknown, Demand::active}));
    EXPECT_EQ(scans, before + 1);
}

TEST_F(DemandMonitor, StopIsFinalAndRemovesTheListeners)
{
    const auto app = rig.addCallApp(rig.virtualMic);
    monitor->start("Hushcaster_UID");
    // Drains main alone. The monitor has asked for the scan, which makes the count 1, but the
    // source queue has not carried it out.
    rig.harness.main().runUntilIdle(); // the first scan is queued, not yet run
    monitor->stop();
    rig.harness.runUntilIdle();
    EXPECT_EQ(reports().size(), 1u) << "the late scan result is dropped";

    rig.world.startRecordingClient(app);
    // After a stop the monitor cannot be started again. The 60 s below would reveal a poll,
    // listener or grace timer brought back by one of these calls.
    monitor->start("Hushcaster_UID");
    monitor->requestRescan();
    monitor->setTargetUID("BuiltInMic_UID");
    monitor->systemDidWake();
    rig.harness.runFor(60s);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(scans, 1);
}

TEST_F(DemandMonitor, EntryPointsBeforeStartAndRepeatedTargetDoNothing)
{
    // None of these calls may log, scan or leave something scheduled, which the 10 s below would
    // bring out.
    monitor->setTargetUID("Hushcaster_UID");
    monitor->requestRescan();
    monitor->systemWillSleep();
    monitor->systemDidWake();
    monitor->stop();
    rig.harness.runFor(10s);
    EXPECT_TRUE(rig.lines.empty());
    EXPECT_EQ(scans, 0);

    monitor->start("Hushcaster_UID");
    rig.harness.runUntilIdle();
    const auto lines = reports();
    const int before = scans;
    // Naming the present target again must cause neither a scan nor a report; both are compared
    // with their state just before.
    monitor->setTargetUID("Hushcaster_UID");
    rig.harness.runUntilIdle();
    EXPECT_EQ(reports(), lines);
    EXPECT_EQ(scans, before);
}

// Uses a real dispatch queue in place of the hand-driven executor, so the scans leave the test's
// thread while main is still run by the harness.
TEST(DemandMonitorThreads, ScansRunOnTheSourceQueueThread)
{
    WorldRig rig;
    auto queue = std::make_shared<DispatchSerialExecutor>("zip.Vellik.Hushcaster.virtual-mic-demand");
    std::vector<Demand> published;
    auto monitor = Monitor::create([&](Demand d) { published.push_back(d); },
        {rig.harness.main(), rig.harness.scheduler(), rig.diagLog(), queue});
    const auto app = rig.addCallApp(rig.virtualMic);
    rig.world.startRecordingClient(app);
    monitor->start("Hushcaster_UID");
    // Each round lets the queue finish what main asked, then main handle
    // what the queue posted back.
    for (int round = 0; round < 6; ++round) {
        // The queue is serial, so the empty block returns after the work queued before it has
        // finished.
        queue->sync([] {});
        rig.harness.runUntilIdle();
    }
    EXPECT_EQ(published, std::vector<Demand>{Demand::active});
    monitor->stop();
    rig.world.stopRecordingClient(app);
    queue->sync([] {});
    // A monitor still at work would reach inactive within about 19 s, so 30 s are enough to notice
    // one.
    rig.harness.runFor(30s);
    EXPECT_EQ(published, std::vector<Demand>{Demand::active});
}

// Released without stop(): its source's listeners stay registered with the
// HAL, which keeps their queue alive; their late callbacks find no source and
// do nothing (under AddressSanitizer this caught a queue freed under them).
TEST(DemandMonitorLifetime, ReleasedWithoutStopLeavesTheQueueToItsListeners)
{
    WorldRig rig;
    std::vector<Demand> published;
    {
        // The executor is created in the argument list and the test keeps no pointer to it, so its
        // life depends on the monitor and what the monitor registered.
        auto monitor = Monitor::create([&](Demand d) { published.push_back(d); },
            {rig.harness.main(), rig.harness.scheduler(), rig.diagLog(),
                std::make_shared<testing::ManualSerialExecutor>(rig.queueExecutor)});
        monitor->start("Hushcaster_UID");
        rig.harness.runFor(3s);
    }
    // Taken after the release, so that whatever the later notifications publish shows as a
    // difference.
    const auto before = published;
    const auto app = rig.addCallApp(rig.virtualMic);
    // The new process and its recording raise notifications for the listeners left behind.
    rig.world.startRecordingClient(app);
    rig.harness.runFor(5s);
    EXPECT_EQ(published, before);
}

TEST(DemandMonitorLog, ReportsGoToTheGeneralLogOnly)
{
    // The process number keeps parallel test runs out of each other's directory; the removal
    // clears what an earlier run with the same number may have left.
    const auto dir = std::filesystem::temp_directory_path() / ("monitors-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    {
        WorldRig rig;
        DiagLogger logger({dir, {}, std::make_shared<CapturingLogSink>()});
        auto monitor = Monitor::create([](Demand) {},
            {rig.harness.main(), rig.harness.scheduler(), diagLogTo(logger), rig.sourceQueue});
        monitor->start(std::nullopt);
        rig.harness.runUntilIdle();
        monitor->stop();
        // The lines have to be written out before the file is read below; the scope then ends the
        // monitor and the logger.
        logger.flush();
    }
    std::ifstream general(dir / "general.log");
    std::stringstream text;
    text << general.rdbuf();
    // Searched for rather than compared, because other text precedes it on the line. The closing
    // newline makes sure that nothing follows the report.
    EXPECT_NE(text.str().find("] [VirtualMicShadow] [INFO] activity=unknown demand=unknown target_uid=nil target_id=nil "
                              "selected=[] active=[] failures=[list:560227702]\n"),
        std::string::npos)
        << text.str();
    // A missing critical log and an empty one are equally fine; what must not happen is a report
    // written there.
    EXPECT_FALSE(std::filesystem::exists(dir / "critical.log") && std::filesystem::file_size(dir / "critical.log") > 0);
    std::filesystem::remove_all(dir);
}

// ---- With scripted dependencies --------------------------------------------------

// Records what the monitor asks of its dependencies and lets the test answer.
struct Script {
    // Empty until the monitor starts its source; calling it earlier would throw
    // std::bad_function_call.
    Source::EventSink sink;
    std::vector<std::function<void(Source::Scan)>> scans; // unanswered completions
    // Work the monitor puts off, held until runDeferred; a test can act in between.
    std::vector<Monitor::Action> deferred;
    struct Timer {
        Monitor::Duration after;
        Monitor::Action action;
        // Cancelling only sets this mark. The action stays callable, which lets a test fire a
        // timer after its cancellation.
        bool cancelled = false;
    };
    // One-shot timers are the grace periods in order of their start; the poll is kept apart in the
    // repeating list.
    std::vector<std::shared_ptr<Timer>> once;
    std::vector<std::shared_ptr<Timer>> repeating;
    std::vector<Demand> published;
    std::vector<Report> reports;
    int stops = 0;

    // The functions hold a pointer to this object, so a Script must stay in place and outlive
    // their use. The tests declare it before the monitor.
    Monitor::Dependencies deps()
    {
        Monitor::Dependencies d;
        d.startSource = [this](Source::EventSink s) { sink = std::move(s); };
        d.setSourceTarget = [](const std::optional<std::string>&) {};
        d.scan = [this](const std::optional<std::string>&, std::function<void(Source::Scan)> done) { scans.push_back(std::move(done)); };
        d.stopSource = [this] { ++stops; };
        d.deferAction = [this](Monitor::Action a) { deferred.push_back(std::move(a)); };
        // Makes a scheduling function tied to one of the two lists. The timer is shared between
        // that list and its cancellation, so the mark is visible to the test.
        auto schedule = [](std::vector<std::shared_ptr<Timer>>& list) {
            return [&list](Monitor::Duration after, Monitor::Action a) {
                auto t = std::make_shared<Timer>(Timer{after, std::move(a)});
                list.push_back(t);
                return Monitor::Cancellation{[t] { t->cancelled = true; }};
            };
        };
        d.scheduleOnce = schedule(once);
        d.scheduleRepeating = schedule(repeating);
        d.publishDemand = [this](Demand demand) { published.push_back(demand); };
        d.emit = [this](const Report& r) { reports.push_back(r); };
        return d;
    }
    // The action is moved out and erased before it runs, because it may defer more work and so
    // reallocate the vector. The loop also runs what was added meanwhile.
    void runDeferred()
    {
        while (!deferred.empty()) {
            auto a = std::move(deferred.front());
            deferred.erase(deferred.begin());
            a();
        }
    }
    // Answers the oldest open scan.
    void answer(Classifier::Result result)
    {
        // Taken off the list before the call, because completing a scan can start the next one and
        // append it here. At least one scan must be open.
        auto done = std::move(scans.front());
        scans.erase(scans.begin());
        done({"U", 7, {result, {}, {}, {}}});
    }
    // Fires the poll by hand; at() throws if no repeating timer has been set up.
    void poll() { repeating.at(0)->action(); }
};

TEST(DemandMonitorScripted, BurstOfSourceEventsDuringAScanLeadsToOneFollowUpScan)
{
    Script s;
    auto monitor = Monitor::create(s.deps());
    monitor->start("U");
    // The start only defers its drain; the scan is asked for here.
    s.runDeferred();
    ASSERT_EQ(s.scans.size(), 1u);
    ASSERT_EQ(s.repeating.size(), 1u);
    EXPECT_EQ(s.repeating[0]->after, 2s);

    // Alternates three restarts with two hints. With the rebound and the poll below, seven
    // requests arrive during one scan.
    for (int i = 0; i < 5; ++i)
        s.sink(i % 2 ? Source::Event::hint : Source::Event::serviceRestarted);
    s.sink(Source::Event::targetRebound);
    s.poll();
    s.runDeferred();
    EXPECT_EQ(s.scans.size(), 1u) << "still one in flight";
    s.answer(Classifier::Result::active); // stale: dropped, and the follow-up starts
    EXPECT_EQ(s.scans.size(), 1u);
    EXPECT_TRUE(s.published.empty());
    // This answer belongs to the follow-up scan, whose generation is current, so it is the first
    // to be published. No third scan follows, as the requests were merged.
    s.answer(Classifier::Result::active);
    s.runDeferred();
    EXPECT_TRUE(s.scans.empty());
    EXPECT_EQ(s.published, std::vector<Demand>{Demand::active});
    EXPECT_EQ(s.reports.back().activity, Classifier::Activity::active);
}

TEST(DemandMonitorScripted, GraceTimersAndStop)
{
    Script s;
    auto monitor = Monitor::create(s.deps());
    monitor->start("U");
    s.runDeferred();
    s.answer(Classifier::Result::active);
    // Three inactive results after an active one are what starts a grace period.
    for (int i = 0; i < 3; ++i) {
        s.poll();
        s.runDeferred();
        s.answer(Classifier::Result::inactive);
    }
    // One timer in total: neither the active result nor the first two inactive ones scheduled any.
    ASSERT_EQ(s.once.size(), 1u);
    EXPECT_EQ(s.once[0]->after, 15s);

    // A hint ends grace 1; three more inactive scans start grace 2. Grace 1
    // still fires: ignored.
    s.sink(Source::Event::hint);
    s.runDeferred();
    s.answer(Classifier::Result::inactive);
    // The scan caused by the hint was the first of the new three, so two polls complete the
    // series.
    s.poll(), s.runDeferred(), s.answer(Classifier::Result::inactive);
    s.poll(), s.runDeferred(), s.answer(Classifier::Result::inactive);
    ASSERT_EQ(s.once.size(), 2u);
    s.once[0]->action();
    s.runDeferred();
    EXPECT_TRUE(s.scans.empty());

    // Stop: the poll and the running grace timer are cancelled, the source
    // is stopped, and whatever arrives later is ignored.
    s.once[1]->action(); // grace 2 fires: the confirming scan starts
    s.runDeferred();
    ASSERT_EQ(s.scans.size(), 1u);
    // Stops with the confirming scan still open. Its inactive answer below would otherwise end the
    // demand.
    monitor->stop();
    EXPECT_EQ(s.stops, 1);
    EXPECT_TRUE(s.repeating[0]->cancelled);
    const auto reports = s.reports.size();
    s.answer(Classifier::Result::inactive);
    s.sink(Source::Event::hint);
    s.poll();
    s.runDeferred();
    EXPECT_EQ(s.published, std::vector<Demand>{Demand::active});
    EXPECT_EQ(s.reports.size(), reports);
    // A repeated stop must not stop the source a second time.
    monitor->stop();
    EXPECT_EQ(s.stops, 1);
}

TEST(DemandMonitorScripted, ReleasedMonitorIgnoresLateCallbacks)
{
    Script s;
    auto monitor = Monitor::create(s.deps());
    monitor->start("U");
    s.runDeferred();
    // The script still holds the scan completion, the event sink and the poll action. Each is
    // called below and has to cope with the monitor being gone.
    monitor.reset();
    s.answer(Classifier::Result::active);
    s.sink(Source::Event::hint);
    s.poll();
    s.runDeferred();
    EXPECT_TRUE(s.published.empty());
}

} // namespace
} // namespace hushcaster
