/*
 * Checks the simulated audio hardware layer through the same C functions that an application
 * calls. The fixture builds a stepped world with three devices and makes it current, so the free
 * functions reach it without being handed a world. Tests then change state either through property
 * writes or directly on the world, and look at it from the other side. Listener callbacks are
 * queued on a manual executor and run when a test drains it, which makes their order and number
 * exact. Each test gets a fresh world, but the rows of a table inside one test share it.
 */
#include "HalTestSupport.h"

#include "platform/dispatch/ManualExecutor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace platform::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HalTest : public ::testing::Test {
protected:
    // The order of the calls matters: device lists are expected in the order added, mic, speakers,
    // interface. The mic has only inputs, the speakers only outputs and no hidden property, and
    // the interface has both directions, including an input buffer with zero channels.
    HalTest()
    {
        mic = world.addDevice({.uid = "mic-uid", .name = "Desk Mic", .inputBuffers = {2}, .transportType = kAudioDeviceTransportTypeUSB});
        speakers = world.addDevice({.uid = "spk-uid", .name = "Speakers", .outputBuffers = {2}, .hasHiddenProperty = false});
        interface = world.addDevice({.uid = "ifc-uid", .name = "Interface", .bufferFrameSize = 256, .inputBuffers = {0, 2}, .outputBuffers = {2, 2}});
        world.setDefaultInputDevice(mic);
        world.setDefaultOutputDevice(speakers);
        // Taken last, so that strings still alive from the setup belong to the baseline and are
        // not counted as leaks.
        stringsBefore = CFLiveObjectCount();
    }
    // The body runs before the members are destroyed, so the count is compared while the world
    // still exists. A test must therefore have released its own strings by the time it returns.
    ~HalTest() override { EXPECT_EQ(CFLiveObjectCount(), stringsBefore) << "a string read leaked"; }

    // Declaration order sets the lifetimes: the world is built before the scope that makes it
    // current, and destroyed after it.
    AudioWorld world{AudioWorldMode::Stepped};
    ScopedCurrentAudioWorld current{world};
    ManualExecutor queue;
    AudioObjectID mic, speakers, interface;
    std::size_t stringsBefore = 0;
};

TEST_F(HalTest, SystemAndDevicePropertiesReadAsConfigured)
{
    EXPECT_THAT(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).ids, ElementsAre(mic, speakers, interface));
    EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice).value, mic);
    EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice).value, speakers);

    EXPECT_EQ(readString(mic, kAudioDevicePropertyDeviceUID).text, "mic-uid");
    EXPECT_EQ(readString(mic, kAudioObjectPropertyName).text, "Desk Mic");
    EXPECT_EQ(readU32(mic, kAudioDevicePropertyTransportType).value, kAudioDeviceTransportTypeUSB);
    EXPECT_EQ(readU32(mic, kAudioDevicePropertyIsHidden).value, 0u);
    EXPECT_EQ(readU32(interface, kAudioDevicePropertyBufferFrameSize).value, 256u);
    EXPECT_EQ(readU32(mic, kAudioObjectPropertyClass).value, kAudioDeviceClassID);

    // Stream configuration per scope, several buffers, zero-channel buffers kept.
    EXPECT_THAT(readLayout(interface, kAudioObjectPropertyScopeInput).channels, ElementsAre(0u, 2u));
    // Buffers are reported one by one, not summed: two stereo buffers read as 2 and 2, not as 4.
    EXPECT_THAT(readLayout(interface, kAudioObjectPropertyScopeOutput).channels, ElementsAre(2u, 2u));
    EXPECT_THAT(readLayout(speakers, kAudioObjectPropertyScopeInput).channels, IsEmpty());
    // One stream is expected for each output buffer, so the interface has two streams for its four
    // output channels.
    EXPECT_THAT(readIDs(interface, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput).ids.size(), 2u);

    auto range = address(kAudioDevicePropertyBufferFrameSizeRange);
    AudioValueRange r{};
    // The size must match the type being read. A range is two Float64 values, 16 bytes, and the
    // variable is set again below for the 8-byte sample rate because each read may overwrite it.
    UInt32 size = sizeof r;
    ASSERT_EQ(AudioObjectGetPropertyData(mic, &range, 0, nullptr, &size, &r), noErr);
    EXPECT_EQ(r.mMinimum, 15);
    EXPECT_EQ(r.mMaximum, 4096);
    auto rate = address(kAudioDevicePropertyNominalSampleRate);
    Float64 sampleRate = 0;
    size = sizeof sampleRate;
    ASSERT_EQ(AudioObjectGetPropertyData(mic, &rate, 0, nullptr, &size, &sampleRate), noErr);
    EXPECT_EQ(sampleRate, 48000);
}

