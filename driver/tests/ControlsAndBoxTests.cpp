/*
 * Sets the driver's volume, mute, pitch, clock-source and box properties through its plug-in entry
 * points and checks the values, notifications, log lines and storage writes that follow. A set
 * takes effect at once and leaves its notification with the test host, while configuration
 * changes, the plug-in's device list and the identify notification wait for the global queue. The
 * host clock moves by the ticks a test adds, so delayed work needs the order set, advance the
 * clock, run the queue, then look. Gains are measured on real samples, written to the output and
 * read back from the input, and the box state is followed through host storage across a restart of
 * the audio server.
 */
#include "DriverFixture.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>

namespace hushcaster::driver::test {
namespace {

// Every ordered comparison with NaN is false, so clamping by comparison cannot be relied on to
// bring it into range. An infinity could be clamped, yet the driver is expected to refuse it as
// well.
constexpr Float32 kNaN = std::numeric_limits<Float32>::quiet_NaN();
constexpr Float32 kInfinity = std::numeric_limits<Float32>::infinity();

// Adds two ways of observing the driver to the common fixture: the gain heard on the input stream,
// and the notifications the host has received since they were last taken. GoogleTest builds a new
// fixture object for each test, so the IO flag and the sample time below start afresh every time.
class ControlsTest : public DriverTest {
protected:
    // The gain the input stream applies, measured through the loop-back.
    Float32 appliedGain()
    {
        // IO is started on the first measurement and then left running, because the driver counts
        // starts and the ring exists only while IO runs. A test that calls this therefore also has
        // a running clock, anchored at the tick of that first call.
        if (!ioStarted) {
            EXPECT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
            ioStarted = true;
        }
        // Samples of 1.0 come back as the gain itself. The current time passed is the block's own
        // start, so the block ends 16 frames after it and is not refused as late.
        EXPECT_EQ(write(std::vector<Float32>(16, 1.0f), outputTime, outputTime), noErr);
        std::vector<Float32> got(16);
        EXPECT_EQ(read(got, outputTime), noErr);
        // Each measurement moves on by its 16 frames, so the next one reads sample times that no
        // earlier measurement wrote and cannot pick up an old result.
        outputTime += 16;
        return got[0];
    }

    // Takes the recorded notifications out of the host and reduces each to its object and its
    // selectors, in the order received. A second call returns only what arrived in between, which
    // lets a test tell an immediate notification from one that waits for the global queue. Scope
    // and element are checked here, so the expected lists need not repeat them.
    std::vector<std::pair<AudioObjectID, std::vector<AudioObjectPropertySelector>>> changes()
    {
        std::vector<std::pair<AudioObjectID, std::vector<AudioObjectPropertySelector>>> result;
        for (const PropertyChangeRecord& record : host->takePropertyChanges()) {
            std::vector<AudioObjectPropertySelector> selectors;
            for (const AudioObjectPropertyAddress& address : record.addresses) {
                EXPECT_EQ(address.mScope, kGlobal);
                EXPECT_EQ(address.mElement, 0u);
                selectors.push_back(address.mSelector);
            }
            result.emplace_back(record.object, selectors);
        }
        return result;
    }

    using Changes = std::vector<std::pair<AudioObjectID, std::vector<AudioObjectPropertySelector>>>;

