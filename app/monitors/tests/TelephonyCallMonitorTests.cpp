/*
 * Checks that a call is reported when a call service starts using audio input, and as ended when
 * the last such service stops. Changes in the simulated world are queued as notifications: settle
 * delivers them without moving virtual time and so shows what the listeners do, while runFor also
 * lets the 2 s poll run. The fixture's callback appends to one list, so a needless repeat shows up
 * as an extra entry. Further tests make HAL reads fail, or stop and release the monitor while
 * callbacks are still due. The death tests at the end cover the default-input enforcer as well.
 */
#include "hushcaster/monitors/TelephonyCallMonitor.h"
#include "hushcaster/monitors/DefaultInputEnforcer.h"

#include "WorldRig.h"

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using namespace std::chrono_literals;
using namespace platform;
using testing::DiagLine;
using testing::WorldRig;
using Changes = std::vector<bool>;

// Bundle identifiers of the system processes that count as call services here; input use by a
// process with another identifier must not start a call.
constexpr const char* kCallServices = "com.apple.telephonyutilities.callservicesd";
constexpr const char* kFaceTime = "com.apple.avconferenced";

class Telephony : public ::testing::Test {
protected:
    // Creates the monitor without starting it, so that a test can first put processes and faults
    // into the world.
    void SetUp() override { monitor = TelephonyCallMonitor::create({rig.harness.main(), rig.harness.scheduler(), rig.diagLog(), rig.osLog}); }
    // Reports of a restarted monitor land in the same list as before, which is why a call still
    // going after a restart reads {true, true}.
    void start()
    {
        monitor->start([this](bool active) { changes.push_back(active); });
    }
    // By default the process exists without using the input, so the test can switch it on later
    // and have that change notified.
    AudioObjectID addService(const char* bundle, std::int32_t pid, bool running = false)
    {
        return rig.world.addProcess({.pid = pid, .bundleID = bundle, .startSeconds = 100, .runningInput = running});
    }
    // Settles what the HAL notified, without letting time pass.
    void settle() { rig.harness.runUntilIdle(); }

    // Declared before the monitor and so destroyed after it: the executors and logs outlast the
    // fixture's hold on the monitor.
    WorldRig rig;
    std::shared_ptr<TelephonyCallMonitor> monitor;
    Changes changes;
};

TEST_F(Telephony, CallStartsAndEndsWithTheCallServiceInput)
{
    // Present before the start, so the very first pass has to tell it apart from a call service.
    rig.world.addProcess({.pid = 512, .bundleID = "us.zoom.xos", .startSeconds = 1, .runningInput = true});
    start();
    settle();
    EXPECT_EQ(rig.lines, (std::vector<DiagLine>{{DiagLogger::Level::critical, "Pipeline",
                             "telephony monitor started (poll 2s, list listener on)", true}}));
    EXPECT_TRUE(changes.empty()) << "other applications recording are no call";

    const auto service = addService(kCallServices, 300);
    rig.world.setProcessRunningInput(service, true);
    settle();
    EXPECT_EQ(changes, Changes{true}) << "through the listeners, without waiting for the poll";
    // Several poll periods with the state unchanged must add no second `true`.
    rig.harness.runFor(10s);
    EXPECT_EQ(changes, Changes{true});

    // The process list stays the same and no time passes, so the end is seen through the listener
    // on the process's input state.
    rig.world.setProcessRunningInput(service, false);
    settle();
    EXPECT_EQ(changes, (Changes{true, false}));
    rig.world.removeProcess(service);
    rig.harness.runFor(4s);
    EXPECT_EQ(changes, (Changes{true, false}));
}