// Three outcomes are kept apart here: an unknown object, a known object without the property, and
// a buffer too small for the value. A caller can then tell a vanished device from one that lacks a
// feature.
TEST_F(HalTest, MissingObjectsAndPropertiesAnswerTheirOwnStatus)
{
    auto hidden = address(kAudioDevicePropertyIsHidden);
    EXPECT_FALSE(AudioObjectHasProperty(speakers, &hidden));
    EXPECT_TRUE(AudioObjectHasProperty(mic, &hidden));
    EXPECT_EQ(readU32(speakers, kAudioDevicePropertyIsHidden).status, kAudioHardwareUnknownPropertyError);
    // No object in this world has id 999, so the object error is expected even though the property
    // exists on other devices.
    EXPECT_EQ(readU32(999, kAudioDevicePropertyIsHidden).status, kAudioHardwareBadObjectError);
    // The selector is a real one, but it belongs to process objects. Asking a device for it is an
    // unknown property, not a bad object.
    EXPECT_EQ(readU32(mic, kAudioProcessPropertyPID).status, kAudioHardwareUnknownPropertyError);
    // A 4-byte buffer cannot hold a range.
    auto range = address(kAudioDevicePropertyBufferFrameSizeRange);
    UInt32 small = 0;
    UInt32 size = sizeof small;
    EXPECT_EQ(AudioObjectGetPropertyData(mic, &range, 0, nullptr, &size, &small), kAudioHardwareBadPropertySizeError);
    // A list read fills what fits.
    AudioObjectID first = 0;
    // Room for one id out of three devices. Unlike the fixed-size range above, a list is cut short
    // with noErr, and the size reports the 4 bytes that were stored.
    size = sizeof first;
    auto devices = address(kAudioHardwarePropertyDevices);
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, &first), noErr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(first, mic);
}