    // True once appliedGain has started IO on the device for client 1; a second start would raise
    // the driver's count of running clients.
    bool ioStarted = false;
    // Sample time of the next measured block, a multiple of 16 frames: 0, 16, 32 and so on.
    Float64 outputTime = 0;
};

// ---- Volume -----------------------------------------------------------------------

TEST_F(ControlsTest, VolumeFollowsItsTwoLawsAndBothControlsShareOneGain)
{
    // One set through either control, with the state that both controls must then report.
    struct Case {
        AudioObjectID control;
        AudioObjectPropertySelector selector;
        Float32 value;
        Float32 gain;
        Float32 decibels;
        Float32 scalar;
    };
    const Float32 minus32 = std::pow(10.0f, -32.0f / 20.0f); // ≈ 0.0251
    const Float32 lcsv = kAudioLevelControlPropertyScalarValue;
    const Float32 lcdv = kAudioLevelControlPropertyDecibelValue;
    (void)lcsv;
    (void)lcdv;
    // The volume properties use a straight line, decibels = 64 × scalar − 64: 0.5 gives −32 and
    // 0.75 gives −16. At the bottom the gain is exactly 0, not the 10^(−3.2) that −64 dB would
    // give. Values outside the range are clamped. Neighbouring rows always expect different gains,
    // so no row can pass on what the row before it left behind; keep that when adding one.
    const std::vector<Case> cases = {
        {kInputVolume, kAudioLevelControlPropertyScalarValue, 0.5f, minus32, -32.0f, 0.5f},
        {kOutputVolume, kAudioLevelControlPropertyScalarValue, 1.0f, 1.0f, 0.0f, 1.0f},
        {kInputVolume, kAudioLevelControlPropertyScalarValue, 0.0f, 0.0f, -64.0f, 0.0f},
        {kOutputVolume, kAudioLevelControlPropertyScalarValue, 2.0f, 1.0f, 0.0f, 1.0f},
        {kInputVolume, kAudioLevelControlPropertyScalarValue, -1.0f, 0.0f, -64.0f, 0.0f},
        {kOutputVolume, kAudioLevelControlPropertyDecibelValue, -32.0f, minus32, -32.0f, 0.5f},
        {kInputVolume, kAudioLevelControlPropertyDecibelValue, 6.0f, 1.0f, 0.0f, 1.0f},
        {kOutputVolume, kAudioLevelControlPropertyDecibelValue, -64.0f, 0.0f, -64.0f, 0.0f},
        {kInputVolume, kAudioLevelControlPropertyDecibelValue, -16.0f, std::pow(10.0f, -0.8f), -16.0f, 0.75f},
        {kOutputVolume, kAudioLevelControlPropertyDecibelValue, -100.0f, 0.0f, -64.0f, 0.0f},
        {kInputVolume, kAudioLevelControlPropertyDecibelValue, 0.0f, 1.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("control " + std::to_string(c.control) + " " + fourccText(c.selector) + " "
            + std::to_string(c.value));
        ASSERT_EQ(set(c.control, c.selector, c.value), noErr);
        EXPECT_FLOAT_EQ(appliedGain(), c.gain);
        // Both controls are read whichever of them was set, because they are two views of one
        // gain.
        for (AudioObjectID control : {kInputVolume, kOutputVolume}) {
            EXPECT_NEAR(get<Float32>(control, kAudioLevelControlPropertyDecibelValue).value, c.decibels, 1e-4);
            EXPECT_NEAR(get<Float32>(control, kAudioLevelControlPropertyScalarValue).value, c.scalar, 1e-6);
        }
    }
    auto range = get<AudioValueRange>(kOutputVolume, kAudioLevelControlPropertyDecibelRange).value;
    EXPECT_EQ(range.mMinimum, -64.0);
    EXPECT_EQ(range.mMaximum, 0.0);
}

// The two conversion properties follow another curve than the volume values: decibels = 64 ×
// scalar² − 64. Scalar 0.5 gives 64 × 0.25 − 64 = −48, where setting the volume to 0.5 gives −32.
// Backwards, −48 gives the square root of 16 / 64, which is 0.5.
TEST_F(ControlsTest, ConversionPropertiesUseTheSquareLawInPlace)
{
    struct Case {
        AudioObjectPropertySelector selector;
        Float32 in;
        Float32 out;
    };
    for (const Case& c : {Case{kAudioLevelControlPropertyConvertScalarToDecibels, 0.5f, -48.0f},
             Case{kAudioLevelControlPropertyConvertScalarToDecibels, 1.0f, 0.0f},
             Case{kAudioLevelControlPropertyConvertScalarToDecibels, 3.0f, 0.0f},
             Case{kAudioLevelControlPropertyConvertScalarToDecibels, -1.0f, -64.0f},
             Case{kAudioLevelControlPropertyConvertDecibelsToScalar, -48.0f, 0.5f},
             Case{kAudioLevelControlPropertyConvertDecibelsToScalar, 10.0f, 1.0f},
             Case{kAudioLevelControlPropertyConvertDecibelsToScalar, -100.0f, 0.0f}}) {
        SCOPED_TRACE(fourccText(c.selector) + " " + std::to_string(c.in));
        // The property buffer carries the input in and the result out, so the value to convert is
        // passed as the buffer's initial content.
        auto got = get<Float32>(kInputVolume, c.selector, kGlobal, 0, nullptr, 4, c.in);
        EXPECT_EQ(got.status, noErr);
        EXPECT_FLOAT_EQ(got.value, c.out);
    }
    // Two bytes cannot hold a Float32, so the size is refused.
    EXPECT_EQ(get<Float32>(kInputVolume, kAudioLevelControlPropertyConvertScalarToDecibels, kGlobal, 0, nullptr, 2).status,
        kAudioHardwareBadPropertySizeError);
    // Converting changes nothing.
    EXPECT_FLOAT_EQ(get<Float32>(kInputVolume, kAudioLevelControlPropertyScalarValue).value, 1.0f);
    EXPECT_TRUE(host->takePropertyChanges().empty());
}

// A notification belongs to the control that was set, and comes only if the stored value changed.
// The five controls' sets below contain three real changes, and the host must hold exactly three
// records in that order.
TEST_F(ControlsTest, OnlyTheControlThatWasSetIsNotifiedAndOnlyOnChange)
{
    // Scalar 0.5 is −32 dB, so the next line asks the other control for the gain that is already
    // there and must stay unannounced.
    ASSERT_EQ(set(kInputVolume, kAudioLevelControlPropertyScalarValue, 0.5f), noErr);
    ASSERT_EQ(set(kOutputVolume, kAudioLevelControlPropertyDecibelValue, -32.0f), noErr); // same gain
    // Any number other than 0 mutes. The 5 is kept as a plain on state, which the input control
    // then reports as 1 because both mute controls share it.
    ASSERT_EQ(set(kOutputMute, kAudioBooleanControlPropertyValue, UInt32(5)), noErr);
    ASSERT_EQ(set(kInputMute, kAudioBooleanControlPropertyValue, UInt32(1)), noErr); // already muted
    EXPECT_EQ(get<UInt32>(kInputMute, kAudioBooleanControlPropertyValue).value, 1u);
    ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, 1.5f), noErr);
    EXPECT_EQ(get<Float32>(kPitch, kAudioStereoPanControlPropertyValue).value, 1.0f) << "clamped to [0, 1]";
    // The 1.5 before was stored as 1.0, so this set finds its own value in place and adds no
    // second pitch notification.
    ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, 1.0f), noErr);
    EXPECT_EQ(changes(),
        (Changes{
            {kInputVolume, {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue}},
            {kOutputMute, {kAudioBooleanControlPropertyValue}},
            {kPitch, {kAudioStereoPanControlPropertyValue}},
        }));
}

