/*
 * Checks device discovery against a simulated audio world, and the choice of input channels as
 * plain values. The fixture makes its world current, so the static AudioDevices calls read the
 * devices a test has just added, and injected faults then make chosen property reads fail or
 * return empty values. The selection tests need no world: they turn a selection and a channel
 * count into a channel map, and a selection into JSON and back.
 */
#include "hushcaster/engine/AudioDevices.h"
#include "hushcaster/engine/InputChannelSelection.h"

#include "platform/audio/AudioWorld.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using namespace platform;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class DevicesTest : public ::testing::Test {
protected:
    AudioWorld world{AudioWorldMode::Stepped};
    // Declared after world because it refers to it: it is built second and destroyed first.
    ScopedCurrentAudioWorld current{world};
};

TEST_F(DevicesTest, DefaultDeviceOfIdZeroOrAFailedReadIsAbsent)
{
    const AudioObjectID mic = world.addDevice({.uid = "m", .name = "M", .inputBuffers = {1}});
    world.setDefaultInputDevice(mic);
    EXPECT_EQ(AudioDevices::defaultInputDeviceID(), mic);
    // The microphone is still the default, yet an id of 0 counts as no device. With times = 1 the
    // fault covers a single read.
    world.injectHalFault({.selector = kAudioHardwarePropertyDefaultInputDevice, .effect = HalFaultEffect::ZeroValue, .times = 1});
    EXPECT_EQ(AudioDevices::defaultInputDeviceID(), std::nullopt);
    world.injectHalFault({.selector = kAudioHardwarePropertyDefaultOutputDevice, .times = 1});
    EXPECT_EQ(AudioDevices::defaultOutputDeviceID(), std::nullopt);
}

TEST_F(DevicesTest, DevicesPerDirectionSkipHiddenNamelessAndVoiceProcessingAggregates)
{
    // Channels are summed over the buffers: {0, 2} gives 2, so an empty first buffer doesn't hide
    // the input, while {0, 0} below gives 0 and drops the device.
    const AudioObjectID builtIn = world.addDevice({.uid = "b", .name = "Built-in", .inputBuffers = {0, 2}, .outputBuffers = {2}});
    world.addDevice({.uid = "z", .name = "Zero channels", .inputBuffers = {0, 0}});
    world.addDevice({.uid = "h", .name = "Hidden", .inputBuffers = {1}, .hidden = true});
    // A device that lacks the hidden property counts as visible.
    const AudioObjectID noHiddenProperty
        = world.addDevice({.uid = "p", .name = "No hidden property", .inputBuffers = {1}, .hasHiddenProperty = false});
    world.addDevice({.uid = "v", .name = "VPAUAggregateAudioDevice-0x1", .inputBuffers = {1}});
    // The aggregate's text excludes a device only at the start of its name; later in the name it
    // does no harm.
    const AudioObjectID laterText = world.addDevice({.uid = "w", .name = "My VPAUAggregateAudioDevice", .inputBuffers = {1}});
    const AudioObjectID nameless = world.addDevice({.uid = "n", .name = "Nameless", .inputBuffers = {1}});
    const AudioObjectID noUID = world.addDevice({.uid = "u", .name = "No UID", .inputBuffers = {1}});
    // A null name drops the device, but a failed UID read keeps it with an empty UID.
    world.injectHalFault({.object = nameless, .selector = kAudioObjectPropertyName, .effect = HalFaultEffect::NullString});
    world.injectHalFault({.object = noUID, .selector = kAudioDevicePropertyDeviceUID});

    // ElementsAre also checks the order, which is the order the devices were added in.
    EXPECT_THAT(AudioDevices::devices(false),
        ElementsAre(AudioDevices::Device{builtIn, "Built-in", "b"},
            AudioDevices::Device{noHiddenProperty, "No hidden property", "p"},
            AudioDevices::Device{laterText, "My VPAUAggregateAudioDevice", "w"}, AudioDevices::Device{noUID, "No UID", ""}));
    EXPECT_THAT(AudioDevices::devices(true), ElementsAre(AudioDevices::Device{builtIn, "Built-in", "b"}));
}