// Runs accepted and refused writes through one table, reading the value before and after each. The
// rows are not independent: the first moves the default input to the interface, and the two
// refused rows that follow must leave it there.
TEST_F(HalTest, WritesChangeSharedStateAndRefuseBadValues)
{
    struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        UInt32 value;
        OSStatus status;
    };
    const Case cases[] = {
        {"default input to another input device", kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, interface, noErr},
        {"default input to an output-only device", kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, speakers, kAudioHardwareIllegalOperationError},
        {"default input to no device", kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 999, kAudioHardwareBadDeviceError},
        {"buffer size in range", mic, kAudioDevicePropertyBufferFrameSize, 480, noErr},
        {"buffer size above range", mic, kAudioDevicePropertyBufferFrameSize, 8192, kAudioHardwareIllegalOperationError},
        {"read-only property", mic, kAudioDevicePropertyTransportType, 1, kAudioHardwareIllegalOperationError},
        {"missing property", speakers, kAudioDevicePropertyIsHidden, 1, kAudioHardwareUnknownPropertyError},
        {"missing object", 999, kAudioDevicePropertyBufferFrameSize, 480, kAudioHardwareBadObjectError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For a missing object or property this read fails too and yields the preset value of
        // readU32. The read after the write yields the same preset, so the comparison below also
        // holds for those rows.
        const UInt32 before = readU32(c.object, c.selector).value;
        EXPECT_EQ(writeU32(c.object, c.selector, c.value), c.status);
        // An accepted write must read back as the new value. With 8192 refused, the buffer size
        // stays at the 480 written by the row before.
        EXPECT_EQ(readU32(c.object, c.selector).value, c.status == noErr ? c.value : before);
    }
    // Confirms through the world's own accessor that the property write reached shared state, and
    // that the refused writes did not move the default afterwards.
    EXPECT_EQ(world.defaultInputDevice(), interface);

    // Starts at neither 0 nor 1, so the first check fails if the call leaves the flag untouched.
    Boolean settable = 2;
    auto dIn = address(kAudioHardwarePropertyDefaultInputDevice);
    auto tran = address(kAudioDevicePropertyTransportType);
    auto fsiz = address(kAudioDevicePropertyBufferFrameSize);
    auto hidn = address(kAudioDevicePropertyIsHidden);
    EXPECT_EQ(AudioObjectIsPropertySettable(kAudioObjectSystemObject, &dIn, &settable), noErr);
    EXPECT_EQ(settable, 1);
    EXPECT_EQ(AudioObjectIsPropertySettable(mic, &fsiz, &settable), noErr);
    EXPECT_EQ(settable, 1);
    // Asking about a read-only property succeeds and answers 0. Only a property the object does
    // not have turns the question itself into an error.
    EXPECT_EQ(AudioObjectIsPropertySettable(mic, &tran, &settable), noErr);
    EXPECT_EQ(settable, 0);
    EXPECT_EQ(AudioObjectIsPropertySettable(speakers, &hidn, &settable), kAudioHardwareUnknownPropertyError);
}