// A refused value must leave no trace in the gain, the pitch, the notifications or the rate of the
// clock. The first three are read back directly; the rate shows only in the tick at which the next
// zero time stamp falls due.
TEST_F(ControlsTest, NonFiniteVolumeOrPitchIsRefusedAndChangesNothing)
{
    ASSERT_EQ(set(kOutputVolume, kAudioLevelControlPropertyScalarValue, 0.5f), noErr);
    ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, 0.25f), noErr);
    // The pitch acts on the clock only while the adjustable source is selected, so without this
    // line the timing checks at the end would say nothing about it.
    ASSERT_EQ(set(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32(1)), noErr);
    // This also starts IO before the host clock has moved, which anchors the time line at
    // kStartTicks for the checks at the end.
    const Float32 gain = appliedGain();
    // Drops the notifications of the preparing sets, so that the later check for none covers the
    // refused values alone.
    host->takePropertyChanges();
    for (Float32 value : {kNaN, kInfinity, -kInfinity}) {
        SCOPED_TRACE(value);
        for (AudioObjectID control : {kInputVolume, kOutputVolume})
            for (auto selector : {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue})
                EXPECT_EQ(set(control, selector, value), kAudioHardwareIllegalOperationError);
        EXPECT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, value), kAudioHardwareIllegalOperationError);
    }
    EXPECT_EQ(appliedGain(), gain);
    EXPECT_EQ(get<Float32>(kPitch, kAudioStereoPanControlPropertyValue).value, 0.25f);
    EXPECT_TRUE(host->takePropertyChanges().empty());
    // The adjustable clock still runs at the rate of pitch 0.25.
    Float64 sampleTime;
    UInt64 hostTime, seed;
    // One period is 16384 × 502.5 = 8,232,960 ticks, and this stops 7,192 short of it. At the
    // fixed rate of 500 ticks a period would already be over after 8,192,000, so a sample time of
    // 0 shows that the slower rate is in use.
    PlugInSystemControl::advanceClock(16384 * 502 + 1000); // 0.5 % slow: 502.5 ticks per frame
    ASSERT_EQ(entry().GetZeroTimeStamp(driver(), kDevice, 1, &sampleTime, &hostTime, &seed), noErr);
    EXPECT_EQ(sampleTime, 0.0);
    // Adds 8,192 + 7,192 ticks, which ends 8,192 past the period. At the slowest pitch, 505 ticks
    // per frame, the period would last 8,273,920 ticks and still not be over, so the two checks
    // hold the rate from both sides.
    PlugInSystemControl::advanceClock(16384 / 2 * 1 + 7192);
    ASSERT_EQ(entry().GetZeroTimeStamp(driver(), kDevice, 1, &sampleTime, &hostTime, &seed), noErr);
    EXPECT_EQ(sampleTime, 16384.0);
    // The stamp carries the tick at which the period ended, 16384 × 502 + 8192 after the start,
    // not the later tick of the call.
    EXPECT_EQ(hostTime, kStartTicks + 16384 * 502 + 8192);
}

