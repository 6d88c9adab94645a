/*
 * Checks the demand source against a simulated audio world, using the live dependencies wrapped so
 * that listener and read calls are counted. A test changes the world, runs the harness until idle
 * so that callbacks arrive, then scans on the source's queue and compares the scan, the events and
 * the counters. Events and counters accumulate, so they are cleared or noted just before the step
 * being checked. The last tests call the live read functions directly, without a source.
 */
#include "hushcaster/monitors/CoreAudioDemandSource.h"

#include "DemandPrinters.h"
#include "WorldRig.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

namespace hushcaster {
namespace {

using namespace platform;
using testing::WorldRig;
using Source = CoreAudioDemandSource;
using Event = Source::Event;
using Classifier = VirtualMicProcessClassifier;
using Res = Classifier::Result;

// Counts the platform calls the source makes through the live dependencies.
struct Calls {
    int adds = 0;
    int removes = 0;
    std::vector<AudioObjectID> addedOn;
    std::map<AudioObjectID, int> bundleReads;
    std::map<AudioObjectID, int> runningReads;
};

// Each wrapper captures the live function before the field is overwritten, then forwards to it.
// Calls is held by reference and must outlive the dependencies.
Source::Dependencies counted(Calls& calls)
{
    auto d = Source::Dependencies::live();
    d.addListener = [&calls, add = d.addListener](AudioObjectID o, const AudioObjectPropertyAddress& a, Executor& q,
                        const Source::Token& t) {
        ++calls.adds;
        calls.addedOn.push_back(o);
        return add(o, a, q, t);
    };
    d.removeListener = [&calls, remove = d.removeListener](AudioObjectID o, const AudioObjectPropertyAddress& a,
                           Executor& q, const Source::Token& t) {
        ++calls.removes;
        return remove(o, a, q, t);
    };
    d.readBundleID = [&calls, read = d.readBundleID](AudioObjectID o) {
        ++calls.bundleReads[o];
        return read(o);
    };
    d.readRunningInput = [&calls, read = d.readRunningInput](AudioObjectID o) {
        ++calls.runningReads[o];
        return read(o);
    };
    return d;
}

class DemandSource : public ::testing::Test {
protected:
    void SetUp() override { source = Source::create(counted(calls), *rig.sourceQueue, rig.harness.main()); }

    // Runs fn on the source's queue, then delivers what it posted to main.
    template <class F>
    auto onQueue(F fn)
    {
        // A void result cannot be stored in an optional, so the two cases need separate branches.
        if constexpr (std::is_void_v<decltype(fn())>) {
            rig.sourceQueue->sync(fn);
            rig.harness.runUntilIdle();
        } else {
            // The optional lets the result be built inside the queued work, without asking its
            // type for a default constructor.
            std::optional<decltype(fn())> out;
            rig.sourceQueue->sync([&] { out.emplace(fn()); });
            rig.harness.runUntilIdle();
            return std::move(*out);
        }
    }
    void start()
    {
        onQueue([&] { source->start([this](Event e) { events.push_back(e); }); });
    }
    Source::Scan scan(std::optional<std::string> uid = std::string("Hushcaster_UID"))
    {
        return onQueue([&] { return source->scan(uid); });
    }