// Each row injects one fault, checks the call it should hit and, in several rows, a neighbouring
// call it must leave alone. Fields left out of a fault do not narrow it: a row without an object
// still hits the system object, and one without a call still hits the data read.
TEST_F(HalTest, InjectedFaultsSurfaceOnTheirCallOnly)
{
    struct Case {
        const char* what;
        HalFault fault;
        // Runs while the fault is active and does its own expectations, because what has to be
        // observed differs from row to row.
        std::function<void()> check;
    };
    const Case cases[] = {
        {"error status on a data read",
            {.object = kAudioObjectSystemObject, .selector = kAudioHardwarePropertyDefaultInputDevice, .call = HalCall::GetPropertyData, .status = OSStatus(fourcc("what"))},
            [&] {
                EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice).status, OSStatus(fourcc("what")));
                // Same object and same call, but another selector, which shows that the fault is
                // matched by selector as well.
                EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice).status, noErr);
            }},
        {"noErr with id 0",
            {.object = kAudioObjectSystemObject, .selector = kAudioHardwarePropertyDefaultInputDevice, .effect = HalFaultEffect::ZeroValue},
            [&] {
                auto r = readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
                EXPECT_EQ(r.status, noErr);
                // The preset in readU32 is nonzero, so 0 here proves that the call stored a zero
                // and did not merely skip the output.
                EXPECT_EQ(r.value, 0u);
            }},
        {"size 0",
            {.selector = kAudioHardwarePropertyDevices, .call = HalCall::GetPropertyDataSize, .effect = HalFaultEffect::ZeroSize},
            [&] {
                // With a size of 0, readIDs makes an empty vector and still performs the data read
                // with no room, so the result is an empty list with noErr.
                auto r = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
                EXPECT_EQ(r.status, noErr);
                EXPECT_THAT(r.ids, IsEmpty());
            }},
        {"list shrinks between size and read",
            {.selector = kAudioHardwarePropertyDevices, .effect = HalFaultEffect::ShortRead, .bytes = 4},
            [&] { EXPECT_THAT(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).ids, ElementsAre(mic)); }},
        {"string property yields no string",
            {.object = mic, .selector = kAudioDevicePropertyDeviceUID, .effect = HalFaultEffect::NullString},
            [&] {
                auto r = readString(mic, kAudioDevicePropertyDeviceUID);
                EXPECT_EQ(r.status, noErr);
                EXPECT_FALSE(r.text);
                // The device name is also a string on the same object, so reading it shows that
                // the null string is tied to the UID selector.
                EXPECT_EQ(readString(mic, kAudioObjectPropertyName).text, "Desk Mic");
            }},
        {"one scope fails, the other reads",
            {.object = interface, .selector = kAudioDevicePropertyStreamConfiguration, .scope = kAudioObjectPropertyScopeInput, .call = HalCall::GetPropertyDataSize, .status = -1},
            [&] {
                // The size call fails, so readLayout returns before it allocates or fetches
                // anything and passes the status on unchanged.
                EXPECT_EQ(readLayout(interface, kAudioObjectPropertyScopeInput).status, -1);
                EXPECT_THAT(readLayout(interface, kAudioObjectPropertyScopeOutput).channels, ElementsAre(2u, 2u));
            }},
        {"property reported absent",
            {.object = mic, .selector = kAudioDevicePropertyIsHidden, .call = HalCall::HasProperty},
            [&] {
                auto a = address(kAudioDevicePropertyIsHidden);
                EXPECT_FALSE(AudioObjectHasProperty(mic, &a));
            }},
        {"failing write leaves the value",
            {.object = mic, .selector = kAudioDevicePropertyBufferFrameSize, .call = HalCall::SetPropertyData, .status = OSStatus(fourcc("nope"))},
            [&] {
                EXPECT_EQ(writeU32(mic, kAudioDevicePropertyBufferFrameSize, 480), OSStatus(fourcc("nope")));
                // The mic was added without a buffer size, so it still has the default of 512. The
                // fault is limited to writes, which is why this read goes through.
                EXPECT_EQ(readU32(mic, kAudioDevicePropertyBufferFrameSize).value, 512u);
            }},
        {"a fault for one call hits once",
            {.object = mic, .selector = kAudioDevicePropertyBufferFrameSize, .status = -7, .times = 1},
            [&] {
                // The first read uses up the single hit allowed by the fault, so the second one
                // has to succeed with no cleanup in between.
                EXPECT_EQ(readU32(mic, kAudioDevicePropertyBufferFrameSize).status, -7);
                EXPECT_EQ(readU32(mic, kAudioDevicePropertyBufferFrameSize).status, noErr);
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world.injectHalFault(c.fault);
        c.check();
        // Faults without a hit limit would otherwise stay active and disturb the following rows,
        // which use the same world and often the same selectors.
        world.clearFaults();
    }
}

// Adds a counting listener to the device fixture. Registrations name the fixture's executor, so a
// change only posts a callback, and the test decides when it runs by draining the queue.
class ListenerTest : public HalTest {
protected:
    // A block that counts its calls and remembers the last addresses.
    AudioObjectPropertyListenerBlock counter(int& calls, std::vector<AudioObjectPropertySelector>* selectors = nullptr)
    {
        // The counter is captured by reference and the selector vector by pointer, so both must
        // outlive any callback that can still run. Each call makes a new block with an identity of
        // its own, and removal depends on that.
        return makePropertyListenerBlock([this, &calls, selectors](UInt32 n, const AudioObjectPropertyAddress* a) {
            EXPECT_TRUE(queue.isCurrent()) << "delivered off the registration's queue";
            ++calls;
            if (selectors)
                for (UInt32 i = 0; i < n; ++i)
                    selectors->push_back(a[i].mSelector);
        });
    }
};

// Separates a change from its delivery: the write returns with the callback still pending, and
// draining the queue runs it exactly once with the changed address.
TEST_F(ListenerTest, DeliveredOnTheGivenQueueOnlyForRealChanges)
{
    int calls = 0;
    std::vector<AudioObjectPropertySelector> selectors;
    auto dIn = address(kAudioHardwarePropertyDefaultInputDevice);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &dIn, queue, counter(calls, &selectors)), noErr);

    ASSERT_EQ(writeU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, interface), noErr);
    EXPECT_EQ(calls, 0) << "delivery must be asynchronous";
    queue.runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(selectors, ElementsAre(kAudioHardwarePropertyDefaultInputDevice));

    // Writing the value it already holds, or another property, notifies nobody.
    writeU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, interface);
    // Changes a different selector on the same system object, so a listener matched by object
    // alone would be called here by mistake.
    world.setDefaultOutputDevice(interface);
    queue.runUntilIdle();
    // Still the one call from the first write. The counter is not reset between phases, so
    // expected values accumulate.
    EXPECT_EQ(calls, 1);
}