// ---- Clock source and the configuration change -------------------------------------

TEST_F(ControlsTest, ClockSourceShowsAndHidesThePitchControlThroughAConfigurationChange)
{
    ASSERT_EQ(host->startIO(kDevice, 4), noErr);
    // The seed changes when the clock begins a new time line, so comparing it before and after
    // tells whether IO was really stopped in between.
    const auto seed = [&] {
        Float64 sampleTime = 0;
        UInt64 hostTime = 0, seed = 0;
        EXPECT_EQ(entry().GetZeroTimeStamp(driver(), kDevice, 4, &sampleTime, &hostTime, &seed), noErr);
        return seed;
    };
    const UInt64 seedBefore = seed();
    // Any item number other than 0 selects item 1, the adjustable clock.
    ASSERT_EQ(set(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32(7)), noErr);
    // The new item is reported at once, while the control list keeps its old contents until the
    // host has performed the configuration change.
    EXPECT_EQ(get<UInt32>(kClockSource, kAudioSelectorControlPropertyCurrentItem).value, 1u);
    EXPECT_EQ(changes(), (Changes{{kClockSource, {kAudioSelectorControlPropertyCurrentItem}}}));
    EXPECT_TRUE(host->configurationChanges().empty()) << "requested later, from the global queue";
    EXPECT_EQ(ids(kDevice, kAudioObjectPropertyControlList), (std::vector<AudioObjectID>{5, 6, 8, 9, 11}));

    // The driver requests the change from the global queue; the host then
    // performs it there, with the device's IO paused.
    PlugInSystemControl::runGlobalQueue();
    auto requests = host->configurationChanges();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].device, kDevice);
    // Action 2 adds control 10 to the device's lists; action 3, requested further down, takes it
    // out again.
    EXPECT_EQ(requests[0].action, 2u);
    EXPECT_EQ(requests[0].info, nullptr);
    EXPECT_EQ(requests[0].answer, std::optional<OSStatus>(noErr)) << "performed by the host";
    EXPECT_EQ(ids(kDevice, kAudioObjectPropertyControlList), (std::vector<AudioObjectID>{5, 6, 8, 9, 10, 11}));
    EXPECT_EQ(ids(kDevice, kAudioObjectPropertyControlList, kOutput), (std::vector<AudioObjectID>{8, 9, 10}));
    UInt32 size = 0;
    AudioObjectPropertyAddress list{kAudioObjectPropertyControlList, kGlobal, 0};
    ASSERT_EQ(entry().GetPropertyDataSize(driver(), kDevice, 0, &list, 0, nullptr, &size), noErr);
    // Six controls at four bytes for each object ID.
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(get<UInt32>(kDevice, kAudioDevicePropertyDeviceIsRunning).value, 1u) << "IO resumed after the change";
    EXPECT_EQ(seed(), seedBefore + 1) << "IO was stopped for the change: the clock started a new time line";

    // The same item again: no notification, no request.
    ASSERT_EQ(set(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32(1)), noErr);
    PlugInSystemControl::runGlobalQueue();
    EXPECT_TRUE(changes().empty());
    // The host keeps its list of requests instead of handing it over, so the count still includes
    // the first one and grows to two with the next switch.
    EXPECT_EQ(host->configurationChanges().size(), 1u);

    ASSERT_EQ(set(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32(0)), noErr);
    PlugInSystemControl::runGlobalQueue();
    requests = host->configurationChanges();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].action, 3u);
    EXPECT_EQ(requests[1].answer, std::optional<OSStatus>(noErr));
    EXPECT_EQ(ids(kDevice, kAudioObjectPropertyControlList), (std::vector<AudioObjectID>{5, 6, 8, 9, 11}));
    // Actions other than showing or hiding change nothing.
    EXPECT_EQ(entry().PerformDeviceConfigurationChange(driver(), kMirror, 9, nullptr), noErr);
    EXPECT_EQ(ids(kDevice, kAudioObjectPropertyControlList), (std::vector<AudioObjectID>{5, 6, 8, 9, 11}));
    EXPECT_EQ(host->stopIO(kDevice, 4), noErr);
}

