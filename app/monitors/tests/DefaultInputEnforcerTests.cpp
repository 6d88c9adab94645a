/*
 * Runs the default-input enforcer against a simulated audio world and checks side by side which
 * device ends up as the default input, what reaches the unified log and what reaches the
 * diagnostic log. A start does its first enforcement before it returns. A later change of the
 * default device takes effect through a queued notification, so the tests call runUntilIdle before
 * they look at the enforcer's reaction. HAL faults are injected before the call that should meet
 * them, and the last test drops the enforcer while a notification is still queued.
 */
#include "hushcaster/monitors/DefaultInputEnforcer.h"

#include "WorldRig.h"

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using namespace platform;
using testing::DiagLine;
using testing::WorldRig;
using Strings = std::vector<std::string>;

class Enforcer : public ::testing::Test {
protected:
    // Builds a new enforcer on the rig's main executor and both logs, so a test can use two of
    // them in turn on the same world.
    std::shared_ptr<DefaultInputEnforcer> make()
    {
        return DefaultInputEnforcer::create({rig.harness.main(), rig.diagLog(), rig.osLog});
    }
    // Text of the diagnostic line for a successful write: `was` is the default device found, `now`
    // the one set in its place.
    std::string enforcedLine(AudioObjectID was, AudioObjectID now, const std::string& uid) const
    {
        return "default-input enforced: was id=" + std::to_string(was) + ", now id=" + std::to_string(now)
            + " (target UID=" + uid + ")";
    }
    // The unified log words the same write differently, hence a second builder with the same
    // arguments.
    std::string reapplied(AudioObjectID was, AudioObjectID now, const std::string& uid) const
    {
        return "re-applied: was " + std::to_string(was) + ", set " + std::to_string(now) + " (UID=" + uid + ")";
    }

    // googletest builds a new fixture for each test, so device state, faults and log lines do not
    // carry over.
    WorldRig rig;
};

// Takes one enforcer through start, repeated start, override, retarget and stop. The stages build
// on each other: the device left by one stage is the `was` of the next.
TEST_F(Enforcer, KeepsTheVirtualMicrophoneTheDefaultInput)
{
    auto enforcer = make();
    enforcer->start("Hushcaster_UID");
    enforcer->start("Hushcaster_UID"); // the same target again changes nothing
    rig.harness.runUntilIdle(); // the notification of its own write finds nothing to do
    EXPECT_EQ(rig.world.defaultInputDevice(), rig.virtualMic);
    EXPECT_EQ(rig.osMessages(), (Strings{"started: target=Hushcaster_UID", reapplied(rig.mic, rig.virtualMic, "Hushcaster_UID")}));
    // Exactly one line after two starts and one self-caused notification; a second one would mean
    // that the enforcer answers its own write.
    EXPECT_EQ(rig.lines, (std::vector<DiagLine>{{DiagLogger::Level::critical, "Device",
                             enforcedLine(rig.mic, rig.virtualMic, "Hushcaster_UID"), true}}));
    EXPECT_EQ(rig.osLog->records()[0].subsystem, "zip.Vellik.Hushcaster");
    EXPECT_EQ(rig.osLog->records()[0].category, "DefaultInputEnforcer");

    // The user picks the built-in microphone: set back within the notification.
    rig.world.setDefaultInputDevice(rig.mic);
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.world.defaultInputDevice(), rig.virtualMic);
    // The diagnostic lines are not cleared in between, so the second identical entry is the proof
    // of the second write.
    EXPECT_EQ(rig.messages("Device"), (Strings{enforcedLine(rig.mic, rig.virtualMic, "Hushcaster_UID"),
                                          enforcedLine(rig.mic, rig.virtualMic, "Hushcaster_UID")}));

    // Retargeting stops, starts again and enforces the new target.
    rig.osLog->clear();
    // No runUntilIdle follows: stopping, starting and writing the new default are done when this
    // call returns.
    enforcer->start("BuiltInMic_UID");
    EXPECT_EQ(rig.world.defaultInputDevice(), rig.mic);
    EXPECT_EQ(rig.osMessages(), (Strings{"stopped", "started: target=BuiltInMic_UID", reapplied(rig.virtualMic, rig.mic, "BuiltInMic_UID")}));

    // Stopped: the user's choice stands.
    enforcer->stop();
    rig.world.setDefaultInputDevice(rig.virtualMic);
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.world.defaultInputDevice(), rig.virtualMic);
    EXPECT_EQ(enforcer->targetUID(), std::nullopt);
}