    // Members are destroyed in reverse order, so this reference to the source is released before
    // the counters and the rig that its dependencies use.
    WorldRig rig;
    Calls calls;
    std::shared_ptr<Source> source;
    std::vector<Event> events;
};

TEST_F(DemandSource, ScanBeforeStartOrAfterStopReportsStoppedAndTouchesNoListener)
{
    // The failure carries no object ID because the scan as a whole was refused, not the read of
    // one process.
    const Classifier::Classification stopped{Res::unavailable, {}, {}, {{std::nullopt, Source::kStoppedStatus}}};
    EXPECT_EQ(scan(), (Source::Scan{"Hushcaster_UID", std::nullopt, stopped}));
    EXPECT_EQ(calls.adds, 0);

    start();
    // Resolves the target once, so that stop() has that listener to remove as well.
    scan();
    const int removesBefore = calls.removes;
    // Called straight from the test and not through onQueue(), the same way the monitor's live
    // stopSource does it.
    source->stop();
    EXPECT_GT(calls.removes, removesBefore);
    const int adds = calls.adds, removes = calls.removes;
    EXPECT_EQ(scan(), (Source::Scan{"Hushcaster_UID", std::nullopt, stopped}));
    EXPECT_EQ(calls.adds, adds);
    EXPECT_EQ(calls.removes, removes);
    // Stopped for good: nothing starts it again and nothing reaches the sink.
    start();
    rig.world.addProcess({.pid = 600, .bundleID = "x", .startSeconds = 5});
    rig.harness.runUntilIdle();
    EXPECT_EQ(scan().classification, stopped);
    EXPECT_TRUE(events.empty());
}

TEST_F(DemandSource, ClassifiesRecordersOfTheTargetOnly)
{
    start();
    const auto zoom = rig.addCallApp(rig.virtualMic);
    const auto recorderOfMic = rig.addCallApp(rig.mic, 513, "com.apple.QuickTimePlayerX");
    rig.world.startRecordingClient(zoom);
    rig.world.startRecordingClient(recorderOfMic);
    rig.harness.runUntilIdle();

    const Classifier::Client client{zoom, 512, {17, 5}, "us.zoom.xos"};
    // The client is listed twice because a recording client counts as both active and selected.
    // The other recorder uses a different microphone and is missing from both lists.
    EXPECT_EQ(scan(), (Source::Scan{"Hushcaster_UID", rig.virtualMic, {Res::active, {client}, {client}, {}}}));
    // Only the process that uses the target had its bundle and input state read.
    EXPECT_EQ(calls.bundleReads, (std::map<AudioObjectID, int>{{zoom, 1}}));
    EXPECT_EQ(calls.runningReads, (std::map<AudioObjectID, int>{{zoom, 1}}));

    rig.world.stopRecordingClient(zoom);
    rig.harness.runUntilIdle();
    // The process still has the target as its input device, but without running input it no longer
    // makes the result active.
    EXPECT_EQ(scan().classification.result, Res::inactive);
}

TEST_F(DemandSource, TargetResolutionAndRebinding)
{
    const Classifier::Classification noDevice{Res::unavailable, {}, {}, {{std::nullopt, Source::kNoDeviceStatus}}};
    start();
    EXPECT_EQ(scan(std::nullopt), (Source::Scan{std::nullopt, std::nullopt, noDevice}));
    EXPECT_EQ(scan("hushcaster_uid"), (Source::Scan{"hushcaster_uid", std::nullopt, noDevice})); // case matters
    EXPECT_TRUE(events.empty()) << "nothing was resolved before, so nothing rebinds";

    // Earlier scans resolved no device, so the single listener added after this point is the one
    // on the target.
    const int before = calls.adds;
    EXPECT_EQ(scan().targetDeviceID, rig.virtualMic);
    EXPECT_EQ(calls.adds, before + 1) << "the target listener";
    EXPECT_TRUE(events.empty()) << "the first resolution is silent";
    scan();
    EXPECT_EQ(calls.adds, before + 1) << "kept, not re-added";

    // The device leaves: its 'gone' listener hints, the next scan rebinds.
    rig.world.removeDevice(rig.virtualMic);
    rig.harness.runUntilIdle();
    EXPECT_EQ(events, std::vector<Event>{Event::hint});
    // Losing a device that had been resolved counts as a rebind, which is why targetRebound
    // follows the hint.
    EXPECT_EQ(scan(), (Source::Scan{"Hushcaster_UID", std::nullopt, noDevice}));
    EXPECT_EQ(events, (std::vector<Event>{Event::hint, Event::targetRebound}));

    // It comes back as another object: resolved again, listener on the new one.
    const auto again = rig.world.addDevice({.uid = "Hushcaster_UID", .name = "Hushcaster", .inputBuffers = {1}});
    // Cleared so that the check below proves the return from no device to a device is silent.
    events.clear();
    calls.addedOn.clear();
    EXPECT_EQ(scan().targetDeviceID, again);
    EXPECT_EQ(calls.addedOn, std::vector<AudioObjectID>{again});
    EXPECT_TRUE(events.empty());
}

TEST_F(DemandSource, SameUidOnAnotherObjectRebindsAndMovesTheListener)
{
    // The UID lookup answers another object for the same UID from one scan
    // to the next.
    const auto other = rig.world.addDevice({.uid = "Other_UID", .name = "Other", .inputBuffers = {1}});
    AudioObjectID answer = rig.virtualMic;
    auto deps = counted(calls);
    // Replacing the lookup changes the answer without touching the world, so no device
    // notification can account for the event.
    deps.resolveDeviceID = [&answer](const std::string&) { return std::optional<AudioObjectID>(answer); };
    // Replaces the source made by SetUp(), while still counting into the same Calls.
    source = Source::create(deps, *rig.sourceQueue, rig.harness.main());
    start();
    EXPECT_EQ(scan().targetDeviceID, rig.virtualMic);
    events.clear();
    calls.addedOn.clear();
    const int removes = calls.removes;

    answer = other;
    EXPECT_EQ(scan().targetDeviceID, other);
    EXPECT_EQ(events, std::vector<Event>{Event::targetRebound});
    // One removal and one addition: only the target's listener moves.
    EXPECT_EQ(calls.removes, removes + 1);
    EXPECT_EQ(calls.addedOn, std::vector<AudioObjectID>{other});
}

TEST_F(DemandSource, ProcessListenersAreDiffedByIdentity)
{
    const auto a = rig.addCallApp(rig.virtualMic, 512);
    start();
    EXPECT_TRUE(events.empty()) << "the first sync never hints";
    // A followed process has two listeners, which is why later checks expect steps of two.
    EXPECT_EQ(std::count(calls.addedOn.begin(), calls.addedOn.end(), a), 2) << "running input and input devices";

    scan();
    scan();
    EXPECT_EQ(std::count(calls.addedOn.begin(), calls.addedOn.end(), a), 2) << "a persisting process is not re-registered";

    // A process whose start cannot be read is observed but not followed.
    const auto unknownStart = rig.world.addProcess(
        {.pid = 700, .bundleID = "com.example.rec", .inputDevices = {rig.virtualMic}, .pidInfoErrno = ESRCH, .sysctlErrno = EPERM});
    rig.harness.runUntilIdle();
    EXPECT_EQ(std::count(calls.addedOn.begin(), calls.addedOn.end(), unknownStart), 0);
    const auto s = scan();
    EXPECT_EQ(s.classification.failedReads, (std::vector<Classifier::FailedRead>{{unknownStart, EPERM}}));

    // This application's own process: no listeners, no bundle or input reads.
    const auto self = rig.world.addProcess(
        {.pid = rig.world.ownProcessID(), .bundleID = "zip.Vellik.Hushcaster", .startSeconds = 3, .runningInput = true,
            .inputDevices = {rig.virtualMic}});
    rig.harness.runUntilIdle();
    scan();
    EXPECT_EQ(std::count(calls.addedOn.begin(), calls.addedOn.end(), self), 0);
    // The matching pid settles the question before the bundle is read, so no entry is ever made
    // for this object.
    EXPECT_EQ(calls.bundleReads.count(self), 0u);
    EXPECT_EQ(calls.runningReads.count(self), 0u);

    // Leaving: its listeners go and the changed set hints.
    events.clear();
    const int removes = calls.removes;
    rig.world.removeProcess(a);
    rig.harness.runUntilIdle();
    // Only the process with a known start had listeners, so its departure accounts for both
    // removals.
    EXPECT_EQ(calls.removes, removes + 2);
    EXPECT_EQ(events, (std::vector<Event>{Event::hint, Event::hint})) << "set changed, then the list handler";
}

TEST_F(DemandSource, ReusedPidOnTheSameObjectIsANewProcess)
{
    // The kernel reports another start for the pid behind the same object:
    // a later process that reuses it.
    const auto app = rig.addCallApp(rig.virtualMic);
    rig.world.startRecordingClient(app);
    std::uint64_t startSeconds = 17;
    auto deps = counted(calls);
    // The lambda reads startSeconds by reference, so the test can change the answer between two
    // scans of the same source.
    deps.readProcessStartToken = [&startSeconds](std::int32_t) {
        return Classifier::Read<Classifier::ProcessStartToken>::value({startSeconds, 5});
    };
    source = Source::create(deps, *rig.sourceQueue, rig.harness.main());
    start();
    scan();
    const int removes = calls.removes;
    calls.addedOn.clear();

    // Object and pid stay the same and only the token goes from {17, 5} to {18, 5}. That alone
    // must replace both listeners and raise one hint.
    startSeconds = 18;
    const auto s = scan();
    EXPECT_EQ(s.classification.activeClients, (std::vector<Classifier::Client>{{app, 512, {18, 5}, "us.zoom.xos"}}));
    EXPECT_EQ(calls.removes, removes + 2);
    EXPECT_EQ(calls.addedOn, (std::vector<AudioObjectID>{app, app}));
    EXPECT_EQ(events, std::vector<Event>{Event::hint});
}

TEST_F(DemandSource, ServiceRestartRebuildsListenersAndIgnoresTheOldOnes)
{
    const auto app = rig.addCallApp(rig.virtualMic);
    rig.world.startRecordingClient(app);
    start();
    EXPECT_EQ(scan().targetDeviceID, rig.virtualMic);

    // The old listeners stay registered with the platform here, so their
    // callbacks keep arriving with ids the source has retired.
    const int removes = calls.removes;
    // Keeping the old listeners registered makes the world go on calling them, which is the only
    // way to see that the source ignores them.
    rig.world.restartService(/*dropListeners=*/false);
    rig.harness.runUntilIdle();
    EXPECT_EQ(events, std::vector<Event>{Event::serviceRestarted}) << "exactly one event, no hint";
    EXPECT_EQ(calls.removes, removes) << "dead listeners are forgotten, not removed";

    const auto newTarget = *rig.world.deviceID("Hushcaster_UID");
    const auto newApp = rig.world.processObjectIDs().back();
    // The rest of the test proves something only if the restart really gave the device another
    // object ID.
    ASSERT_NE(newTarget, rig.virtualMic);
    const auto s = scan();
    EXPECT_EQ(s.targetDeviceID, newTarget);
    EXPECT_EQ(s.classification.activeClients, (std::vector<Classifier::Client>{{newApp, 512, {17, 5}, "us.zoom.xos"}}));

    // One process appears: the new list listener hints once; the old one,
    // still registered, is ignored.
    events.clear();
    rig.world.addProcess({.pid = 900, .bundleID = "com.example.other", .startSeconds = 9});
    rig.harness.runUntilIdle();
    // Exactly two events are expected. A reaction to the old list listener would show up as extra
    // hints.
    EXPECT_EQ(events, (std::vector<Event>{Event::hint, Event::hint})) << "set changed, then the list handler";
}

TEST_F(DemandSource, LateCallbackOfRemovedListenerIsIgnored)
{
    start();
    scan(); // installs the target listener
    // Makes the world deliver one more callback after a listener is removed, as if it had already
    // been on its way.
    rig.world.setLateCallbackAfterRemoval(true);
    onQueue([&] { source->setTarget("BuiltInMic_UID"); }); // removes it: one late callback follows
    rig.harness.runUntilIdle();
    EXPECT_TRUE(events.empty());
}

struct StartTokenCase {
    const char* name;
    std::int32_t pid;
    int pidInfoErrno;
    int sysctlErrno;
    std::int64_t seconds;
    Classifier::Read<Classifier::ProcessStartToken> expected;
};

// GoogleTest finds this by its name and prints the case name, where it would otherwise dump the
// bytes of the struct.
void PrintTo(const StartTokenCase& c, std::ostream* os)
{
    *os << c.name;
}


class StartToken : public ::testing::TestWithParam<StartTokenCase> {};

TEST_P(StartToken, FollowsTheTwoKernelLookups)
{
    const auto& c = GetParam();
    WorldRig rig;
    // The process always has pid 42, while the lookup below uses the pid of the case, so 43 stands
    // for a process that does not exist.
    rig.world.addProcess({.pid = 42, .startSeconds = c.seconds, .startMicroseconds = 250, .pidInfoErrno = c.pidInfoErrno,
        .sysctlErrno = c.sysctlErrno});
    EXPECT_EQ(Source::Dependencies::live().readProcessStartToken(c.pid), c.expected);
}

using TokenRead = Classifier::Read<Classifier::ProcessStartToken>;
// The second lookup matters only when the first gives no answer, and then its error is the one
// returned: ESRCH followed by EPERM gives EPERM. A start of zero seconds counts as no answer even
// though neither lookup reports an error, and ends as EIO. Pid 0 is rejected with EINVAL.
INSTANTIATE_TEST_SUITE_P(Table, StartToken,
    ::testing::Values(StartTokenCase{"BothWork", 42, 0, 0, 1700000000, TokenRead::value({1700000000, 250})},
        StartTokenCase{"SecondLookupAfterFirstFails", 42, ESRCH, 0, 1700000000, TokenRead::value({1700000000, 250})},
        StartTokenCase{"SecondErrnoWins", 42, ESRCH, EPERM, 1700000000, TokenRead::failed(EPERM)},
        StartTokenCase{"ZeroStartIsNoAnswer", 42, 0, 0, 0, TokenRead::failed(EIO)},
        StartTokenCase{"UnknownProcess", 43, 0, 0, 1700000000, TokenRead::failed(ESRCH)},
        StartTokenCase{"NonPositivePid", 0, 0, 0, 1700000000, TokenRead::failed(EINVAL)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DemandSourceReads, PlatformStatusesBecomeReads)
{
    WorldRig rig;
    const auto p = rig.world.addProcess({.pid = 42, .bundleID = std::nullopt, .startSeconds = 5});
    const auto live = Source::Dependencies::live();
    EXPECT_EQ(live.readPID(p), Classifier::Read<std::int32_t>::value(42));
    // Having no bundle is a successful read of an empty value, not a failure, so such a process
    // can still become a client.
    EXPECT_EQ(live.readBundleID(p), Classifier::Read<std::optional<std::string>>::value(std::nullopt)) << "no bundle";
    EXPECT_EQ(live.readRunningInput(rig.virtualMic), Classifier::Read<bool>::failed(kAudioHardwareUnknownPropertyError))
        << "a device has no such property";
    EXPECT_EQ(live.readPID(9999), Classifier::Read<std::int32_t>::failed(kAudioHardwareUnknownPropertyError))
        << "asked first whether the object has it";

    // A bad object error means the process has gone and reads as vanished, while the illegal
    // operation error further down stays a failure with its status.
    rig.world.injectHalFault({.object = p, .selector = kAudioProcessPropertyPID, .status = kAudioHardwareBadObjectError});
    EXPECT_TRUE(live.readPID(p).isVanished());
    // Faults stay in force until cleared, so each one is removed before the next read is checked.
    rig.world.clearFaults();
    rig.world.injectHalFault({.object = p, .selector = kAudioProcessPropertyIsRunningInput, .status = kAudioHardwareIllegalOperationError});
    EXPECT_EQ(live.readRunningInput(p), Classifier::Read<bool>::failed(kAudioHardwareIllegalOperationError));
    rig.world.clearFaults();

    // The list shrinks between the size query and the read.
    rig.world.addProcess({.pid = 43, .startSeconds = 5});
    // An AudioObjectID takes 4 bytes. Two processes exist, but 4 bytes hold one ID, so the result
    // must shrink to {p} and not keep a second, unfilled entry.
    rig.world.injectHalFault({.object = kAudioObjectSystemObject, .selector = kAudioHardwarePropertyProcessObjectList,
        .effect = HalFaultEffect::ShortRead, .bytes = 4});
    const AudioObjectPropertyAddress list{kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal, 0};
    EXPECT_EQ(live.readObjectIDs(kAudioObjectSystemObject, list), Classifier::Read<std::vector<AudioObjectID>>::value({p}));
}

} // namespace
} // namespace hushcaster