// The item's number arrives as the qualifier, which must be exactly four bytes long. The buffer
// must have room for a string reference, eight bytes here, and an item other than 0 or 1 is
// refused even when both sizes are right.
TEST_F(ControlsTest, ClockSourceItemsHaveFixedNames)
{
    struct Case {
        UInt32 qualifierSize;
        UInt32 item;
        UInt32 bytes;
        OSStatus status;
        const char* name;
    };
    for (const Case& c : {Case{4, 0, 8, noErr, "Internal Fixed"}, Case{4, 1, 8, noErr, "Internal Adjustable"},
             Case{4, 2, 8, kAudioHardwareIllegalOperationError, nullptr},
             Case{2, 0, 8, kAudioHardwareBadPropertySizeError, nullptr},
             Case{8, 0, 8, kAudioHardwareBadPropertySizeError, nullptr},
             Case{4, 0, 4, kAudioHardwareBadPropertySizeError, nullptr}}) {
        SCOPED_TRACE("item " + std::to_string(c.item) + " qualifier " + std::to_string(c.qualifierSize) + " buffer "
            + std::to_string(c.bytes));
        // Held in 64 bits so that the row with an eight-byte qualifier points at eight readable
        // bytes. On a little-endian machine the first four bytes are the item number.
        const UInt64 qualifier = c.item;
        auto got = get<CFStringRef>(kClockSource, kAudioSelectorControlPropertyItemName, kGlobal, c.qualifierSize,
            &qualifier, c.bytes);
        EXPECT_EQ(got.status, c.status);
        // Only a successful call yields a string, and the reference it returns belongs to the
        // caller, who must release it.
        if (c.name) {
            EXPECT_STREQ(CFStringGetCStringPtr(got.value, kCFStringEncodingUTF8), c.name);
            CFRelease(got.value);
        }
    }
}

// The scope decides which of the device's scoped control lists a control belongs to. The clock
// source concerns neither direction and reports the global scope.
TEST_F(ControlsTest, ControlsReportTheirClassesScopesAndOwner)
{
    struct Case {
        AudioObjectID control;
        AudioClassID baseClass;
        AudioClassID klass;
        AudioObjectPropertyScope scope;
    };
    for (const Case& c : {Case{kInputVolume, kAudioLevelControlClassID, kAudioVolumeControlClassID, kInput},
             Case{kOutputVolume, kAudioLevelControlClassID, kAudioVolumeControlClassID, kOutput},
             Case{kInputMute, kAudioBooleanControlClassID, kAudioMuteControlClassID, kInput},
             Case{kOutputMute, kAudioBooleanControlClassID, kAudioMuteControlClassID, kOutput},
             Case{kPitch, kAudioStereoPanControlClassID, kAudioStereoPanControlClassID, kOutput},
             Case{kClockSource, kAudioSelectorControlClassID, kAudioClockSourceControlClassID, kGlobal}}) {
        SCOPED_TRACE(c.control);
        EXPECT_EQ(get<AudioClassID>(c.control, kAudioObjectPropertyBaseClass).value, c.baseClass);
        EXPECT_EQ(get<AudioClassID>(c.control, kAudioObjectPropertyClass).value, c.klass);
        EXPECT_EQ(get<UInt32>(c.control, kAudioControlPropertyScope).value, c.scope);
        EXPECT_EQ(get<UInt32>(c.control, kAudioControlPropertyElement).value, 0u);
        EXPECT_EQ(get<AudioObjectID>(c.control, kAudioObjectPropertyOwner).value, kDevice);
    }
}