// Two blocks with equal code sit on the same address. Removal has to take out the block that was
// passed and leave the other one registered.
TEST_F(ListenerTest, RemovedByIdentityNotByBehaviour)
{
    int firstCalls = 0;
    int secondCalls = 0;
    auto first = counter(firstCalls);
    auto second = counter(secondCalls);
    auto fsiz = address(kAudioDevicePropertyBufferFrameSize);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(mic, &fsiz, queue, first), noErr);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(mic, &fsiz, queue, second), noErr);

    // A block that does the same thing is not the registered one.
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(mic, &fsiz, queue, counter(firstCalls)), kAudioHardwareIllegalOperationError);
    // Only the first block goes. Removing it again is refused, so a successful removal cannot be
    // repeated without a new registration.
    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(mic, &fsiz, queue, first), noErr);
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(mic, &fsiz, queue, first), kAudioHardwareIllegalOperationError);

    // One change after the removal shows both halves: the removed block stays at 0 and the
    // remaining one reaches 1.
    world.setBufferFrameSize(mic, 480);
    queue.runUntilIdle();
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(secondCalls, 1);
}

// Covers the gap between posting a callback and running it. By default, removal also cancels what
// is pending; with late delivery on, the posted callback still runs once, which lets client code
// be tested against that race.
TEST_F(ListenerTest, PendingCallbackOfARemovedListenerRunsOnlyWithLateDelivery)
{
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "late delivery on" : "late delivery off");
        // Set before the registration in each pass, because both passes use the same world and the
        // flag from the previous one would persist.
        world.setLateCallbackAfterRemoval(late);
        int calls = 0;
        auto block = counter(calls);
        auto fsiz = address(kAudioDevicePropertyBufferFrameSize);
        ASSERT_EQ(AudioObjectAddPropertyListenerBlock(mic, &fsiz, queue, block), noErr);
        // The value must differ from the current one or nothing is posted. The size goes from 512
        // to 480 in the first pass and from 512 to 256 in the second.
        world.setBufferFrameSize(mic, late ? 256 : 480); // posted, not yet run
        ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(mic, &fsiz, queue, block), noErr);
        queue.runUntilIdle();
        EXPECT_EQ(calls, late ? 1 : 0);
        // Restores 512, which is a real change again, so a listener still registered would be
        // called. It also gives the next pass the same starting value.
        world.setBufferFrameSize(mic, 512);
        queue.runUntilIdle();
        EXPECT_EQ(calls, late ? 1 : 0) << "no callback for changes after the removal";
    }
}

