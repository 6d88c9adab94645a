/*
 * Checks the driver's entry table and the objects behind it: which properties each object has, how
 * large they are, what they hold after loading and which calls are refused. A table of expected
 * rows drives a sweep over the product of objects, selectors and scopes, and the tests after it
 * cover what the table cannot express, such as short buffers, qualifiers, reference counts and
 * setters. Each test gets its own driver from the fixture, so state changed by a setter does not
 * carry over. References read from a property belong to the test and must be released, or the
 * fixture's count at the end fails.
 */
#include "DriverFixture.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <variant>

#include <map>
#include <set>

namespace hushcaster::driver::test {
namespace {

// ---- The property sweep ---------------------------------------------------------

// Sizes by scope: global, input, output, any other scope.
struct Sizes {
    // The sweep picks a field by the position of the scope in its own array, so the order here and
    // there must agree. Sizes{32, 12, 16, 0} for a list of 4-byte ids means eight ids in the
    // global scope, three for input, four for output and none elsewhere.
    UInt32 global, input, output, other;
};
// For properties whose size does not depend on the scope they are asked in.
constexpr Sizes all(UInt32 size) { return {size, size, size, size}; }

// The bytes a value has in memory.
using Bytes = std::vector<unsigned char>;
// Joins the values in argument order with nothing between them, each as wide as its type. The
// literal matters: 1.0f gives 4 bytes and 48000.0 gives 8. A format followed by a range gives 40 +
// 16 = 56 bytes, the size of one ranged stream description.
template <class... T>
Bytes bytes(const T&... values)
{
    Bytes b;
    (b.insert(b.end(), reinterpret_cast<const unsigned char*>(&values),
         reinterpret_cast<const unsigned char*>(&values) + sizeof values),
        ...);
    return b;
}
// Each word becomes 4 bytes in the machine's own byte order, so u32({3, 12}) is the 8-byte list of
// both devices. Unlike bytes(), it turns plain integer constants and enumerators into UInt32
// first.
Bytes u32(std::initializer_list<UInt32> words)
{
    Bytes b;
    for (UInt32 w : words)
        b.insert(b.end(), reinterpret_cast<const unsigned char*>(&w), reinterpret_cast<const unsigned char*>(&w) + 4);
    return b;
}

// What a property reads right after loading (in every scope where it
// exists): its bytes, the text of the string or URL it returns (a reference
// the caller releases), or nothing to compare here (lists that follow the
// scope, checked by their own test).
using Value = std::variant<std::monostate, Bytes, std::string>;

// One property of one object. An empty Bytes in value demands that nothing is returned, while a
// value left unset skips the comparison and leaves the size and status checks in force.
struct Row {
    AudioObjectPropertySelector selector;
    Sizes size;
    Value value;
    // False also means that the sweep tries a write and expects it to be refused.
    bool settable = false;
    // True for properties that exist for input and output but are unknown in the global and
    // play-through scopes.
    bool ioScopeOnly = false;
};

// One channel of 32 bits makes 4 bytes per frame, and one frame per packet makes 4 bytes per
// packet as well. These numbers have to stay consistent with each other if the format ever
// changes.
const AudioStreamBasicDescription kFormat{48000.0, kAudioFormatLinearPCM, 9, 4, 1, 4, 1, 32, 0};
// Minimum and maximum are equal, so the range holds a single rate.
const AudioValueRange k48k{48000.0, 48000.0};

// Builds the expected rows for the twelve objects, keyed by object id. Objects of one kind share a
// lambda that takes what differs between them. Every id from kPlugIn to kMirror needs an entry,
// because the sweep looks each one up with at(), which throws for a missing key. In the plug-in's
// rows the device list is 3 and 12 but the owned objects are 2 and 3, so the mirror appears in the
// first list and not in the second.
std::map<AudioObjectID, std::vector<Row>> expectedProperties()
{
    // The translations are asked with the qualifier "Hushcaster_UID".
    const std::vector<Row> plugIn = {
        {kAudioObjectPropertyBaseClass, all(4), u32({kAudioObjectClassID})},
        {kAudioObjectPropertyClass, all(4), u32({kAudioPlugInClassID})},
        {kAudioObjectPropertyOwner, all(4), u32({0})},
        {kAudioObjectPropertyManufacturer, all(8), "Apple Inc."},
        {kAudioPlugInPropertyResourceBundle, all(8), ""},
        {kAudioPlugInPropertyBoxList, all(4), u32({2})},
        {kAudioPlugInPropertyDeviceList, all(8), u32({3, 12})},
        {kAudioObjectPropertyOwnedObjects, all(8), u32({2, 3})},
        {kAudioPlugInPropertyTranslateUIDToBox, all(4), u32({2})},
        {kAudioPlugInPropertyTranslateUIDToDevice, all(4), u32({3})},
    };
    // Three rows can be written: the name, the identify flag and the acquired flag. The device
    // list has the same two ids as the plug-in's. An empty Bytes for the owned objects says that
    // the box owns nothing.
    const std::vector<Row> box = {
        {kAudioObjectPropertyBaseClass, all(4), u32({kAudioObjectClassID})},
        {kAudioObjectPropertyClass, all(4), u32({kAudioBoxClassID})},
        {kAudioObjectPropertyOwner, all(4), u32({1})},
        {kAudioObjectPropertyName, all(8), "AudioCore Box", true},
        {kAudioObjectPropertyModelName, all(8), "AudioCore"},
        {kAudioObjectPropertyManufacturer, all(8), "Hushcaster Audio Core."},
        {kAudioObjectPropertyOwnedObjects, all(0), Bytes{}},
        {kAudioObjectPropertyIdentify, all(4), u32({0}), true},
        {kAudioObjectPropertySerialNumber, all(8), "dd658747-4b9a-4de8-a001-c6a2ef1bb235"},
        {kAudioObjectPropertyFirmwareVersion, all(8), "0.5.1"},
        {kAudioBoxPropertyBoxUID, all(8), "Hushcaster_UID"},
        {kAudioBoxPropertyTransportType, all(4), u32({kAudioDeviceTransportTypeVirtual})},
        {kAudioBoxPropertyHasAudio, all(4), u32({1})},
        {kAudioBoxPropertyHasVideo, all(4), u32({0})},
        {kAudioBoxPropertyHasMIDI, all(4), u32({0})},
        {kAudioBoxPropertyIsProtected, all(4), u32({0})},
        {kAudioBoxPropertyAcquired, all(4), u32({1}), true},
        {kAudioBoxPropertyAcquisitionFailed, all(4), u32({0})},
        {kAudioBoxPropertyDeviceList, all(8), u32({3, 12})},
    };
    // Both devices have the same set of properties. The mirror differs in name, UID, hidden flag
    // and related device, and its lists of objects, streams and controls are empty.
    auto device = [](bool mirror) {
        // The main device's lists change with the scope, which a single value cannot describe, so
        // it gets no value and just the sizes are compared. The mirror's lists are empty in each
        // scope and can be compared directly.
        const Value byScope = mirror ? Value(Bytes{}) : Value();
        // One channel description of 20 bytes follows a 12-byte head, which gives the 32 bytes
        // announced for the layout.
        AudioChannelLayout layout{kAudioChannelLayoutTag_UseChannelDescriptions, 0, 1, {{kAudioChannelLabel_Left, 0, {0, 0, 0}}}};
        // The sizes by scope count ids of 4 bytes. Streams are 8, 4 and 4 bytes: both streams
        // globally and one in each direction. Controls are 20, 8 and 8 bytes: five globally and
        // two in each direction. The pitch control is among the owned objects but not in the
        // control list.
        return std::vector<Row>{
            {kAudioObjectPropertyBaseClass, all(4), u32({kAudioObjectClassID})},
            {kAudioObjectPropertyClass, all(4), u32({kAudioDeviceClassID})},
            {kAudioObjectPropertyOwner, all(4), u32({1})},
            {kAudioObjectPropertyName, all(8), mirror ? "Hushcaster Mirror" : "Hushcaster"},
            {kAudioObjectPropertyManufacturer, all(8), "Hushcaster Audio Core."},
            {kAudioObjectPropertyOwnedObjects, mirror ? all(0) : Sizes{32, 12, 16, 0}, byScope},
            {kAudioDevicePropertyDeviceUID, all(8), mirror ? "Hushcaster_2_UID" : "Hushcaster_UID"},
            {kAudioDevicePropertyModelUID, all(8), "Hushcaster_ModelUID"},
            {kAudioDevicePropertyTransportType, all(4), u32({kAudioDeviceTransportTypeVirtual})},
            {kAudioDevicePropertyRelatedDevices, all(4), u32({mirror ? 12u : 3u})},
            {kAudioDevicePropertyClockDomain, all(4), u32({0})},
            {kAudioDevicePropertyDeviceIsAlive, all(4), u32({1})},
            {kAudioDevicePropertyDeviceIsRunning, all(4), u32({0})},
            {kAudioDevicePropertyDeviceCanBeDefaultDevice, all(4), u32({1}), false, true},
            {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, all(4), u32({1}), false, true},
            {kAudioDevicePropertyLatency, all(4), u32({0}), false, true},
            {kAudioDevicePropertySafetyOffset, all(4), u32({0}), false, true},
            {kAudioDevicePropertyStreams, mirror ? all(0) : Sizes{8, 4, 4, 0}, byScope},
            {kAudioObjectPropertyControlList, mirror ? all(0) : Sizes{20, 8, 8, 0}, byScope},
            {kAudioDevicePropertyNominalSampleRate, all(8), bytes(48000.0), true},
            {kAudioDevicePropertyAvailableNominalSampleRates, all(16), bytes(k48k)},
            {kAudioDevicePropertyIcon, all(8), std::string(HUSHCASTER_DRIVER_BUNDLE) + "/Contents/Resources/AudioCore.icns"},
            {kAudioDevicePropertyIsHidden, all(4), u32({mirror ? 1u : 0u})},
            {kAudioDevicePropertyPreferredChannelsForStereo, all(8), u32({1, 2}), false, true},
            {kAudioDevicePropertyPreferredChannelLayout, all(32), bytes(layout), false, true},
            {kAudioDevicePropertyZeroTimeStampPeriod, all(4), u32({16384})},
        };
    };
    // The two streams differ in direction, where 1 stands for input, and in terminal type. The
    // format lists take 56 bytes, a 40-byte format and the 16-byte range of its rate. Both formats
    // and the active flag can be written.
    auto stream = [](bool input) {
        return std::vector<Row>{
            {kAudioObjectPropertyBaseClass, all(4), u32({kAudioObjectClassID})},
            {kAudioObjectPropertyClass, all(4), u32({kAudioStreamClassID})},
            {kAudioObjectPropertyOwner, all(4), u32({3})},
            {kAudioObjectPropertyOwnedObjects, all(0), Bytes{}},
            {kAudioStreamPropertyLatency, all(4), u32({0})},
            {kAudioStreamPropertyIsActive, all(4), u32({1}), true},
            {kAudioStreamPropertyDirection, all(4), u32({input ? 1u : 0u})},
            {kAudioStreamPropertyTerminalType, all(4),
                u32({input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker})},
            {kAudioStreamPropertyStartingChannel, all(4), u32({1})},
            {kAudioStreamPropertyVirtualFormat, all(40), bytes(kFormat), true},
            {kAudioStreamPropertyPhysicalFormat, all(40), bytes(kFormat), true},
            {kAudioStreamPropertyAvailableVirtualFormats, all(56), bytes(kFormat, k48k)},
            {kAudioStreamPropertyAvailablePhysicalFormats, all(56), bytes(kFormat, k48k)},
        };
    };
    // Rows common to all controls, followed by the ones passed in. The scope given here is the
    // value the control reports about itself; it does not limit the scopes in which its properties
    // can be read.
    auto control = [](AudioClassID base, AudioClassID kind, AudioObjectPropertyScope scope, std::vector<Row> own) {
        std::vector<Row> rows = {
            {kAudioObjectPropertyBaseClass, all(4), u32({base})},
            {kAudioObjectPropertyClass, all(4), u32({kind})},
            {kAudioObjectPropertyOwner, all(4), u32({3})},
            {kAudioObjectPropertyOwnedObjects, all(0), Bytes{}},
            {kAudioControlPropertyScope, all(4), u32({scope})},
            {kAudioControlPropertyElement, all(4), u32({0})},
        };
        // The order of rows has no effect on the sweep, but a selector should occur once per
        // object, since a later row would hide an earlier one.
        rows.insert(rows.end(), own.begin(), own.end());
        return rows;
    };
    // The conversions are asked with 0 in the buffer: 0 as a scalar is
    // −64 dB, 0 dB is the scalar 1.
    auto volume = [&](AudioObjectPropertyScope scope) {
        // The values are Float32 and take 4 bytes, while the two ends of the decibel range are
        // Float64 and take 16 together. The suffix on the literals decides this.
        return control(kAudioLevelControlClassID, kAudioVolumeControlClassID, scope,
            {
                {kAudioLevelControlPropertyScalarValue, all(4), bytes(1.0f), true},
                {kAudioLevelControlPropertyDecibelValue, all(4), bytes(0.0f), true},
                {kAudioLevelControlPropertyDecibelRange, all(16), bytes(-64.0, 0.0)},
                {kAudioLevelControlPropertyConvertScalarToDecibels, all(4), bytes(-64.0f)},
                {kAudioLevelControlPropertyConvertDecibelsToScalar, all(4), bytes(1.0f)},
            });
    };
    // The mute value is a 4-byte integer that starts at 0, and it can be written.
    auto mute = [&](AudioObjectPropertyScope scope) {
        return control(kAudioBooleanControlClassID, kAudioMuteControlClassID, scope,
            {{kAudioBooleanControlPropertyValue, all(4), u32({0}), true}});
    };
    // The keys must match the ids the driver publishes. The pitch control names the same class as
    // its base and as its own class, and the clock source is the one control here that reports the
    // global scope. Its current item 0 is the first of the two available ones.
    return {
        {kPlugIn, plugIn},
        {kBox, box},
        {kDevice, device(false)},
        {kInputStream, stream(true)},
        {kInputVolume, volume(kInput)},
        {kInputMute, mute(kInput)},
        {kOutputStream, stream(false)},
        {kOutputVolume, volume(kOutput)},
        {kOutputMute, mute(kOutput)},
        {kPitch,
            control(kAudioStereoPanControlClassID, kAudioStereoPanControlClassID, kOutput,
                {{kAudioStereoPanControlPropertyValue, all(4), bytes(0.5f), true}})},
        {kClockSource,
            control(kAudioSelectorControlClassID, kAudioClockSourceControlClassID, kGlobal,
                {
                    {kAudioSelectorControlPropertyCurrentItem, all(4), u32({0}), true},
                    {kAudioSelectorControlPropertyAvailableItems, all(8), u32({0, 1})},
                    {kAudioSelectorControlPropertyItemName, all(8), "Internal Fixed"}, // item 0
                })},
        {kMirror, device(true)},
    };
}

// Asks every object for every selector of the table in four scopes and compares the answers of all
// five property calls with the row found. Selectors are pooled over all objects, so each object is
// also asked for properties that belong to others, and must call them unknown.
TEST_F(DriverTest, EveryObjectAnswersEveryPropertyWithTheSizeScopeAndStatusOfItsTable)
{
    const auto table = expectedProperties();
    // The first selector is in no row, so each object has at least one property to refuse whatever
    // the table contains.
    std::set<AudioObjectPropertySelector> selectors = {fourcc("zzzz")};
    for (const auto& [object, rows] : table)
        for (const Row& row : rows)
            selectors.insert(row.selector);
    // The order follows the fields of Sizes. Play-through stands for any scope other than the
    // first three.
    const AudioObjectPropertyScope scopes[] = {kGlobal, kInput, kOutput, kAudioObjectPropertyScopePlayThrough};

    CFStringRef uid = CFSTR("Hushcaster_UID");
    // Qualifier for the item name property: the name of item 0 is asked for.
    const UInt32 item = 0;
    // The ids run from 1 to 12 without a gap, so counting visits each object.
    for (AudioObjectID object = kPlugIn; object <= kMirror; ++object) {
        for (AudioObjectPropertySelector selector : selectors) {
            for (int s = 0; s < 4; ++s) {
                const AudioObjectPropertyScope scope = scopes[s];
                SCOPED_TRACE("object " + std::to_string(object) + " " + fourccText(selector) + " scope "
                    + fourccText(scope));
                // Stays null when the object has no such property, which makes every check below
                // expect a refusal.
                const Row* row = nullptr;
                for (const Row& r : table.at(object))
                    if (r.selector == selector)
                        row = &r;
                // A row alone is not enough: the latency of a device, for example, exists for
                // input and output but is unknown in the global scope.
                const bool exists = row && (!row->ioScopeOnly || scope == kInput || scope == kOutput);
                // The position in the scopes array selects the field: s = 1 is input, so a
                // device's owned objects should take 12 bytes there. Without a row the size is 0.
                const UInt32 size = row ? (s == 0   ? row->size.global
                                              : s == 1 ? row->size.input
                                              : s == 2 ? row->size.output
                                                       : row->size.other)
                                        : 0;
                AudioObjectPropertyAddress address{selector, scope, 0};
                // A qualifier goes along with every read, also for properties that need none, so
                // these must not be disturbed by it. For a UID the data is the reference itself
                // and not its characters.
                const void* qualifier = selector == kAudioSelectorControlPropertyItemName
                    ? static_cast<const void*>(&item)
                    : static_cast<const void*>(&uid);
                // The item number takes 4 bytes and a string reference 8. The translations refuse
                // other sizes, so a wrong value here would look like a failure of the driver.
                const UInt32 qualifierSize = selector == kAudioSelectorControlPropertyItemName ? 4 : 8;

                EXPECT_EQ(bool(entry().HasProperty(driver(), object, 0, &address)), exists);

                // Starts as a number that converts to true, so a call that reports success without
                // writing it fails for read-only properties.
                Boolean settable = 7;
                OSStatus status = entry().IsPropertySettable(driver(), object, 0, &address, &settable);
                EXPECT_EQ(status, exists ? noErr : kAudioHardwareUnknownPropertyError);
                if (exists) {
                    EXPECT_EQ(bool(settable), row->settable);
                }

                // No row has this size, so a call that succeeds without writing its result is
                // noticed.
                UInt32 announced = 0xffff;
                status = entry().GetPropertyDataSize(
                    driver(), object, 0, &address, qualifierSize, qualifier, &announced);
                EXPECT_EQ(status, exists ? noErr : kAudioHardwareUnknownPropertyError);
                if (exists) {
                    EXPECT_EQ(announced, size);
                }

                // Room for the largest row, 56 bytes, with space to spare. The alignment suits the
                // Float64 values and references written into it. It has to be cleared for each
                // call, because the conversion properties take their input from this buffer.
                alignas(8) unsigned char data[256] = {};
                UInt32 used = 0xffff;
                status = entry().GetPropertyData(
                    driver(), object, 0, &address, qualifierSize, qualifier, sizeof data, &used, data);
                EXPECT_EQ(status, exists ? noErr : kAudioHardwareUnknownPropertyError);
                // After a refused call the buffer holds no answer, and reading a reference out of
                // it would be wrong.
                if (exists && status == noErr) {
                    EXPECT_EQ(used, size);
                    if (const Bytes* expected = std::get_if<Bytes>(&row->value)) {
                        // The minimum keeps the comparison inside the array even if the driver
                        // claims to have used more than it was offered.
                        EXPECT_EQ(Bytes(data, data + std::min<UInt32>(used, sizeof data)), *expected);
                    } else if (const std::string* expected = std::get_if<std::string>(&row->value)) {
                        CFTypeRef value;
                        // The property delivers a reference as plain bytes, so it is copied out
                        // into a variable of the proper type.
                        std::memcpy(&value, data, sizeof value);
                        // Ends the whole test, since the type lookup below needs a value.
                        ASSERT_NE(value, nullptr);
                        // Either branch leaves string with a reference of its own: the path is a
                        // new string, and a plain string is retained once more. Both releases
                        // below are therefore right in both cases.
                        CFStringRef string = CFGetTypeID(value) == CFURLGetTypeID()
                            ? CFURLCopyFileSystemPath(static_cast<CFURLRef>(value))
                            : static_cast<CFStringRef>(CFRetain(value));
                        // A null pointer here becomes a marker text, so the comparison fails with
                        // a message and does not read through null.
                        const char* chars = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
                        EXPECT_EQ(chars ? std::string(chars) : "<not a string>", *expected);
                        CFRelease(string);
                        CFRelease(value);
                    }
                }

                // Writes are tried just where they must fail. Writing to a settable property would
                // change the state that the remaining scopes and selectors are compared with; the
                // tests of the setters cover those.
                if (!exists || !row->settable) {
                    // 64 bytes of zeros cover the largest size passed, 56 bytes, so the data is as
                    // long as the call says.
                    UInt32 zero[16] = {};
                    EXPECT_EQ(entry().SetPropertyData(driver(), object, 0, &address, 0, nullptr, size, zero),
                        kAudioHardwareUnknownPropertyError);
                }
            }
        }
    }
}

// First asks for objects that do not exist, then leaves out one pointer at a time on an object
// that does. The two groups have different errors: bad object for the first and illegal operation
// for the second.
TEST_F(DriverTest, UnknownObjectsAndMissingPointersAreRefused)
{
    AudioObjectPropertyAddress address{kAudioObjectPropertyClass, kGlobal, 0};
    Boolean flag;
    UInt32 size, used, data;
    // Below the first id, just above the last one, which is 12, and the largest value an id can
    // have.
    for (AudioObjectID object : {AudioObjectID(0), AudioObjectID(13), AudioObjectID(0xffffffff)}) {
        SCOPED_TRACE(object);
        // HasProperty has no status to return, so a refusal is simply false.
        EXPECT_FALSE(entry().HasProperty(driver(), object, 0, &address));
        EXPECT_EQ(entry().IsPropertySettable(driver(), object, 0, &address, &flag), kAudioHardwareBadObjectError);
        EXPECT_EQ(entry().GetPropertyDataSize(driver(), object, 0, &address, 0, nullptr, &size),
            kAudioHardwareBadObjectError);
        EXPECT_EQ(entry().GetPropertyData(driver(), object, 0, &address, 0, nullptr, 4, &used, &data),
            kAudioHardwareBadObjectError);
        EXPECT_EQ(entry().SetPropertyData(driver(), object, 0, &address, 0, nullptr, 4, &data),
            kAudioHardwareBadObjectError);
    }
    // Object and driver are valid from here on, so the missing pointer is what causes the refusal.
    EXPECT_FALSE(entry().HasProperty(driver(), kDevice, 0, nullptr));
    EXPECT_EQ(entry().IsPropertySettable(driver(), kDevice, 0, nullptr, &flag), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(entry().IsPropertySettable(driver(), kDevice, 0, &address, nullptr), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(entry().GetPropertyDataSize(driver(), kDevice, 0, &address, 0, nullptr, nullptr),
        kAudioHardwareIllegalOperationError);
    // The byte count and the data buffer are left out in turn, since either one alone must be
    // enough to refuse the read.
    EXPECT_EQ(entry().GetPropertyData(driver(), kDevice, 0, &address, 0, nullptr, 4, nullptr, &data),
        kAudioHardwareIllegalOperationError);
    EXPECT_EQ(entry().GetPropertyData(driver(), kDevice, 0, &address, 0, nullptr, 4, &used, nullptr),
        kAudioHardwareIllegalOperationError);
    EXPECT_EQ(entry().SetPropertyData(driver(), kDevice, 0, nullptr, 0, nullptr, 4, &data),
        kAudioHardwareIllegalOperationError);
    // The plug-in object has nothing to set, whatever is asked.
    AudioObjectPropertyAddress owner{kAudioObjectPropertyOwner, kGlobal, 0};
    // The plug-in does have an owner property, but it is read-only, and the answer is the same as
    // for a property it lacks.
    EXPECT_EQ(entry().SetPropertyData(driver(), kPlugIn, 0, &owner, 0, nullptr, 4, &data),
        kAudioHardwareUnknownPropertyError);
}

// A reference is valid when it is the very pointer the driver handed out. One that leads to the
// same function table is still foreign, and each entry point has to notice this before it does
// anything else with its arguments.
TEST_F(DriverTest, EveryEntryPointRefusesAForeignDriverReference)
{
    AudioServerPlugInDriverInterface* table = &entry();
    // The address of a local pointer: following it reaches the real table, so a check of the table
    // alone would let it pass.
    AudioServerPlugInDriverRef other = &table; // same table, different reference
    AudioObjectPropertyAddress address{kAudioObjectPropertyClass, kGlobal, 0};
    auto info = cycle(0, 0, 0);
    Float32 sample = 0;
    Boolean flag;
    // Hides the helper function of the same name for the rest of this test. The output variables
    // are shared between the calls, as none of them is read afterwards.
    UInt32 u32;
    UInt64 u64, seed;
    Float64 f64;
    LPVOID out;
    // The calls run while the list is built and their results are checked afterwards, with the
    // name to tell which one failed. Most pointers are null, which is fine because the reference
    // has to be refused with bad object regardless of them.
    const std::vector<std::pair<const char*, OSStatus>> answers = {
        {"QueryInterface", table->QueryInterface(other, CFUUIDGetUUIDBytes(IUnknownUUID), &out)},
        {"Initialize", table->Initialize(other, nullptr)},
        {"CreateDevice", table->CreateDevice(other, nullptr, nullptr, &u32)},
        {"DestroyDevice", table->DestroyDevice(other, kDevice)},
        {"AddDeviceClient", table->AddDeviceClient(other, kDevice, nullptr)},
        {"RemoveDeviceClient", table->RemoveDeviceClient(other, kDevice, nullptr)},
        {"PerformDeviceConfigurationChange", table->PerformDeviceConfigurationChange(other, kDevice, 2, nullptr)},
        {"AbortDeviceConfigurationChange", table->AbortDeviceConfigurationChange(other, kDevice, 2, nullptr)},
        {"IsPropertySettable", table->IsPropertySettable(other, kDevice, 0, &address, &flag)},
        {"GetPropertyDataSize", table->GetPropertyDataSize(other, kDevice, 0, &address, 0, nullptr, &u32)},
        {"GetPropertyData", table->GetPropertyData(other, kDevice, 0, &address, 0, nullptr, 4, &u32, &u32)},
        {"SetPropertyData", table->SetPropertyData(other, kDevice, 0, &address, 0, nullptr, 4, &u32)},
        {"StartIO", table->StartIO(other, kDevice, 1)},
        {"StopIO", table->StopIO(other, kDevice, 1)},
        {"GetZeroTimeStamp", table->GetZeroTimeStamp(other, kDevice, 1, &f64, &u64, &seed)},
        {"WillDoIOOperation", table->WillDoIOOperation(other, kDevice, 1, kAudioServerPlugInIOOperationReadInput, &flag, &flag)},
        {"BeginIOOperation", table->BeginIOOperation(other, kDevice, 1, kAudioServerPlugInIOOperationReadInput, 1, &info)},
        {"DoIOOperation", table->DoIOOperation(other, kDevice, kInputStream, 1, kAudioServerPlugInIOOperationReadInput, 1, &info, &sample, nullptr)},
        {"EndIOOperation", table->EndIOOperation(other, kDevice, 1, kAudioServerPlugInIOOperationReadInput, 1, &info)},
    };
    for (const auto& [name, status] : answers)
        EXPECT_EQ(status, kAudioHardwareBadObjectError) << name;
    // These three return no status. The counting calls answer 0 for a foreign reference, and
    // HasProperty answers false.
    EXPECT_EQ(table->AddRef(other), 0u);
    EXPECT_EQ(table->Release(other), 0u);
    EXPECT_FALSE(table->HasProperty(other, kDevice, 0, &address));
}

// Calls that work on a device must turn away the plug-in, the box, streams and controls, although
// these are valid objects for property calls.
TEST_F(DriverTest, DeviceEntryPointsAcceptOnlyTheTwoDevices)
{
    auto info = cycle(0, 0, 0);
    Boolean flag;
    UInt64 u64, seed;
    Float64 f64;
    Float32 sample = 0;
    // One object of each other kind, and an id that does not exist. The casts give all elements
    // one type, which the braced list needs because 13 is not one of the enumerators.
    for (AudioObjectID object : {AudioObjectID(kPlugIn), AudioObjectID(kBox), AudioObjectID(kInputStream), AudioObjectID(kClockSource), AudioObjectID(13)}) {
        SCOPED_TRACE(object);
        EXPECT_EQ(entry().AddDeviceClient(driver(), object, nullptr), kAudioHardwareBadObjectError);
        EXPECT_EQ(entry().RemoveDeviceClient(driver(), object, nullptr), kAudioHardwareBadObjectError);
        EXPECT_EQ(entry().PerformDeviceConfigurationChange(driver(), object, 2, nullptr), kAudioHardwareBadObjectError);
        EXPECT_EQ(entry().AbortDeviceConfigurationChange(driver(), object, 2, nullptr), kAudioHardwareBadObjectError);
        EXPECT_EQ(entry().StartIO(driver(), object, 1), kAudioHardwareBadObjectError);
        EXPECT_EQ(entry().StopIO(driver(), object, 1), kAudioHardwareBadObjectError);
        EXPECT_EQ(entry().GetZeroTimeStamp(driver(), object, 1, &f64, &u64, &seed), kAudioHardwareBadObjectError);
        EXPECT_EQ(entry().WillDoIOOperation(driver(), object, 1, kAudioServerPlugInIOOperationReadInput, &flag, &flag),
            kAudioHardwareBadObjectError);
        // The stream passed is a real one, so the refusal comes from the device id.
        EXPECT_EQ(entry().DoIOOperation(driver(), object, kInputStream, 1, kAudioServerPlugInIOOperationReadInput, 1,
                      &info, &sample, nullptr),
            kAudioHardwareBadObjectError);
    }
    // Both devices accept clients and an aborted configuration change without any client data or
    // change information.
    for (AudioObjectID device : {kDevice, kMirror}) {
        EXPECT_EQ(entry().AddDeviceClient(driver(), device, nullptr), noErr);
        EXPECT_EQ(entry().RemoveDeviceClient(driver(), device, nullptr), noErr);
        EXPECT_EQ(entry().AbortDeviceConfigurationChange(driver(), device, 2, nullptr), noErr);
        // Creating and destroying devices is not supported at all, so even a valid device gets
        // this answer and not the one for a bad object.
        EXPECT_EQ(entry().CreateDevice(driver(), nullptr, nullptr, nullptr), kAudioHardwareUnsupportedOperationError);
        EXPECT_EQ(entry().DestroyDevice(driver(), device), kAudioHardwareUnsupportedOperationError);
    }
    // A stream that is not one of the device's two.
    EXPECT_EQ(entry().DoIOOperation(driver(), kDevice, kInputVolume, 1, kAudioServerPlugInIOOperationReadInput, 1,
                  &info, &sample, nullptr),
        kAudioHardwareBadObjectError);
}

// ---- Factory, lookup and reference counting --------------------------------------

TEST_F(DriverTest, FactoryMakesTheDriverOnlyForThePlugInType)
{
    // RTLD_NOLOAD returns a handle only if the library is already loaded. The factory found is
    // therefore the one in the copy the host uses, and comparing its result with the host's
    // reference makes sense.
    void* library = dlopen(HUSHCASTER_DRIVER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto factory = reinterpret_cast<AudioServerPlugInFactory>(dlsym(library, "AudioCore_Create"));
    ASSERT_NE(factory, nullptr);
    // The factory gives out the same reference that the host already has, so there is one driver
    // per loaded library.
    EXPECT_EQ(factory(nullptr, kAudioServerPlugInTypeUUID), driver());
    // An interface UUID is not a plug-in type, and neither is a null type: these requests get
    // null.
    EXPECT_EQ(factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
    EXPECT_EQ(factory(nullptr, IUnknownUUID), nullptr);
    EXPECT_EQ(factory(nullptr, nullptr), nullptr);
    // Balances the dlopen above. The host still holds the library, so the driver stays loaded.
    dlclose(library);
}

// Follows the count through lookups and releases by the numbers the calls return. AddRef and
// Release both answer with the count after the change.
TEST_F(DriverTest, ReferenceCountFollowsLookupsAndNeverGoesBelowZero)
{
    // The host's own lookup holds one reference.
    EXPECT_EQ(entry().AddRef(driver()), 2u);
    // Back to the host's single reference, which is where the next steps start counting.
    EXPECT_EQ(entry().Release(driver()), 1u);

    LPVOID out = nullptr;
    EXPECT_EQ(entry().QueryInterface(driver(), CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
    // A lookup returns the existing driver and adds a reference; it does not make a second object.
    EXPECT_EQ(out, driver());
    EXPECT_EQ(entry().QueryInterface(driver(), CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
    // Two lookups raised the count from 1 to 3, so the releases answer 2, 1 and 0.
    EXPECT_EQ(entry().Release(driver()), 2u);
    EXPECT_EQ(entry().Release(driver()), 1u);
    EXPECT_EQ(entry().Release(driver()), 0u);
    // One release too many stays at 0. An unsigned count that went lower would wrap to a huge
    // number.
    EXPECT_EQ(entry().Release(driver()), 0u);
    // Restores the one reference the host took, so the host is dropped in TearDown with the count
    // it left.
    EXPECT_EQ(entry().AddRef(driver()), 1u);
}

// Three lookups fail for different reasons: an unsupported interface, no place for the result and
// a failed allocation. None of them may add a reference, which shows in the count at the end.
TEST_F(DriverTest, LookupOfOtherInterfacesAndFailedLookupsLeaveTheCountAlone)
{
    LPVOID out = nullptr;
    // This names the type of plug-in that the factory takes, not an interface of the driver.
    CFUUIDBytes other = CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID);
    EXPECT_EQ(entry().QueryInterface(driver(), other, &out), E_NOINTERFACE);
    EXPECT_EQ(entry().QueryInterface(driver(), CFUUIDGetUUIDBytes(IUnknownUUID), nullptr),
        kAudioHardwareIllegalOperationError);
    CFFailNextAllocations(1); // the requested UUID cannot be made into an object
    EXPECT_EQ(entry().QueryInterface(driver(), CFUUIDGetUUIDBytes(IUnknownUUID), &out),
        kAudioHardwareIllegalOperationError);
    // The answer 2 means that the count was still 1 before this call, the host's own reference.
    // Any failed lookup that had added one would make it 3 or more.
    EXPECT_EQ(entry().AddRef(driver()), 2u);
    entry().Release(driver());
}

// ---- Lists, partial buffers and translations --------------------------------------

TEST_F(DriverTest, ListsFollowScopeAndReturnOnlyWholeEntriesThatFit)
{
    // One read of an id list. The buffer size is what the driver is told, and the ids are what it
    // should return for it.
    struct Case {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
        UInt32 bytes;
        OSStatus status;
        std::vector<AudioObjectID> ids;
    };
    // A list is cut to the ids that fit completely: 7 bytes hold one id, 12 bytes hold three, and
    // 3 bytes hold none. For most lists an empty result is still a success. The box's device list
    // is the exception, because a buffer of 3 bytes makes it answer with a size error.
    const std::vector<Case> cases = {
        {kPlugIn, kAudioPlugInPropertyBoxList, kGlobal, 64, noErr, {2}},
        {kPlugIn, kAudioPlugInPropertyBoxList, kGlobal, 3, noErr, {}},
        {kPlugIn, kAudioPlugInPropertyDeviceList, kGlobal, 64, noErr, {3, 12}},
        {kPlugIn, kAudioPlugInPropertyDeviceList, kGlobal, 7, noErr, {3}},
        {kPlugIn, kAudioObjectPropertyOwnedObjects, kGlobal, 64, noErr, {2, 3}},
        {kBox, kAudioBoxPropertyDeviceList, kGlobal, 64, noErr, {3, 12}},
        {kBox, kAudioBoxPropertyDeviceList, kGlobal, 4, noErr, {3}},
        {kBox, kAudioBoxPropertyDeviceList, kGlobal, 3, kAudioHardwareBadPropertySizeError, {}},
        {kDevice, kAudioObjectPropertyOwnedObjects, kGlobal, 64, noErr, {4, 5, 6, 7, 8, 9, 10, 11}},
        {kDevice, kAudioObjectPropertyOwnedObjects, kGlobal, 12, noErr, {4, 5, 6}},
        {kDevice, kAudioObjectPropertyOwnedObjects, kInput, 64, noErr, {4, 5, 6}},
        {kDevice, kAudioObjectPropertyOwnedObjects, kOutput, 64, noErr, {7, 8, 9, 10}},
        {kDevice, kAudioDevicePropertyStreams, kGlobal, 64, noErr, {4, 7}},
        {kDevice, kAudioDevicePropertyStreams, kInput, 64, noErr, {4}},
        {kDevice, kAudioDevicePropertyStreams, kOutput, 64, noErr, {7}},
        {kDevice, kAudioObjectPropertyControlList, kGlobal, 64, noErr, {5, 6, 8, 9, 11}},
        {kDevice, kAudioObjectPropertyControlList, kInput, 64, noErr, {5, 6}},
        {kDevice, kAudioObjectPropertyControlList, kOutput, 64, noErr, {8, 9}},
        {kDevice, kAudioDevicePropertyRelatedDevices, kGlobal, 64, noErr, {3}},
        {kDevice, kAudioDevicePropertyRelatedDevices, kGlobal, 3, noErr, {}},
        {kMirror, kAudioDevicePropertyRelatedDevices, kGlobal, 64, noErr, {12}},
        {kMirror, kAudioObjectPropertyOwnedObjects, kGlobal, 64, noErr, {}},
        {kMirror, kAudioDevicePropertyStreams, kGlobal, 64, noErr, {}},
        {kMirror, kAudioObjectPropertyControlList, kGlobal, 64, noErr, {}},
        {kClockSource, kAudioSelectorControlPropertyAvailableItems, kGlobal, 64, noErr, {0, 1}},
        {kClockSource, kAudioSelectorControlPropertyAvailableItems, kGlobal, 5, noErr, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("object " + std::to_string(c.object) + " " + fourccText(c.selector) + " " + fourccText(c.scope)
            + " " + std::to_string(c.bytes) + " bytes");
        OSStatus status;
        // The helper gives an empty list for a failed call, so the status below is what tells a
        // refusal from a list with nothing in it.
        EXPECT_EQ(ids(c.object, c.selector, c.scope, c.bytes, &status), c.ids);
        EXPECT_EQ(status, c.status);
    }
}

// Buffers are made too small on purpose, several of them by a single byte. Two kinds of property
// succeed with nothing written, and the others sampled here report a size error.
TEST_F(DriverTest, FixedSizeValuesRefuseSmallBuffersExceptWhereTheyAnswerNothing)
{
    // Sample-rate ranges and stream format lists answer nothing and no error.
    auto rates = get<AudioValueRange>(kDevice, kAudioDevicePropertyAvailableNominalSampleRates, kGlobal, 0, nullptr, 15);
    EXPECT_EQ(rates.status, noErr);
    EXPECT_EQ(rates.used, 0u);
    auto formats
        = get<AudioStreamRangedDescription>(kInputStream, kAudioStreamPropertyAvailableVirtualFormats, kGlobal, 0, nullptr, 55);
    EXPECT_EQ(formats.status, noErr);
    EXPECT_EQ(formats.used, 0u);
    // Everything else of fixed size answers '!siz'.
    EXPECT_EQ(get<UInt32>(kDevice, kAudioObjectPropertyClass, kGlobal, 0, nullptr, 3).status,
        kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(get<Float64>(kDevice, kAudioDevicePropertyNominalSampleRate, kGlobal, 0, nullptr, 4).status,
        kAudioHardwareBadPropertySizeError);
    // Half a reference does not fit either. No string is handed out on a refusal, so there is
    // nothing to release.
    EXPECT_EQ(get<CFStringRef>(kDevice, kAudioObjectPropertyName, kGlobal, 0, nullptr, 4).status,
        kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(get<AudioValueRange>(kInputVolume, kAudioLevelControlPropertyDecibelRange, kGlobal, 0, nullptr, 15).status,
        kAudioHardwareBadPropertySizeError);
}

TEST_F(DriverTest, UIDsTranslateExactlyAndQualifiersMustBeOneStringReference)
{
    // The id is what the output should hold after the call. It starts as 77, so a result of 77
    // means that the driver did not touch it.
    struct Case {
        AudioObjectPropertySelector selector;
        CFStringRef uid;
        UInt32 qualifierSize;
        UInt32 bytes;
        OSStatus status;
        AudioObjectID id;
    };
    // Differs from the real UID in case alone. It is a created string and has to be released at
    // the end, unlike the CFSTR constants.
    CFStringRef lower = CFStringCreateWithCString(nullptr, "hushcaster_uid", kCFStringEncodingUTF8);
    // A UID that matches nothing is no error: the call succeeds and gives id 0. The model UID is
    // not a device UID, and the mirror's UID names no box. A wrong qualifier size or a short
    // buffer fails and leaves the output alone.
    const std::vector<Case> cases = {
        {kAudioPlugInPropertyTranslateUIDToDevice, CFSTR("Hushcaster_UID"), 8, 4, noErr, 3},
        {kAudioPlugInPropertyTranslateUIDToDevice, CFSTR("Hushcaster_2_UID"), 8, 4, noErr, 12},
        {kAudioPlugInPropertyTranslateUIDToDevice, lower, 8, 4, noErr, 0},
        {kAudioPlugInPropertyTranslateUIDToDevice, CFSTR("Hushcaster_ModelUID"), 8, 4, noErr, 0},
        {kAudioPlugInPropertyTranslateUIDToBox, CFSTR("Hushcaster_UID"), 8, 4, noErr, 2},
        {kAudioPlugInPropertyTranslateUIDToBox, CFSTR("Hushcaster_2_UID"), 8, 4, noErr, 0},
        {kAudioPlugInPropertyTranslateUIDToDevice, CFSTR("Hushcaster_UID"), 4, 4, kAudioHardwareBadPropertySizeError, 77},
        {kAudioPlugInPropertyTranslateUIDToDevice, CFSTR("Hushcaster_UID"), 0, 4, kAudioHardwareBadPropertySizeError, 77},
        {kAudioPlugInPropertyTranslateUIDToBox, CFSTR("Hushcaster_UID"), 8, 3, kAudioHardwareBadPropertySizeError, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fourccText(c.selector) + " " + CFStringGetCStringPtr(c.uid, kCFStringEncodingUTF8) + " qualifier "
            + std::to_string(c.qualifierSize) + " buffer " + std::to_string(c.bytes));
        // The qualifier is the address of the reference, which takes 8 bytes. With a size of 0 the
        // pointer is null as well, as for a caller that gives no qualifier.
        auto got = get<AudioObjectID>(kPlugIn, c.selector, kGlobal, c.qualifierSize, c.qualifierSize ? &c.uid : nullptr,
            c.bytes, AudioObjectID(77));
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.value, c.id);
    }
    CFRelease(lower);
}

// ---- Values ---------------------------------------------------------------------

TEST_F(DriverTest, DevicesStreamsAndPlugInReportTheirIdentities)
{
    // A mismatch in this test names the field concerned, where the sweep compares whole runs of
    // bytes.
    EXPECT_EQ(text(kPlugIn, kAudioObjectPropertyManufacturer), "Apple Inc.");
    EXPECT_EQ(text(kPlugIn, kAudioPlugInPropertyResourceBundle), "");
    EXPECT_EQ(get<AudioClassID>(kPlugIn, kAudioObjectPropertyClass).value, kAudioPlugInClassID);

    struct Device {
        AudioObjectID id;
        const char* name;
        const char* uid;
        UInt32 hidden;
    };
    // The last number is the hidden flag: the main device is visible and the mirror is not. Both
    // share the model UID and the manufacturer.
    for (const Device& d : {Device{kDevice, "Hushcaster", "Hushcaster_UID", 0},
             Device{kMirror, "Hushcaster Mirror", "Hushcaster_2_UID", 1}}) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(text(d.id, kAudioObjectPropertyName), d.name);
        EXPECT_EQ(text(d.id, kAudioDevicePropertyDeviceUID), d.uid);
        EXPECT_EQ(text(d.id, kAudioDevicePropertyModelUID), "Hushcaster_ModelUID");
        EXPECT_EQ(text(d.id, kAudioObjectPropertyManufacturer), "Hushcaster Audio Core.");
        EXPECT_EQ(get<UInt32>(d.id, kAudioDevicePropertyIsHidden).value, d.hidden);
        EXPECT_EQ(get<AudioObjectID>(d.id, kAudioObjectPropertyOwner).value, kPlugIn);
        EXPECT_EQ(get<UInt32>(d.id, kAudioDevicePropertyTransportType).value, kAudioDeviceTransportTypeVirtual);
        EXPECT_EQ(get<UInt32>(d.id, kAudioDevicePropertyZeroTimeStampPeriod).value, 16384u);
        EXPECT_EQ(get<Float64>(d.id, kAudioDevicePropertyNominalSampleRate).value, 48000.0);
        auto range = get<AudioValueRange>(d.id, kAudioDevicePropertyAvailableNominalSampleRates).value;
        EXPECT_EQ(range.mMinimum, 48000.0);
        EXPECT_EQ(range.mMaximum, 48000.0);
        // The preferred channels exist for input and output but not in the global scope, so a
        // scope has to be named here and for the layout below.
        auto stereo = get<std::array<UInt32, 2>>(d.id, kAudioDevicePropertyPreferredChannelsForStereo, kInput).value;
        EXPECT_EQ(stereo, (std::array<UInt32, 2>{1, 2}));
        auto layout = get<AudioChannelLayout>(d.id, kAudioDevicePropertyPreferredChannelLayout, kOutput).value;
        EXPECT_EQ(layout.mChannelLayoutTag, kAudioChannelLayoutTag_UseChannelDescriptions);
        EXPECT_EQ(layout.mNumberChannelDescriptions, 1u);
        EXPECT_EQ(layout.mChannelDescriptions[0].mChannelLabel, kAudioChannelLabel_Left);
    }
    // The names are new strings on every call.
    auto first = get<CFStringRef>(kDevice, kAudioObjectPropertyName);
    auto second = get<CFStringRef>(kDevice, kAudioObjectPropertyName);
    EXPECT_NE(first.value, second.value);
    // Each call handed out a reference of its own, so each needs its own release.
    CFRelease(first.value);
    CFRelease(second.value);

    struct Stream {
        AudioObjectID id;
        UInt32 direction;
        UInt32 terminal;
    };
    // Direction is 1 for the input stream and 0 for the output stream.
    for (const Stream& s : {Stream{kInputStream, 1, kAudioStreamTerminalTypeMicrophone},
             Stream{kOutputStream, 0, kAudioStreamTerminalTypeSpeaker}}) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(get<UInt32>(s.id, kAudioStreamPropertyDirection).value, s.direction);
        EXPECT_EQ(get<UInt32>(s.id, kAudioStreamPropertyTerminalType).value, s.terminal);
        EXPECT_EQ(get<UInt32>(s.id, kAudioStreamPropertyStartingChannel).value, 1u);
        EXPECT_EQ(get<AudioObjectID>(s.id, kAudioObjectPropertyOwner).value, kDevice);
        // The virtual and the physical format are the same, so both selectors go through the same
        // checks.
        for (auto selector : {kAudioStreamPropertyVirtualFormat, kAudioStreamPropertyPhysicalFormat}) {
            auto f = get<AudioStreamBasicDescription>(s.id, selector).value;
            EXPECT_EQ(f.mSampleRate, 48000.0);
            EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
            EXPECT_EQ(f.mFormatFlags, 9u);
            EXPECT_EQ(f.mBytesPerPacket, 4u);
            EXPECT_EQ(f.mFramesPerPacket, 1u);
            EXPECT_EQ(f.mBytesPerFrame, 4u);
            EXPECT_EQ(f.mChannelsPerFrame, 1u);
            EXPECT_EQ(f.mBitsPerChannel, 32u);
        }
        // The range next to the format repeats its single rate as both minimum and maximum.
        auto ranged = get<AudioStreamRangedDescription>(s.id, kAudioStreamPropertyAvailablePhysicalFormats).value;
        EXPECT_EQ(ranged.mFormat.mChannelsPerFrame, 1u);
        EXPECT_EQ(ranged.mSampleRateRange.mMinimum, 48000.0);
        EXPECT_EQ(ranged.mSampleRateRange.mMaximum, 48000.0);
    }
}

// Reads the icon's path from the device, then makes the bundle lookup lead nowhere and expects an
// error in place of a URL.
TEST_F(DriverTest, IconIsTheBundleResourceOrUnspecifiedWhenItCannotBeFound)
{
    std::string icon = text(kDevice, kAudioDevicePropertyIcon);
    EXPECT_EQ(icon, std::string(HUSHCASTER_DRIVER_BUNDLE) + "/Contents/Resources/AudioCore.icns");
    // Points the identifier at a path that does not exist, so the driver cannot find its resource.
    CFBundleRegister("zip.Vellik.HushcasterMicrophone", "/nonexistent");
    EXPECT_EQ(get<CFURLRef>(kMirror, kAudioDevicePropertyIcon).status, kAudioHardwareUnspecifiedError);
    // The fixture's TearDown does not undo a registration, so the test itself has to point the
    // identifier back at the resources.
    CFBundleRegister("zip.Vellik.HushcasterMicrophone", (std::string(HUSHCASTER_DRIVER_BUNDLE) + "/Contents/Resources").c_str());
}

// ---- Setters of the object model ------------------------------------------------

TEST_F(DriverTest, StreamFormatAndSampleRateAcceptOnlyTheOneFormat)
{
    // The one accepted format. The cases below start from it and change a single field, so each
    // refusal has one cause.
    const AudioStreamBasicDescription only{48000.0, kAudioFormatLinearPCM, 9, 4, 1, 4, 1, 32, 0};
    // Works on a copy, so a change made for one case is not seen by the next.
    auto with = [&](auto change) {
        AudioStreamBasicDescription f = only;
        change(f);
        return f;
    };
    struct Case {
        const char* what;
        AudioStreamBasicDescription format;
        UInt32 bytes;
        OSStatus status;
    };
    // The error depends on what is wrong. A different rate is an illegal operation, other changed
    // fields give an unsupported format, and a buffer shorter than the 40 bytes is a size error
    // even though its content is right.
    const std::vector<Case> cases = {
        {"the only format", only, 40, noErr},
        {"another rate", with([](auto& f) { f.mSampleRate = 44100; }), 40, kAudioHardwareIllegalOperationError},
        {"two channels", with([](auto& f) { f.mChannelsPerFrame = 2; }), 40, kAudioDeviceUnsupportedFormatError},
        {"integer samples", with([](auto& f) { f.mFormatFlags = 12; }), 40, kAudioDeviceUnsupportedFormatError},
        {"another format id", with([](auto& f) { f.mFormatID = fourcc("aac "); }), 40, kAudioDeviceUnsupportedFormatError},
        {"16 bits", with([](auto& f) { f.mBitsPerChannel = 16; }), 40, kAudioDeviceUnsupportedFormatError},
        {"8 bytes per frame", with([](auto& f) { f.mBytesPerFrame = 8; }), 40, kAudioDeviceUnsupportedFormatError},
        {"a 32-byte buffer", only, 32, kAudioHardwareBadPropertySizeError},
    };
    // Eight cases for two selectors on two streams make 32 writes, and the rate is read back after
    // each of them.
    for (AudioObjectID stream : {kInputStream, kOutputStream})
        for (auto selector : {kAudioStreamPropertyVirtualFormat, kAudioStreamPropertyPhysicalFormat})
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(stream) + " " + fourccText(selector));
                AudioObjectPropertyAddress address{selector, kGlobal, 0};
                EXPECT_EQ(entry().SetPropertyData(driver(), stream, 0, &address, 0, nullptr, c.bytes, &c.format), c.status);
                EXPECT_EQ(get<AudioStreamBasicDescription>(stream, selector).value.mSampleRate, 48000.0);
            }

    EXPECT_EQ(set(kDevice, kAudioDevicePropertyNominalSampleRate, 48000.0), noErr);
    EXPECT_EQ(set(kMirror, kAudioDevicePropertyNominalSampleRate, 44100.0), kAudioHardwareIllegalOperationError);
    // The rate is a Float64. The helper takes the size from the type, so a Float32 arrives as 4
    // bytes and is refused for its size although the number is right.
    EXPECT_EQ(set(kDevice, kAudioDevicePropertyNominalSampleRate, Float32(48000)), kAudioHardwareBadPropertySizeError);
    // Writing the format or rate already in use is accepted but changes nothing, so there is
    // nothing to announce.
    EXPECT_TRUE(host->takePropertyChanges().empty());
}

TEST_F(DriverTest, StreamActiveFlagIsReportedAndNotifiedOnlyOnChange)
{
    EXPECT_EQ(get<UInt32>(kOutputStream, kAudioStreamPropertyIsActive).value, 1u);
    EXPECT_EQ(set(kOutputStream, kAudioStreamPropertyIsActive, UInt32(0)), noErr);
    EXPECT_EQ(get<UInt32>(kOutputStream, kAudioStreamPropertyIsActive).value, 0u);
    // The flag belongs to one stream: switching off the output leaves the input active.
    EXPECT_EQ(get<UInt32>(kInputStream, kAudioStreamPropertyIsActive).value, 1u);
    // The same value again succeeds but must not produce a second notification.
    EXPECT_EQ(set(kOutputStream, kAudioStreamPropertyIsActive, UInt32(0)), noErr);
    // Two bytes are not enough for the flag. This refused write must not be announced either.
    EXPECT_EQ(set(kOutputStream, kAudioStreamPropertyIsActive, UInt16(1)), kAudioHardwareBadPropertySizeError);
    auto changes = host->takePropertyChanges();
    // Three writes led to one notification, from the first. The test stops here if the number is
    // wrong, because the next lines index the list.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].object, kOutputStream);
    ASSERT_EQ(changes[0].addresses.size(), 1u);
    EXPECT_EQ(changes[0].addresses[0], (AudioObjectPropertyAddress{kAudioStreamPropertyIsActive, kGlobal, 0}));
}

// The data pointer is null while the size is right for each property, so the missing data is the
// reason for the refusal. The test then waits for delayed effects and looks for any trace of a
// change.
TEST_F(DriverTest, SettersGivenNoDataRefuseAndChangeNothing)
{
    struct Case {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        UInt32 bytes;
    };
    const std::vector<Case> cases = {
        {kInputVolume, kAudioLevelControlPropertyScalarValue, 4},
        {kOutputVolume, kAudioLevelControlPropertyDecibelValue, 4},
        {kInputMute, kAudioBooleanControlPropertyValue, 4},
        {kPitch, kAudioStereoPanControlPropertyValue, 4},
        {kClockSource, kAudioSelectorControlPropertyCurrentItem, 4},
        {kBox, kAudioBoxPropertyAcquired, 4},
        {kBox, kAudioObjectPropertyName, 8},
        {kBox, kAudioObjectPropertyIdentify, 4},
        {kInputStream, kAudioStreamPropertyIsActive, 4},
        {kOutputStream, kAudioStreamPropertyVirtualFormat, 40},
        {kOutputStream, kAudioStreamPropertyPhysicalFormat, 40},
        {kDevice, kAudioDevicePropertyNominalSampleRate, 8},
    };
    // No state is reset between the cases, because none of the writes should have any effect.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.object) + " " + fourccText(c.selector));
        AudioObjectPropertyAddress address{c.selector, kGlobal, 0};
        EXPECT_EQ(entry().SetPropertyData(driver(), c.object, 0, &address, 0, nullptr, c.bytes, nullptr),
            kAudioHardwareIllegalOperationError);
    }
    // At 24 million ticks per second this is ten seconds. The clock has to move before the queue
    // is run, so that work scheduled for within that time is due and would show up in the checks
    // below.
    PlugInSystemControl::advanceClock(10 * 24'000'000);
    PlugInSystemControl::runGlobalQueue();
    // A change could leave its mark as a notification, a configuration change request or a write
    // to storage, so all three are examined.
    EXPECT_TRUE(host->takePropertyChanges().empty());
    EXPECT_TRUE(host->configurationChanges().empty());
    EXPECT_TRUE(host->storageWrites().empty());
    // The box keeps its initial state as well, which would reveal a change made without any
    // notice.
    EXPECT_EQ(get<UInt32>(kBox, kAudioBoxPropertyAcquired).value, 1u);
    EXPECT_EQ(text(kBox, kAudioObjectPropertyName), "AudioCore Box");
}

} // namespace
} // namespace hushcaster::driver::test