// A host may read the driver from inside a notification: no notification comes
// while the driver holds its state lock.
TEST_F(ControlsTest, NotificationsArriveWithoutTheDriverHoldingItsStateLock)
{
    // The futures must outlive the observer call. The destructor of a future from std::async waits
    // for its task, so one destroyed inside the observer would wait for a reader that may itself
    // be waiting for the driver's lock, and the test would hang instead of failing.
    std::vector<std::future<UInt32>> readers;
    std::vector<AudioObjectID> blocked;
    host->setPropertyChangeObserver([&](const PropertyChangeRecord& record) {
        // Another thread reads a value the driver guards with its state lock.
        readers.push_back(std::async(std::launch::async, [this] {
            return get<UInt32>(kBox, kAudioBoxPropertyAcquired).value;
        }));
        // The driver's setter cannot go on until the observer returns. If it held the state lock
        // here, the reader could not finish within the two seconds, and the object is noted as
        // blocked.
        if (readers.back().wait_for(std::chrono::seconds(2)) != std::future_status::ready)
            blocked.push_back(record.object);
    });
    ASSERT_EQ(set(kInputVolume, kAudioLevelControlPropertyScalarValue, 0.25f), noErr);
    ASSERT_EQ(set(kOutputMute, kAudioBooleanControlPropertyValue, UInt32(1)), noErr);
    ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, 0.75f), noErr);
    ASSERT_EQ(set(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32(1)), noErr);
    ASSERT_EQ(set(kInputStream, kAudioStreamPropertyIsActive, UInt32(0)), noErr);
    ASSERT_EQ(set(kBox, kAudioObjectPropertyName, CFSTR("Desk")), noErr);
    ASSERT_EQ(set(kBox, kAudioBoxPropertyAcquired, UInt32(0)), noErr);
    ASSERT_EQ(set(kBox, kAudioObjectPropertyIdentify, UInt32(1)), noErr);
    // The identify notification is due two seconds after its set, 48,000,000 ticks at 24 MHz, and
    // the queue run that follows delivers it along with the plug-in's device list.
    PlugInSystemControl::advanceClock(48'000'000);
    PlugInSystemControl::runGlobalQueue();
    for (auto& reader : readers)
        reader.wait();
    // The observer holds references to local variables, so it is removed before they go out of
    // scope. The name set at the end would otherwise start another reader.
    host->setPropertyChangeObserver(nullptr);
    EXPECT_EQ(readers.size(), 9u); // seven setters, the plug-in's device list, identify
    // GoogleTest evaluates the streamed message only when the check fails, so front() is called
    // only on a list that has an entry.
    EXPECT_TRUE(blocked.empty()) << "notified under the lock: object " << blocked.front();
    ASSERT_EQ(set(kBox, kAudioObjectPropertyName, CFSTR("AudioCore Box")), noErr);
}

// ---- The box ------------------------------------------------------------------------

TEST_F(ControlsTest, BoxReportsItsIdentity)
{
    EXPECT_EQ(text(kBox, kAudioObjectPropertyName), "AudioCore Box");
    EXPECT_EQ(text(kBox, kAudioObjectPropertyModelName), "AudioCore");
    EXPECT_EQ(text(kBox, kAudioObjectPropertyManufacturer), "Hushcaster Audio Core.");
    EXPECT_EQ(text(kBox, kAudioObjectPropertySerialNumber), "dd658747-4b9a-4de8-a001-c6a2ef1bb235");
    EXPECT_EQ(text(kBox, kAudioObjectPropertyFirmwareVersion), "0.5.1");
    EXPECT_EQ(text(kBox, kAudioBoxPropertyBoxUID), "Hushcaster_UID");
    EXPECT_EQ(get<AudioClassID>(kBox, kAudioObjectPropertyClass).value, kAudioBoxClassID);
    EXPECT_EQ(get<AudioObjectID>(kBox, kAudioObjectPropertyOwner).value, kPlugIn);
    EXPECT_EQ(get<UInt32>(kBox, kAudioBoxPropertyTransportType).value, kAudioDeviceTransportTypeVirtual);
    EXPECT_EQ(get<UInt32>(kBox, kAudioBoxPropertyHasAudio).value, 1u);
    // The buffer starts out as 9, so a 0 read back was written by the driver and is not just a
    // buffer it left alone.
    for (auto selector : {kAudioBoxPropertyHasVideo, kAudioBoxPropertyHasMIDI, kAudioBoxPropertyIsProtected,
             kAudioBoxPropertyAcquisitionFailed, kAudioObjectPropertyIdentify})
        EXPECT_EQ(get<UInt32>(kBox, selector, kGlobal, 0, nullptr, 4, 9u).value, 0u) << fourccText(selector);
    EXPECT_EQ(get<UInt32>(kBox, kAudioBoxPropertyAcquired).value, 1u);
}