// Covers the two ways in which a cycle ends without a write: the target is already the default, or
// its UID belongs to no present device.
TEST_F(Enforcer, AlreadyDefaultOrAbsentTargetWritesNothing)
{
    // Set before the enforcer exists, so its first cycle already finds the target in place.
    rig.world.setDefaultInputDevice(rig.virtualMic);
    auto enforcer = make();
    enforcer->start("Hushcaster_UID");
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.osMessages(), Strings{"started: target=Hushcaster_UID"});
    EXPECT_TRUE(rig.lines.empty());
    enforcer->stop();

    rig.osLog->clear();
    // Replaces the stopped enforcer. The log was cleared first, so the records expected below
    // begin with the new start.
    enforcer = make();
    enforcer->start("Missing_UID");
    rig.world.setDefaultInputDevice(rig.mic); // a notification: one more cycle
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.world.defaultInputDevice(), rig.mic);
    // The first skip comes from the cycle within start, the second from the notification. An
    // absent target therefore leaves the enforcer started and still trying.
    EXPECT_EQ(rig.osMessages(), (Strings{"started: target=Missing_UID",
                                    "target UID Missing_UID not present — skipping enforce cycle",
                                    "target UID Missing_UID not present — skipping enforce cycle"}));
    EXPECT_TRUE(rig.lines.empty());
}

TEST_F(Enforcer, FailedWriteIsLoggedAndRetriedOnTheNextNotification)
{
    const AudioObjectPropertyAddress dIn{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0};
    // With `times` at 1 the fault hits the first write and is then used up, so the retry can
    // succeed.
    rig.world.injectHalFault({.object = kAudioObjectSystemObject, .selector = dIn.mSelector, .call = HalCall::SetPropertyData,
        .status = kAudioHardwareIllegalOperationError, .times = 1});
    auto enforcer = make();
    enforcer->start("Hushcaster_UID");
    EXPECT_EQ(rig.world.defaultInputDevice(), rig.mic);
    // The number is the decimal form of the status injected above. The two logs differ in wording:
    // the diagnostic one adds "status=".
    EXPECT_EQ(rig.osMessages().back(), "setDefaultInputDevice failed: 1852797029");
    EXPECT_EQ(rig.lines, (std::vector<DiagLine>{{DiagLogger::Level::error, "Device", "setDefaultInputDevice failed: status=1852797029", true}}));

    // The failed write changed no device, so the world has nothing to announce; the notification
    // that brings the second attempt is sent by hand.
    rig.world.notify(kAudioObjectSystemObject, {dIn});
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.world.defaultInputDevice(), rig.virtualMic);
}

// Without its listener the enforcer could not notice a later change, so start gives up as a whole:
// no "started" line, no target kept and no write.
TEST_F(Enforcer, RefusedListenerLeavesItStopped)
{
    rig.world.injectHalFault({.object = kAudioObjectSystemObject, .selector = kAudioHardwarePropertyDefaultInputDevice,
        .call = HalCall::AddListener, .status = kAudioHardwareUnspecifiedError});
    auto enforcer = make();
    enforcer->start("Hushcaster_UID");
    EXPECT_EQ(rig.osMessages(), Strings{"AddPropertyListenerBlock failed: 2003329396"});
    EXPECT_EQ(enforcer->targetUID(), std::nullopt);
    EXPECT_FALSE(enforcer->listenerInstalled());
    EXPECT_EQ(rig.world.defaultInputDevice(), rig.mic);
}

// A stop without a start is silent, whereas a stop whose listener removal fails still completes.
TEST_F(Enforcer, StopNeverStartedLogsNothingAndASurvivingListenerIsHarmless)
{
    auto enforcer = make();
    enforcer->stop();
    EXPECT_TRUE(rig.osMessages().empty());

    enforcer->start("Hushcaster_UID");
    rig.world.injectHalFault({.object = kAudioObjectSystemObject, .selector = kAudioHardwarePropertyDefaultInputDevice,
        .call = HalCall::RemoveListener, .status = kAudioHardwareUnspecifiedError});
    enforcer->stop();
    EXPECT_EQ(rig.osMessages().back(), "stopped");
    // The warning comes just before "stopped": a refused removal is logged and does not break off
    // the stop.
    EXPECT_EQ(rig.osMessages()[rig.osMessages().size() - 2],
        "RemovePropertyListenerBlock returned 2003329396 — listener may persist; guarded by targetUID nil-check");
    // The default was the virtual microphone until here. If the surviving listener still enforced,
    // it would put that device back.
    rig.world.setDefaultInputDevice(rig.mic);
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.world.defaultInputDevice(), rig.mic);
}

// The release falls between posting and delivery, so the callback runs when the enforcer is gone
// and must leave the default device alone.
TEST_F(Enforcer, ReleasedEnforcerIgnoresAPendingNotification)
{
    auto enforcer = make();
    enforcer->start("Hushcaster_UID");
    rig.world.setDefaultInputDevice(rig.mic); // notification posted, not yet delivered
    enforcer.reset();
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.world.defaultInputDevice(), rig.mic);
}

} // namespace
} // namespace hushcaster