// The call is active while at least one service uses the input. Here a starts, b joins, a stops
// while b keeps the call up, b stops and ends it, then b starts a new one: five steps but three
// reported changes.
TEST_F(Telephony, ActiveUntilEveryCallServiceStops)
{
    const auto a = addService(kCallServices, 300);
    const auto b = addService(kFaceTime, 301);
    start();
    struct Step {
        AudioObjectID process;
        bool running;
        bool callActive;
    };
    for (const Step& step : {Step{a, true, true}, Step{b, true, true}, Step{a, false, true}, Step{b, false, false}, Step{b, true, true}}) {
        rig.world.setProcessRunningInput(step.process, step.running);
        settle();
        EXPECT_EQ(monitor->callActive(), step.callActive);
    }
    EXPECT_EQ(changes, (Changes{true, false, true}));
}

// A second start on a running monitor is ignored as a whole: its callback is not stored and no
// second log line is written.
TEST_F(Telephony, SecondStartKeepsTheFirstCallbackAndStopResets)
{
    addService(kCallServices, 300, true);
    start();
    Changes second;
    monitor->start([&](bool active) { second.push_back(active); });
    // Nothing was settled before this check, so the first pass ran within start itself.
    EXPECT_EQ(changes, Changes{true});
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(rig.messages("Pipeline").size(), 1u);

    monitor->stop();
    // The state goes back to false without a report. The later start therefore sees a change from
    // false to true and reports the running call again.
    EXPECT_FALSE(monitor->callActive());
    EXPECT_EQ(changes, Changes{true}) << "stop reports nothing";
    rig.harness.runFor(10s);
    EXPECT_EQ(changes, Changes{true}) << "no poll after stop";

    start();
    EXPECT_EQ(changes, (Changes{true, true})) << "a new start reports the call on its first pass";
}

// Losing the list listener is not fatal, unlike the enforcer's refused listener: the monitor
// starts, says so in both logs and finds new processes by polling.
TEST_F(Telephony, RefusedListListenerFallsBackToThePoll)
{
    rig.world.injectHalFault({.object = kAudioObjectSystemObject, .selector = kAudioHardwarePropertyProcessObjectList,
        .call = HalCall::AddListener, .status = kAudioHardwareUnspecifiedError});
    start();
    EXPECT_EQ(rig.messages("Pipeline"), std::vector<std::string>{"telephony monitor started (poll 2s, list listener unavailable)"});
    // An assertion, because the next statement reads the first record.
    ASSERT_EQ(rig.osLog->records().size(), 1u);
    EXPECT_EQ(rig.osLog->records()[0],
        (LogRecord{"zip.Vellik.Hushcaster", "TelephonyCallMonitor", LogType::error, "process-object list listener failed: 2003329396 — polling only"}));

    addService(kFaceTime, 301, true);
    settle();
    EXPECT_TRUE(changes.empty());
    rig.harness.runFor(2s);
    EXPECT_EQ(changes, Changes{true});
}

// A failed read means "not known" and not "no call". The size of the list, its data and the input
// state fail in turn, for 6 s or three poll periods each.
TEST_F(Telephony, FailedReadsNeverEndACall)
{
    const auto service = addService(kCallServices, 300, true);
    start();
    ASSERT_EQ(changes, Changes{true});

    // The process list cannot be read: passes are skipped, the call stands.
    HalFault listFault{.object = kAudioObjectSystemObject, .selector = kAudioHardwarePropertyProcessObjectList,
        .call = HalCall::GetPropertyDataSize, .status = kAudioHardwareUnspecifiedError};
    rig.world.injectHalFault(listFault);
    rig.harness.runFor(6s);
    EXPECT_EQ(changes, Changes{true});
    listFault.call = HalCall::GetPropertyData;
    // Faults add up until cleared, so the first is removed to test the data read by itself.
    rig.world.clearFaults();
    rig.world.injectHalFault(listFault);
    rig.harness.runFor(6s);
    EXPECT_EQ(changes, Changes{true});
    rig.world.clearFaults();

    // The input state cannot be read: the last known state counts.
    rig.world.injectHalFault({.object = service, .selector = kAudioProcessPropertyIsRunningInput,
        .status = kAudioHardwareUnspecifiedError});
    rig.harness.runFor(6s);
    EXPECT_EQ(changes, Changes{true});
    rig.world.clearFaults();

    // Listeners were kept through the skipped passes: the end shows at once.
    rig.world.setProcessRunningInput(service, false);
    settle();
    EXPECT_EQ(changes, (Changes{true, false}));
}