TEST_F(DevicesTest, LookupsByUIDAndChannelCounts)
{
    const AudioObjectID a = world.addDevice({.uid = "Mic_UID", .name = "A", .inputBuffers = {2, 1}});
    const AudioObjectID speaker = world.addDevice({.uid = "Out_UID", .name = "S", .outputBuffers = {2}});
    EXPECT_EQ(AudioDevices::deviceID("Mic_UID"), a);
    EXPECT_EQ(AudioDevices::deviceID("mic_uid"), std::nullopt);
    // The count is the sum over both buffers, 2 + 1.
    EXPECT_EQ(AudioDevices::inputChannelCount(a), 3);
    // A device without input gives an absent count, not 0.
    EXPECT_EQ(AudioDevices::inputChannelCount(speaker), std::nullopt);
    EXPECT_EQ(AudioDevices::stringProperty(a, kAudioObjectPropertyName), "A");
    // Injected last because it affects the lookups after it: once the size of the device list
    // can't be read, even the UID found above is absent.
    world.injectHalFault({.selector = kAudioHardwarePropertyDevices, .call = HalCall::GetPropertyDataSize});
    EXPECT_THAT(AudioDevices::allDeviceIDs(), IsEmpty());
    EXPECT_EQ(AudioDevices::deviceID("Mic_UID"), std::nullopt);
}

TEST(InputChannelSelection, ChannelMaps)
{
    using S = InputChannelSelection;
    struct Case {
        S selection;
        int channels;
        std::vector<int> map;
    };
    // An index is clamped to the device's channels: mono(7) on 4 gives 3, and a pair stays whole,
    // so stereoPair(3) on 4 starts at 2. Automatic takes both channels of a two-channel device and
    // only the first of one with 1 or 8. A pair on one channel shrinks to {0}, and a count of 0 or
    // -1 gives an empty map.
    const Case cases[] = {
        {S::mono(7), 4, {3}}, {S::stereoPair(3), 4, {2, 3}}, {S::stereoPair(5), 2, {0, 1}}, {S::mono(-1), 4, {0}},
        {S::automatic(), 8, {0}}, {S::automatic(), 2, {0, 1}}, {S::automatic(), 1, {0}}, {S::mono(1), 2, {1}},
        {S::mono(5), 2, {1}}, {S::stereoPair(-4), 6, {0, 1}}, {S::stereoPair(2), 1, {0}}, {S::mono(0), 0, {}},
        {S::automatic(), -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.selection.toJSON() << " on " << c.channels);
        EXPECT_THAT(c.selection.channelMap(c.channels), ElementsAreArray(c.map));
    }
}

TEST(InputChannelSelection, JSONRoundTripAndRejections)
{
    using S = InputChannelSelection;
    EXPECT_EQ(S::automatic().toJSON(), R"({"automatic":{}})");
    EXPECT_EQ(S::mono(2).toJSON(), R"({"mono":{"_0":2}})");
    EXPECT_EQ(S::stereoPair(0).toJSON(), R"({"stereoPair":{"_0":0}})");
    for (const S s : {S::stereoPair(2), S::mono(0), S::automatic()})
        EXPECT_EQ(S::fromJSON(s.toJSON()), s);
    // The outer object must hold exactly one key, so two well-formed selections together are
    // rejected just as none is.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"mono":{"_0":1},"automatic":{}})", "Invalid number of keys found, expected one."},
        {R"({})", "Invalid number of keys found, expected one."},
        {R"({"mono":{}})", "No value associated with key \"_0\"."},
        {R"({"mono":{"_0":"1"}})", "Expected to decode Int for key \"_0\"."},
        {R"({"stereoPair":{"_0":1.5}})", "Expected to decode Int for key \"_0\"."},
        {R"(not json)", "The given data was not a valid JSON object."},
    };
    for (const auto& [json, message] : bad) {
        SCOPED_TRACE(json);
        try {
            S::fromJSON(json);
            // Reached only when fromJSON returns. The macro records a failure without throwing, so
            // the handler below doesn't see it.
            ADD_FAILURE() << "decoded";
        } catch (const S::DecodingError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

} // namespace
} // namespace hushcaster