// Registers for one property with input scope, output scope and wildcards, then changes the input
// side. The exact input address and the wildcard one match; the output one must not.
TEST_F(ListenerTest, AddressesMatchExactlyUnlessWildcard)
{
    const AudioObjectID process = world.addProcess({.pid = 4242, .bundleID = "com.example.call"});
    queue.runUntilIdle();
    int inputScope = 0, outputScope = 0, anyScope = 0;
    AudioObjectPropertyAddress in{kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
    AudioObjectPropertyAddress out{kAudioProcessPropertyDevices, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain};
    AudioObjectPropertyAddress any{kAudioProcessPropertyDevices, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard};
    AudioObjectAddPropertyListenerBlock(process, &in, queue, counter(inputScope));
    AudioObjectAddPropertyListenerBlock(process, &out, queue, counter(outputScope));
    AudioObjectAddPropertyListenerBlock(process, &any, queue, counter(anyScope));

    // Changes only the process's input devices, so the notification carries the input scope.
    world.setProcessInputDevices(process, {mic});
    queue.runUntilIdle();
    EXPECT_EQ(inputScope, 1);
    EXPECT_EQ(outputScope, 0);
    EXPECT_EQ(anyScope, 1);
    EXPECT_THAT(readIDs(process, kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput).ids, ElementsAre(mic));
}

// Injected listener faults must have the effect of a real refusal: a failed add registers nothing,
// and a failed remove leaves the listener in place. The same block is used throughout, so the
// counter shows which state the registration is in.
TEST_F(ListenerTest, ListenerFaultsRefuseRegistrationAndRemoval)
{
    int calls = 0;
    auto block = counter(calls);
    auto prs = address(kAudioHardwarePropertyProcessObjectList);
    // Limited to one hit, so that the same registration succeeds when it is repeated below.
    world.injectHalFault({.selector = kAudioHardwarePropertyProcessObjectList, .call = HalCall::AddListener, .status = -3, .times = 1});
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &prs, queue, block), -3);
    // Adding a process changes the process list, which would call the block if the refused
    // registration had been kept.
    world.addProcess({.pid = 1});
    queue.runUntilIdle();
    EXPECT_EQ(calls, 0);

    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &prs, queue, block), noErr);
    world.injectHalFault({.selector = kAudioHardwarePropertyProcessObjectList, .call = HalCall::RemoveListener, .status = -4, .times = 1});
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &prs, queue, block), -4);
    world.addProcess({.pid = 2});
    queue.runUntilIdle();
    EXPECT_EQ(calls, 1) << "a listener whose removal failed stays registered";
    // The process list belongs to the system object, but the id is checked first: an unknown
    // object gives the object error.
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(77, &prs, queue, block), kAudioHardwareBadObjectError);
}

// Fixes the order in which clients learn of a lost device: first the device's own notice, then the
// device list, then the default input that pointed to it. All three listeners share one queue, so
// the recorded order is the order of delivery.
TEST_F(ListenerTest, DeviceRemovalFiresGoneThenTheDeviceList)
{
    std::vector<std::string> order;
    auto gone = address(kAudioDevicePropertyDeviceHasGone);
    auto devices = address(kAudioHardwarePropertyDevices);
    auto dIn = address(kAudioHardwarePropertyDefaultInputDevice);
    AudioObjectAddPropertyListenerBlock(mic, &gone, queue, makePropertyListenerBlock([&](UInt32, const AudioObjectPropertyAddress*) { order.push_back("gone"); }));
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, queue, makePropertyListenerBlock([&](UInt32, const AudioObjectPropertyAddress*) { order.push_back("dev#"); }));
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &dIn, queue, makePropertyListenerBlock([&](UInt32, const AudioObjectPropertyAddress*) { order.push_back("dIn "); }));

    world.removeDevice(mic);
    queue.runUntilIdle();
    EXPECT_THAT(order, ElementsAre("gone", "dev#", "dIn "));
    // By the time the callbacks have run, the id no longer names an object, so a client cannot
    // read properties from a device that has gone.
    EXPECT_EQ(readU32(mic, kAudioDevicePropertyBufferFrameSize).status, kAudioHardwareBadObjectError);
    // The default becomes 0, meaning no device. It does not move to the interface, although that
    // one has input channels.
    EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice).value, 0u);
}