// One unreadable bundle identifier must not end the call and start it
// again (the controller would give the microphone back and take it anew).
TEST_F(Telephony, AnUnreadableBundleIdentifierKeepsTheProcessContribution)
{
    const auto service = addService(kCallServices, 300, true);
    start();
    ASSERT_EQ(changes, Changes{true});
    rig.world.injectHalFault({.object = service, .selector = kAudioProcessPropertyBundleID,
        .call = HalCall::GetPropertyData, .status = kAudioHardwareUnspecifiedError, .times = 2});
    // Three poll periods cover the two failing reads, and the list of changes must not grow.
    rig.harness.runFor(6s);
    EXPECT_EQ(changes, Changes{true});
    // Its listener stayed: the end of the call shows at once.
    rig.world.setProcessRunningInput(service, false);
    settle();
    EXPECT_EQ(changes, (Changes{true, false}));
    // A process never seen as a call service stays out while unreadable.
    const auto other = addService(kFaceTime, 301, true);
    // Fails one read, which the pass behind the list notification uses up. The service stays
    // unknown after settle, and the poll 2 s later reads its identifier and reports the call.
    rig.world.injectHalFault({.object = other, .selector = kAudioProcessPropertyBundleID,
        .call = HalCall::GetPropertyData, .status = kAudioHardwareUnspecifiedError, .times = 1});
    settle();
    EXPECT_EQ(changes, (Changes{true, false}));
    rig.harness.runFor(2s);
    EXPECT_EQ(changes, (Changes{true, false, true}));
}

// A listener callback that arrives after stop() runs no pass: the state
// stays false, so a later start reports a call that is still going.
TEST_F(Telephony, NothingRunsAfterStop)
{
    const auto service = addService(kCallServices, 300, true);
    start();
    ASSERT_EQ(changes, Changes{true});
    // Makes the world deliver a callback for a listener that has already been removed.
    rig.world.setLateCallbackAfterRemoval(true);
    monitor->stop();
    settle();
    EXPECT_FALSE(monitor->callActive());
    rig.world.setLateCallbackAfterRemoval(false);
    // The service is still using the input, so a poll that survived the stop would turn the state
    // true within these 4 s.
    rig.harness.runFor(4s);
    EXPECT_FALSE(monitor->callActive());

    start();
    EXPECT_EQ(changes, (Changes{true, true}));
    // The end shows without a poll, so the second start has installed working listeners again.
    rig.world.setProcessRunningInput(service, false);
    settle();
    EXPECT_EQ(changes, (Changes{true, true, false}));
}

// The monitor goes between the posting of the notification and its delivery; the 4 s also cover
// two poll periods.
TEST_F(Telephony, ReleasedMonitorIgnoresLateNotifications)
{
    const auto service = addService(kCallServices, 300);
    start();
    rig.world.setProcessRunningInput(service, true); // notification posted
    monitor.reset();
    rig.harness.runFor(4s);
    EXPECT_TRUE(changes.empty());
}

// A monitor made without a unified log stops at once, naming it, instead of
// writing into the process-wide log.
TEST(MonitorServicesDeathTest, EveryMonitorNeedsItsUnifiedLog)
{
    // In this style googletest runs the binary anew for the child process, which avoids forking
    // while other threads may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rig is built inside the statement and so lives in the child process. The pattern is a
    // regular expression matched against the child's stderr, hence the escaped dot.
    EXPECT_DEATH(
        {
            WorldRig rig;
            TelephonyCallMonitor::create({rig.harness.main(), rig.harness.scheduler(), rig.diagLog(), nullptr});
        },
        "TelephonyCallMonitor needs services\\.osLog");
    EXPECT_DEATH(
        {
            WorldRig rig;
            DefaultInputEnforcer::create({rig.harness.main(), rig.diagLog(), nullptr});
        },
        "DefaultInputEnforcer needs services\\.osLog");
}

} // namespace
} // namespace hushcaster