// The box's own notification and the storage write happen during the set, while the plug-in's
// device list is announced from the global queue. Releasing empties the device lists but not the
// plug-in's owned objects, where the box stays so that it can be acquired again.
TEST_F(ControlsTest, ReleasingTheBoxIsStoredEmptiesTheDeviceListsAndNotifies)
{
    ASSERT_EQ(set(kBox, kAudioBoxPropertyAcquired, UInt32(0)), noErr);
    EXPECT_EQ(host->storageWrites(), std::vector<std::string>{"box acquired"});
    // The copy belongs to the test and is released after its type and value have been checked.
    CFPropertyListRef stored = storage.copy("box acquired");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(CFGetTypeID(stored), CFBooleanGetTypeID());
    EXPECT_FALSE(CFBooleanGetValue(static_cast<CFBooleanRef>(stored)));
    CFRelease(stored);

    EXPECT_EQ(ids(kPlugIn, kAudioPlugInPropertyDeviceList), std::vector<AudioObjectID>{});
    EXPECT_EQ(ids(kBox, kAudioBoxPropertyDeviceList, kGlobal, 2), std::vector<AudioObjectID>{});
    EXPECT_EQ(ids(kPlugIn, kAudioObjectPropertyOwnedObjects), std::vector<AudioObjectID>{2});
    EXPECT_EQ(get<UInt32>(kBox, kAudioBoxPropertyAcquired).value, 0u);

    EXPECT_EQ(changes(), (Changes{{kBox, {kAudioBoxPropertyAcquired, kAudioBoxPropertyDeviceList}}}));
    PlugInSystemControl::runGlobalQueue();
    EXPECT_EQ(changes(), (Changes{{kPlugIn, {kAudioPlugInPropertyDeviceList}}}));

    // Setting the state that already holds is a quiet no-op: nothing is announced now or from the
    // queue, and storage is not written again.
    ASSERT_EQ(set(kBox, kAudioBoxPropertyAcquired, UInt32(0)), noErr);
    PlugInSystemControl::runGlobalQueue();
    EXPECT_TRUE(changes().empty());
    EXPECT_EQ(host->storageWrites().size(), 1u);

    // Any number other than 0 acquires the box. This is a real change, hence the second storage
    // write and the return of devices 3 and 12.
    ASSERT_EQ(set(kBox, kAudioBoxPropertyAcquired, UInt32(3)), noErr);
    EXPECT_EQ(ids(kPlugIn, kAudioPlugInPropertyDeviceList), (std::vector<AudioObjectID>{3, 12}));
    EXPECT_EQ(host->storageWrites().size(), 2u);
}

// Every value set before the restart differs from its default, so a value that survived would
// show. Only the acquired state may come back from storage; volume, mute, pitch, clock source and
// box name return to what a new driver starts with.
TEST_F(ControlsTest, HostStorageKeepsTheBoxStateAcrossAudioServerRestartsAndNothingElse)
{
    ASSERT_EQ(set(kBox, kAudioBoxPropertyAcquired, UInt32(0)), noErr);
    ASSERT_EQ(set(kInputVolume, kAudioLevelControlPropertyScalarValue, 0.5f), noErr);
    ASSERT_EQ(set(kInputMute, kAudioBooleanControlPropertyValue, UInt32(1)), noErr);
    ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, 0.0f), noErr);
    ASSERT_EQ(set(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32(1)), noErr);
    ASSERT_EQ(set(kBox, kAudioObjectPropertyName, CFSTR("Studio")), noErr);

    restartAudioServer();

    EXPECT_EQ(get<UInt32>(kBox, kAudioBoxPropertyAcquired).value, 0u);
    EXPECT_EQ(ids(kPlugIn, kAudioPlugInPropertyDeviceList), std::vector<AudioObjectID>{});
    EXPECT_EQ(text(kBox, kAudioObjectPropertyName), "AudioCore Box");
    // Volume and mute were set through the input controls and are read through the output ones,
    // which share the same state.
    EXPECT_FLOAT_EQ(get<Float32>(kOutputVolume, kAudioLevelControlPropertyScalarValue).value, 1.0f);
    EXPECT_EQ(get<UInt32>(kOutputMute, kAudioBooleanControlPropertyValue).value, 0u);
    EXPECT_EQ(get<Float32>(kPitch, kAudioStereoPanControlPropertyValue).value, 0.5f);
    EXPECT_EQ(get<UInt32>(kClockSource, kAudioSelectorControlPropertyCurrentItem).value, 0u);
    EXPECT_EQ(ids(kDevice, kAudioObjectPropertyControlList), (std::vector<AudioObjectID>{5, 6, 8, 9, 11}));

    ASSERT_EQ(set(kBox, kAudioBoxPropertyAcquired, UInt32(1)), noErr);
    restartAudioServer();
    EXPECT_EQ(ids(kPlugIn, kAudioPlugInPropertyDeviceList), (std::vector<AudioObjectID>{3, 12}));
}