// After a restart, ids held by a client are stale while UIDs still identify the devices. Of the
// two listeners, only the one for the restart itself is called, so a client has to look up its
// objects and register its other listeners again.
TEST_F(ListenerTest, ServiceRestartRenumbersKeepsUIDsAndDropsOtherListeners)
{
    const AudioObjectID process = world.addProcess({.pid = 77, .inputDevices = {mic}});
    int restarts = 0, listCalls = 0;
    auto srst = address(kAudioHardwarePropertyServiceRestarted);
    auto prs = address(kAudioHardwarePropertyProcessObjectList);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &srst, queue, counter(restarts)), noErr);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &prs, queue, counter(listCalls)), noErr);
    world.addProcess({.pid = 78}); // a pending list callback, dropped with its listener
    world.restartService();
    queue.runUntilIdle();
    // The queue is drained only after the restart, so both counters show what survived it: the
    // restart notice ran, and the process list callback did not.
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(listCalls, 0);

    EXPECT_EQ(readU32(process, kAudioProcessPropertyPID).status, kAudioHardwareBadObjectError);
    const auto devices = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).ids;
    ASSERT_EQ(devices.size(), 3u);
    // The mic is still first in the list but under a new id. Its UID, checked next, is what ties
    // the new id to the old device.
    EXPECT_NE(devices[0], mic);
    EXPECT_EQ(readString(devices[0], kAudioDevicePropertyDeviceUID).text, "mic-uid");
    // References between objects are renumbered too: the default input and the process's device
    // list below both hold the mic's new id, not the old one.
    EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice).value, devices[0]);
    const auto processes = readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList).ids;
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_THAT(readIDs(processes[0], kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput).ids, ElementsAre(devices[0]));
}

// Process objects appear in the order added and are read like devices. Start times are separate:
// they are looked up by pid on the world, through two sources that can each fail with an error of
// its own.
TEST_F(HalTest, ProcessObjectsAndStartTimes)
{
    const AudioObjectID withBundle = world.addProcess({.pid = 501, .bundleID = "us.zoom.xos", .startSeconds = 1700000000,
        .startMicroseconds = 250, .runningInput = true, .inputDevices = {interface}});
    const AudioObjectID bundleless = world.addProcess({.pid = 502, .pidInfoErrno = 1, .sysctlErrno = 13});
    EXPECT_THAT(readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList).ids, ElementsAre(withBundle, bundleless));
    EXPECT_EQ(readU32(withBundle, kAudioProcessPropertyPID).value, 501u);
    EXPECT_EQ(readString(withBundle, kAudioProcessPropertyBundleID).text, "us.zoom.xos");
    // A process without a bundle id answers noErr with a null string, so the property exists and
    // only its value is missing.
    auto nullBundle = readString(bundleless, kAudioProcessPropertyBundleID);
    EXPECT_EQ(nullBundle.status, noErr);
    EXPECT_FALSE(nullBundle.text);
    EXPECT_EQ(readU32(withBundle, kAudioProcessPropertyIsRunningInput).value, 1u);
    EXPECT_THAT(readIDs(withBundle, kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput).ids, ElementsAre(interface));

    const auto found = world.lookupProcessStart(501);
    // Both sources must have answered before the results are dereferenced, hence an assertion that
    // ends the test.
    ASSERT_TRUE(found.pidInfo && found.sysctl);
    EXPECT_EQ(found.pidInfo->seconds, 1700000000);
    EXPECT_EQ(found.pidInfo->microseconds, 250);
    const auto failing = world.lookupProcessStart(502);
    // For pid 502 the two injected errors, 1 and 13, come back in separate fields, so a caller can
    // tell which lookup failed and why.
    EXPECT_FALSE(failing.pidInfo);
    EXPECT_EQ(failing.pidInfoErrno, 1);
    EXPECT_EQ(failing.sysctlErrno, 13);
    // No process with this pid was added, so the lookup yields no start time at all.
    EXPECT_FALSE(world.lookupProcessStart(9999).sysctl);

    world.removeProcess(withBundle);
    EXPECT_EQ(readU32(withBundle, kAudioProcessPropertyPID).status, kAudioHardwareBadObjectError);
}

// Uses no fixture, so no world is current. The functions must still be callable then: size queries
// report that the hardware is not running, and the property test has no status to return and
// answers false.
TEST(HalWithoutWorld, AnswersNotRunning)
{
    auto a = address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size), kAudioHardwareNotRunningError);
    EXPECT_FALSE(AudioObjectHasProperty(kAudioObjectSystemObject, &a));
}

} // namespace
} // namespace platform