TEST_F(ControlsTest, StoredBoxStateIsReadAsABooleanOrASigned32BitNumber)
{
    struct Case {
        const char* what;
        CFPropertyListRef stored; // owned by the case
        UInt32 acquired;
    };
    const SInt32 zero = 0, five = 5;
    const SInt64 wraps = SInt64(1) << 32; // reads as 0 in 32 bits
    const Float64 half = 0.5, huge = 1e300, notANumber = std::numeric_limits<Float64>::quiet_NaN();
    const std::vector<Case> cases = {
        {"Boolean false", kCFBooleanFalse, 0},
        {"Boolean true", kCFBooleanTrue, 1},
        {"number 0", CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero), 0},
        {"number 5", CFNumberCreate(nullptr, kCFNumberSInt32Type, &five), 1},
        {"number 2^32", CFNumberCreate(nullptr, kCFNumberSInt64Type, &wraps), 0},
        {"number 0.5", CFNumberCreate(nullptr, kCFNumberFloat64Type, &half), 0},
        {"number 1e300", CFNumberCreate(nullptr, kCFNumberFloat64Type, &huge), 1},
        {"number NaN", CFNumberCreate(nullptr, kCFNumberFloat64Type, &notANumber), 0},
        {"a string", CFStringCreateWithCString(nullptr, "false", kCFStringEncodingUTF8), 1},
        {"nothing", nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The value has to be in storage before the restart, because the driver takes the box
        // state from there when it starts.
        storage.write("box acquired", c.stored);
        restartAudioServer();
        EXPECT_EQ(get<UInt32>(kBox, kAudioBoxPropertyAcquired).value, c.acquired);
        CFRelease(c.stored);
    }
}

// A name must be a CFString passed in a buffer of pointer size. The wrong size, a number object
// and a null reference are each refused, and the name set before them stays.
TEST_F(ControlsTest, BoxNameIsSetFromAStringAndNotifiedButNotStored)
{
    CFStringRef name = CFStringCreateWithCString(nullptr, "Desk", kCFStringEncodingUTF8);
    ASSERT_EQ(set(kBox, kAudioObjectPropertyName, name), noErr);
    CFRelease(name);
    EXPECT_EQ(text(kBox, kAudioObjectPropertyName), "Desk") << "the driver kept its own reference";
    EXPECT_EQ(changes(), (Changes{{kBox, {kAudioObjectPropertyName}}}));
    EXPECT_TRUE(host->storageWrites().empty());

    AudioObjectPropertyAddress address{kAudioObjectPropertyName, kGlobal, 0};
    const UInt32 small = 0;
    // Calls the entry point directly in order to announce four bytes for a property whose value is
    // an eight-byte reference.
    EXPECT_EQ(entry().SetPropertyData(driver(), kBox, 0, &address, 0, nullptr, 4, &small),
        kAudioHardwareBadPropertySizeError);
    const SInt32 value = 1;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    EXPECT_EQ(set(kBox, kAudioObjectPropertyName, number), kAudioHardwareIllegalOperationError);
    CFRelease(number);
    EXPECT_EQ(set(kBox, kAudioObjectPropertyName, CFStringRef(nullptr)), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(text(kBox, kAudioObjectPropertyName), "Desk");

    // The driver lets go of the name it held when given a new one.
    ASSERT_EQ(set(kBox, kAudioObjectPropertyName, CFSTR("AudioCore Box")), noErr);
}

// The set logs at once, while its notification is delayed work that runs on the global queue only
// when the host clock has reached the due tick.
TEST_F(ControlsTest, IdentifyIsLoggedAndNotifiedTwoSecondsLater)
{
    ASSERT_EQ(set(kBox, kAudioObjectPropertyIdentify, UInt16(1)), kAudioHardwareBadPropertySizeError);
    ASSERT_EQ(set(kBox, kAudioObjectPropertyIdentify, UInt32(1)), noErr);
    // Two equal lines are expected from the calls so far, no more and no fewer.
    EXPECT_EQ(PlugInSystemControl::takeLogLines(),
        std::vector<std::string>(2, "The identify property has been set on the Box implemented by the AudioCore driver."));
    const UInt64 twoSeconds = 48'000'000; // 24 MHz ticks
    // Stops one tick before the two seconds are up. Running the queue here must deliver nothing,
    // and the single tick added next makes the notification due, so the delay is checked to the
    // tick.
    PlugInSystemControl::advanceClock(twoSeconds - 1);
    PlugInSystemControl::runGlobalQueue();
    EXPECT_TRUE(changes().empty());
    PlugInSystemControl::advanceClock(1);
    PlugInSystemControl::runGlobalQueue();
    EXPECT_EQ(changes(), (Changes{{kBox, {kAudioObjectPropertyIdentify}}}));
    // Identify does not keep the 1 it was given. The buffer starts as 9, so the 0 comes from the
    // driver.
    EXPECT_EQ(get<UInt32>(kBox, kAudioObjectPropertyIdentify, kGlobal, 0, nullptr, 4, 9u).value, 0u);
}

} // namespace
} // namespace hushcaster::driver::test
