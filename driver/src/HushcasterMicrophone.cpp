// HushcasterMicrophone: the audio-server plug-in that publishes the box, the
// device "Hushcaster" (an output stream looped back to an input stream) and
// the hidden device "Hushcaster Mirror". This file holds the entry points,
// the reference counting, initialisation and the properties of the plug-in
// object, the devices and the streams.

#include "DriverState.h"

#include <algorithm>
#include <limits>

namespace hushcaster::driver {

// Answers the audio server's calls on a fixed set of twelve object ids. The factory at the end
// hands out the address of gAudioServerPlugInDriverInterfacePtr, and the server makes its later
// calls through the table behind it, with AudioCore_Initialize supplying the host and the tick
// rates that the clock code needs. A property call is checked for driver, arguments, object and
// property, then branches on the object id to the plug-in, box, device, stream or control
// handlers. Setters change globals under gPlugIn_StateMutex and record what changed;
// AudioCore_SetPropertyData tells the host after that lock is released. The globals defined here
// are shared with the IO code, which reads some of them without a lock.
const DeviceObjectListEntry kDevice_ObjectList[8] = {
    {kInputStreamObjectID, kObjectKindStream, kAudioObjectPropertyScopeInput},
    {kInputVolumeObjectID, kObjectKindControl, kAudioObjectPropertyScopeInput},
    {kInputMuteObjectID, kObjectKindControl, kAudioObjectPropertyScopeInput},
    {kOutputStreamObjectID, kObjectKindStream, kAudioObjectPropertyScopeOutput},
    {kOutputVolumeObjectID, kObjectKindControl, kAudioObjectPropertyScopeOutput},
    {kOutputMuteObjectID, kObjectKindControl, kAudioObjectPropertyScopeOutput},
    {kPitchControlObjectID, kObjectKindControl, kAudioObjectPropertyScopeOutput},
    {kClockSourceObjectID, kObjectKindControl, kAudioObjectPropertyScopeGlobal},
};

// A std::mutex is not recursive: a thread that already holds it must not call a helper that locks
// it again, such as pitchListed.
std::mutex gPlugIn_StateMutex;
std::mutex gDevice_IOMutex;
// Counts references for the caller's benefit. The driver is made of static objects, so reaching 0
// frees nothing.
UInt32 gPlugIn_RefCount = 0;
// Null until AudioCore_Initialize stores the host; notifyHost does nothing while it is null.
AudioServerPlugInHostRef gPlugIn_Host = nullptr;
// The starting value counts when the host's storage holds no usable "box acquired" entry. While
// false, the plug-in object lists no devices.
bool gBox_Acquired = true;
CFStringRef gBox_Name = nullptr;
bool gStream_Input_IsActive = true;
bool gStream_Output_IsActive = true;
// A linear gain, multiplied into the samples when the input stream is read; 1.0 leaves them
// unchanged.
std::atomic<Float32> gVolume_Master_Value{1.0f};
std::atomic<bool> gMute_Master_Value{false};
// 0.5 is the neutral point, at which adjustedTicksPerFrame returns the host rate unchanged.
Float32 gPitch_Adjust = 0.5f;
// Decides whether the pitch control appears in the device's control list. It is switched by
// actions 2 and 3 of a device configuration change.
bool gPitch_Adjust_Enabled = false;
// 1 makes the zero-time-stamp clock use the adjusted tick rate; another value makes it use the
// host rate.
std::atomic<UInt32> gClockSource_Value{0};
// Both rates are 0 until AudioCore_Initialize computes them. The zero-time-stamp code tests for a
// period above 0 before dividing by it.
std::atomic<Float64> gDevice_HostTicksPerFrame{0};
std::atomic<Float64> gDevice_AdjustedTicksPerFrame{0};
// Start counts, one for device 3 and one for device 12. The two devices share one ring, which is
// released when both counts are back at 0.
UInt64 gDevice_IOIsRunning = 0;
UInt64 gDevice2_IOIsRunning = 0;
// Non-null while IO runs on either device. The pointer is published with release order after the
// ring is zeroed, so a reader that acquires it sees initialised samples.
std::atomic<Float32*> gRingBuffer{nullptr};
// Number of whole periods since the anchor; multiplied by kZeroTimeStampPeriod it gives the
// reported sample time.
UInt64 gDevice_NumberTimeStamps = 0;
UInt64 gDevice_AnchorHostTime = 0;
Float64 gDevice_PreviousTicks = 0;
// Raised when a new ring is set up and when the clock has to skip 8 or more periods, which tells
// the host that earlier time stamps no longer belong to the current time line.
UInt64 gDevice_TimeLineSeed = 1;
// The end of the last written block, not its start: writing 512 frames at sample time 1024 stores
// 1536. A read is served from the ring if its block ends at or before this value.
std::atomic<Float64> lastOutputSampleTime{0};
// Read the value with care: true means the ring holds written audio. A write sets it, and a silent
// read wipes the ring and sets it back to false, so that repeated silence does not wipe 65536
// frames again.
std::atomic<bool> isBufferClear{false};

namespace {

// Mono packed Float32: one frame is one packet of 4 bytes. The IO code moves one Float32 per
// frame, so a change of channel count or sample size here needs matching changes to the ring
// copies.
constexpr AudioStreamBasicDescription kOnlyFormat{
    kSampleRate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};

bool isIOScope(AudioObjectPropertyScope scope)
{
    // The global scope is left out on purpose: properties guarded by this test do not exist there.
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

bool isStream(AudioObjectID object)
{
    return object == kInputStreamObjectID || object == kOutputStreamObjectID;
}

bool isControl(AudioObjectID object)
{
    // The ids from 5 to 11 hold the controls with the output stream, 7, in the middle, hence the
    // exclusion. What remains is 5, 6, 8, 9, 10 and 11.
    return object >= kInputVolumeObjectID && object <= kClockSourceObjectID && !isStream(object);
}

bool objectExists(AudioObjectID object)
{
    // Relies on the ids running from 1 to 12 without a gap. A new object outside that range would
    // be refused by the entry points before its handler is reached.
    return object >= kPlugInObjectID && object <= kMirrorDeviceObjectID;
}

// Takes over one reference to the string. On success the reference passes to whoever asked for the
// property, who has to release it; constant CFSTR strings may go the same way, since retain and
// release do not destroy them.
OSStatus putString(UInt32 dataSize, UInt32* outDataSize, void* outData, CFStringRef string)
{
    // The size is tested before the copy so that the reference is given up on the short-buffer
    // path. After this test putValue cannot fail, so nothing leaks there.
    if (dataSize < sizeof(CFStringRef)) {
        CFRelease(string);
        return kAudioHardwareBadPropertySizeError;
    }
    if (!string)
        return kAudioHardwareUnspecifiedError;
    return putValue(dataSize, outDataSize, outData, string);
}

CFStringRef newString(const char* text)
{
    // Follows the Create rule: the result carries a reference that the caller must release or pass
    // on, here by giving it to putString. It is null if the string cannot be made.
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// ---- Scope lists of device 3 ---------------------------------------------------

bool rowInScope(const DeviceObjectListEntry& row, AudioObjectPropertyScope scope)
{
    // A global query matches all eight rows. The clock source's own scope is global, so a query
    // for the input or output scope leaves it out.
    return scope == kAudioObjectPropertyScopeGlobal || row.scope == scope;
}

// owned takes both kinds of row, while the other two filter by kind.
enum class DeviceList { owned, streams, controls };

// Fills ids (8 entries) and returns the count; controls are read under the
// state lock by the caller.
UInt32 deviceList(AudioObjectID device, DeviceList list, AudioObjectPropertyScope scope, bool pitchListed,
    AudioObjectID* ids)
{
    // The mirror device has no streams, controls or owned objects of its own, so its lists are
    // empty and their size is 0.
    if (device != kDeviceObjectID)
        return 0;
    UInt32 count = 0;
    // The result keeps table order. The table has eight rows and adds at most one id per row, so
    // ids with room for eight cannot overflow. As an example, the owned list has 3 ids for the
    // input scope, 4 for the output scope and 8 for the global scope.
    for (const DeviceObjectListEntry& row : kDevice_ObjectList) {
        if (!rowInScope(row, scope))
            continue;
        if (list == DeviceList::streams && row.kind != kObjectKindStream)
            continue;
        // pitchListed affects this list alone: the pitch control stays among the owned objects
        // even when hidden here. In the global scope that gives 6 controls with it and 5 without.
        if (list == DeviceList::controls
            && (row.kind != kObjectKindControl || (row.objectID == kPitchControlObjectID && !pitchListed)))
            continue;
        ids[count++] = row.objectID;
    }
    return count;
}

bool pitchListed()
{
    // Takes the state lock itself, so it must be called without it. The data getter already holds
    // the lock for its control list and therefore reads the flag directly.
    std::lock_guard lock(gPlugIn_StateMutex);
    return gPitch_Adjust_Enabled;
}

// ---- Plug-in object (1) ----------------------------------------------------------

bool AudioCore_HasPlugInProperty(const AudioObjectPropertyAddress& address)
{
    // Selectors alone decide; the scope and element of the address are not looked at.
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyManufacturer:
    case kAudioPlugInPropertyResourceBundle:
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToDevice:
        return true;
    }
    return false;
}

OSStatus AudioCore_IsPlugInPropertySettable(const AudioObjectPropertyAddress& address, Boolean* outIsSettable)
{
    // An unknown property is reported as such instead of as read-only, so the caller can tell the
    // two apart.
    if (!AudioCore_HasPlugInProperty(address))
        return kAudioHardwareUnknownPropertyError;
    *outIsSettable = false;
    return kAudioHardwareNoError;
}

OSStatus AudioCore_GetPlugInPropertyDataSize(const AudioObjectPropertyAddress& address, UInt32* outDataSize)
{
    // Handles the properties whose size is not a single UInt32 or depends on state. The rest, such
    // as class ids, the one-entry box list and translated object ids, are four bytes and fall
    // through to the end.
    switch (address.mSelector) {
    case kAudioObjectPropertyManufacturer:
    case kAudioPlugInPropertyResourceBundle:
        *outDataSize = sizeof(CFStringRef);
        return kAudioHardwareNoError;
    case kAudioPlugInPropertyDeviceList: {
        // The list is 8 bytes with the box acquired and empty otherwise. The state can change
        // before the data is fetched, which is harmless because putObjectIDs writes no more than
        // fits and reports what it wrote.
        std::lock_guard lock(gPlugIn_StateMutex);
        *outDataSize = gBox_Acquired ? 2 * sizeof(AudioObjectID) : 0;
        return kAudioHardwareNoError;
    }
    case kAudioObjectPropertyOwnedObjects: {
        // The box is owned in either state, so the size is 4 bytes at least and 8 when the box is
        // acquired.
        std::lock_guard lock(gPlugIn_StateMutex);
        *outDataSize = (gBox_Acquired ? 2 : 1) * sizeof(AudioObjectID);
        return kAudioHardwareNoError;
    }
    }
    if (!AudioCore_HasPlugInProperty(address))
        return kAudioHardwareUnknownPropertyError;
    *outDataSize = sizeof(UInt32);
    return kAudioHardwareNoError;
}

// Turns a UID string, passed as the qualifier, into an object id. A UID that matches nothing is
// not an error: the call succeeds and yields kAudioObjectUnknown.
OSStatus translateUID(UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outDataSize,
    void* outData, bool toDevice)
{
    if (!qualifier || qualifierSize != sizeof(CFStringRef) || dataSize < sizeof(AudioObjectID))
        return kAudioHardwareBadPropertySizeError;
    CFStringRef uid;
    // The qualifier is a pointer to a CFStringRef; memcpy reads it without assuming alignment. The
    // string still belongs to the caller and is not released here.
    std::memcpy(&uid, qualifier, sizeof uid);
    AudioObjectID found = kAudioObjectUnknown;
    // CFStringCompare needs a real string, so a null or a CF object of another type is sorted out
    // first and ends up as not found.
    bool isString = uid && CFGetTypeID(uid) == CFStringGetTypeID();
    // The box and device 3 share this UID, and toDevice decides which is meant. The mirror's UID
    // is tried for device lookups alone. These literals must stay equal to the ones returned for
    // kAudioDevicePropertyDeviceUID.
    if (isString && CFStringCompare(uid, CFSTR("Hushcaster_UID"), 0) == kCFCompareEqualTo)
        found = toDevice ? kDeviceObjectID : kBoxObjectID;
    else if (toDevice && isString && CFStringCompare(uid, CFSTR("Hushcaster_2_UID"), 0) == kCFCompareEqualTo)
        found = kMirrorDeviceObjectID;
    return putValue(dataSize, outDataSize, outData, found);
}

OSStatus AudioCore_GetPlugInPropertyData(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
    const void* qualifier, UInt32 dataSize, UInt32* outDataSize, void* outData)
{
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return putValue(dataSize, outDataSize, outData, kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return putValue(dataSize, outDataSize, outData, kAudioPlugInClassID);
    case kAudioObjectPropertyOwner:
        return putValue(dataSize, outDataSize, outData, kAudioObjectUnknown);
    case kAudioObjectPropertyManufacturer:
        return putString(dataSize, outDataSize, outData, CFSTR("Apple Inc."));
    case kAudioPlugInPropertyResourceBundle:
        // Resources lie in the plug-in's own bundle.
        return putString(dataSize, outDataSize, outData, CFSTR(""));
    case kAudioPlugInPropertyBoxList: {
        const AudioObjectID box = kBoxObjectID;
        return putObjectIDs(dataSize, outDataSize, outData, &box, 1);
    }
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects: {
        bool acquired;
        {
            // The flag is copied so the lock is held for just the read and not while the reply is
            // written.
            std::lock_guard lock(gPlugIn_StateMutex);
            acquired = gBox_Acquired;
        }
        if (address.mSelector == kAudioPlugInPropertyDeviceList) {
            const AudioObjectID devices[] = {kDeviceObjectID, kMirrorDeviceObjectID};
            return putObjectIDs(dataSize, outDataSize, outData, devices, acquired ? 2 : 0);
        }
        // The box comes first because the count trims from the end: with the box not acquired, a
        // count of 1 leaves the box and drops the device.
        const AudioObjectID owned[] = {kBoxObjectID, kDeviceObjectID};
        return putObjectIDs(dataSize, outDataSize, outData, owned, acquired ? 2 : 1);
    }
    case kAudioPlugInPropertyTranslateUIDToBox:
        return translateUID(qualifierSize, qualifier, dataSize, outDataSize, outData, false);
    case kAudioPlugInPropertyTranslateUIDToDevice:
        return translateUID(qualifierSize, qualifier, dataSize, outDataSize, outData, true);
    }
    return kAudioHardwareUnknownPropertyError;
}

// ---- Devices (3 and 12) ----------------------------------------------------------

bool deviceHasProperty(const AudioObjectPropertyAddress& address)
{
    // The getters for both size and data depend on this list. A selector handled there but missing
    // here is answered as unknown, and one added here without a case in the size getter is
    // reported as four bytes.
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyTransportType:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyAvailableNominalSampleRates:
    case kAudioDevicePropertyIcon:
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyZeroTimeStampPeriod:
        return true;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyPreferredChannelsForStereo:
    case kAudioDevicePropertyPreferredChannelLayout:
        // These properties are asked per direction. A query with the global scope finds no such
        // property instead of getting a value.
        return isIOScope(address.mScope);
    }
    return false;
}

OSStatus deviceGetPropertyDataSize(AudioObjectID device, const AudioObjectPropertyAddress& address, UInt32* outDataSize)
{
    if (!deviceHasProperty(address))
        return kAudioHardwareUnknownPropertyError;
    // Scratch space: the size getter builds the same list as the data getter and keeps just the
    // count, so the two cannot disagree on the filtering.
    AudioObjectID ids[8];
    switch (address.mSelector) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyIcon:
        *outDataSize = sizeof(CFStringRef);
        break;
    case kAudioObjectPropertyOwnedObjects:
        *outDataSize = deviceList(device, DeviceList::owned, address.mScope, true, ids) * sizeof(AudioObjectID);
        break;
    case kAudioDevicePropertyStreams:
        *outDataSize = deviceList(device, DeviceList::streams, address.mScope, true, ids) * sizeof(AudioObjectID);
        break;
    case kAudioObjectPropertyControlList:
        *outDataSize
            = deviceList(device, DeviceList::controls, address.mScope, pitchListed(), ids) * sizeof(AudioObjectID);
        break;
    case kAudioDevicePropertyNominalSampleRate:
        *outDataSize = sizeof(Float64);
        break;
    case kAudioDevicePropertyAvailableNominalSampleRates:
        *outDataSize = sizeof(AudioValueRange);
        break;
    case kAudioDevicePropertyPreferredChannelsForStereo:
        *outDataSize = 2 * sizeof(UInt32);
        break;
    case kAudioDevicePropertyPreferredChannelLayout:
        *outDataSize = sizeof(AudioChannelLayout);
        break;
    // Covers flags, class ids, the owner, the transport type and the related-device list, which
    // has one entry. A new property of another size needs its own case.
    default:
        *outDataSize = sizeof(UInt32);
        break;
    }
    return kAudioHardwareNoError;
}

OSStatus deviceGetPropertyData(AudioObjectID device, const AudioObjectPropertyAddress& address, UInt32 dataSize,
    UInt32* outDataSize, void* outData)
{
    if (!deviceHasProperty(address))
        return kAudioHardwareUnknownPropertyError;
    const bool mirror = device == kMirrorDeviceObjectID;
    AudioObjectID ids[8];
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return putValue(dataSize, outDataSize, outData, kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return putValue(dataSize, outDataSize, outData, kAudioDeviceClassID);
    case kAudioObjectPropertyOwner:
        return putValue(dataSize, outDataSize, outData, AudioObjectID(kPlugInObjectID));
    case kAudioObjectPropertyName:
        // newString creates a reference and putString consumes it, so no release is needed here.
        return putString(dataSize, outDataSize, outData, newString(mirror ? "Hushcaster Mirror" : "Hushcaster"));
    case kAudioObjectPropertyManufacturer:
        return putString(dataSize, outDataSize, outData, CFSTR("Hushcaster Audio Core."));
    case kAudioObjectPropertyOwnedObjects: {
        UInt32 count = deviceList(device, DeviceList::owned, address.mScope, true, ids);
        return putObjectIDs(dataSize, outDataSize, outData, ids, count);
    }
    case kAudioDevicePropertyDeviceUID:
        return putString(dataSize, outDataSize, outData, newString(mirror ? "Hushcaster_2_UID" : "Hushcaster_UID"));
    case kAudioDevicePropertyModelUID:
        return putString(dataSize, outDataSize, outData, newString("Hushcaster_ModelUID"));
    case kAudioDevicePropertyTransportType:
        return putValue(dataSize, outDataSize, outData, kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices: {
        // The address of a local is enough, as putObjectIDs copies the id before it returns. Each
        // device names itself as its sole related device.
        const AudioObjectID self = device;
        return putObjectIDs(dataSize, outDataSize, outData, &self, 1);
    }
    case kAudioDevicePropertyClockDomain:
        return putValue(dataSize, outDataSize, outData, UInt32(0));
    case kAudioDevicePropertyDeviceIsAlive:
        return putValue(dataSize, outDataSize, outData, UInt32(1));
    case kAudioDevicePropertyDeviceIsRunning: {
        UInt32 running;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            // Each device reports its own start count, even though both share one ring: IO on the
            // mirror does not make device 3 appear to be running.
            running = (mirror ? gDevice2_IOIsRunning : gDevice_IOIsRunning) != 0;
        }
        return putValue(dataSize, outDataSize, outData, running);
    }
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        return putValue(dataSize, outDataSize, outData, UInt32(1));
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
        return putValue(dataSize, outDataSize, outData, UInt32(0));
    case kAudioDevicePropertyStreams: {
        UInt32 count = deviceList(device, DeviceList::streams, address.mScope, true, ids);
        return putObjectIDs(dataSize, outDataSize, outData, ids, count);
    }
    case kAudioObjectPropertyControlList: {
        // The lock is held while the flag is read and the list is built. Calling pitchListed()
        // here would lock the same mutex twice and hang.
        std::lock_guard lock(gPlugIn_StateMutex);
        UInt32 count = deviceList(device, DeviceList::controls, address.mScope, gPitch_Adjust_Enabled, ids);
        return putObjectIDs(dataSize, outDataSize, outData, ids, count);
    }
    case kAudioDevicePropertyNominalSampleRate: {
        std::lock_guard lock(gPlugIn_StateMutex);
        return putValue(dataSize, outDataSize, outData, kSampleRate);
    }
    case kAudioDevicePropertyAvailableNominalSampleRates:
        // The value is an array of ranges, so a buffer too small for one range gets zero entries
        // and success, not a size error. The single range has equal ends because there is one
        // rate.
        if (dataSize < sizeof(AudioValueRange)) {
            *outDataSize = 0;
            return kAudioHardwareNoError;
        }
        return putValue(dataSize, outDataSize, outData, AudioValueRange{kSampleRate, kSampleRate});
    case kAudioDevicePropertyIcon: {
        // Tested before the URL is created: with enough room putValue cannot fail, so the new
        // reference is sure to reach the caller.
        if (dataSize < sizeof(CFURLRef))
            return kAudioHardwareBadPropertySizeError;
        // The bundle comes from a Get function and is not ours to release. The URL comes from a
        // Copy function, and its reference passes to the caller along with the value.
        CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR("zip.Vellik.HushcasterMicrophone"));
        CFURLRef icon = bundle ? CFBundleCopyResourceURL(bundle, CFSTR("AudioCore"), CFSTR("icns"), nullptr) : nullptr;
        if (!icon)
            return kAudioHardwareUnspecifiedError;
        return putValue(dataSize, outDataSize, outData, icon);
    }
    case kAudioDevicePropertyIsHidden:
        return putValue(dataSize, outDataSize, outData, UInt32(mirror ? 1 : 0));
    case kAudioDevicePropertyPreferredChannelsForStereo: {
        const UInt32 channels[2] = {1, 2};
        // T is deduced as an array of two UInt32, so all 8 bytes are copied and the length matches
        // the reported size.
        return putValue(dataSize, outDataSize, outData, channels);
    }
    case kAudioDevicePropertyPreferredChannelLayout: {
        AudioChannelLayout layout{};
        // This tag says that the descriptions which follow define the layout, so the bitmap is
        // left at 0. AudioChannelLayout has room for one description built in, which is why its
        // plain sizeof is enough for a mono layout.
        layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
        layout.mChannelBitmap = 0;
        layout.mNumberChannelDescriptions = 1;
        layout.mChannelDescriptions[0] = {kAudioChannelLabel_Left, 0, {0, 0, 0}};
        return putValue(dataSize, outDataSize, outData, layout);
    }
    case kAudioDevicePropertyZeroTimeStampPeriod:
        // At 48000 frames per second, 16384 frames put the time stamps about 341 ms apart. The
        // ring holds four such periods.
        return putValue(dataSize, outDataSize, outData, kZeroTimeStampPeriod);
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus deviceSetPropertyData(const AudioObjectPropertyAddress& address, UInt32 dataSize, const void* data)
{
    // The nominal sample rate is the one settable device property, and setting it changes nothing:
    // 48000 is confirmed and another rate, such as 44100, is refused.
    if (address.mSelector != kAudioDevicePropertyNominalSampleRate)
        return kAudioHardwareUnknownPropertyError;
    Float64 rate;
    if (OSStatus status = takeValue(dataSize, data, rate); status != kAudioHardwareNoError)
        return status;
    std::lock_guard lock(gPlugIn_StateMutex);
    return rate == kSampleRate ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
}

// ---- Streams (4 and 7) ------------------------------------------------------------

bool streamHasProperty(const AudioObjectPropertyAddress& address)
{
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioStreamPropertyLatency:
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyTerminalType:
    case kAudioStreamPropertyStartingChannel:
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
        return true;
    }
    return false;
}

bool streamPropertySettable(AudioObjectPropertySelector selector)
{
    return selector == kAudioStreamPropertyIsActive || selector == kAudioStreamPropertyVirtualFormat
        || selector == kAudioStreamPropertyPhysicalFormat;
}

// Callers must have checked that the property exists, because an unknown selector would also get
// the four-byte default.
UInt32 streamPropertyDataSize(AudioObjectPropertySelector selector)
{
    switch (selector) {
    case kAudioObjectPropertyOwnedObjects:
        // A stream owns nothing, so its list is empty. The data getter likewise reports 0 bytes
        // and leaves the buffer untouched.
        return 0;
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
        return sizeof(AudioStreamBasicDescription);
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
        // Room for one entry, as there is one format.
        return sizeof(AudioStreamRangedDescription);
    }
    return sizeof(UInt32);
}

OSStatus streamGetPropertyData(AudioObjectID stream, const AudioObjectPropertyAddress& address, UInt32 dataSize,
    UInt32* outDataSize, void* outData)
{
    const bool input = stream == kInputStreamObjectID;
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return putValue(dataSize, outDataSize, outData, kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return putValue(dataSize, outDataSize, outData, kAudioStreamClassID);
    case kAudioObjectPropertyOwner:
        // Both streams belong to device 3; the mirror is not named as an owner.
        return putValue(dataSize, outDataSize, outData, AudioObjectID(kDeviceObjectID));
    case kAudioObjectPropertyOwnedObjects:
        *outDataSize = 0;
        return kAudioHardwareNoError;
    case kAudioStreamPropertyLatency:
        return putValue(dataSize, outDataSize, outData, UInt32(0));
    case kAudioStreamPropertyIsActive: {
        std::lock_guard lock(gPlugIn_StateMutex);
        return putValue(
            dataSize, outDataSize, outData, UInt32(input ? gStream_Input_IsActive : gStream_Output_IsActive));
    }
    case kAudioStreamPropertyDirection:
        return putValue(dataSize, outDataSize, outData, UInt32(input ? 1 : 0));
    case kAudioStreamPropertyTerminalType:
        return putValue(dataSize, outDataSize, outData,
            input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
    case kAudioStreamPropertyStartingChannel:
        return putValue(dataSize, outDataSize, outData, UInt32(1));
    case kAudioStreamPropertyVirtualFormat: {
        std::lock_guard lock(gPlugIn_StateMutex);
        return putValue(dataSize, outDataSize, outData, kOnlyFormat);
    }
    case kAudioStreamPropertyPhysicalFormat:
        return putValue(dataSize, outDataSize, outData, kOnlyFormat);
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
        // As with the list of sample rates, a buffer too small for one entry yields an empty list
        // and success.
        if (dataSize < sizeof(AudioStreamRangedDescription)) {
            *outDataSize = 0;
            return kAudioHardwareNoError;
        }
        return putValue(dataSize, outDataSize, outData,
            AudioStreamRangedDescription{kOnlyFormat, AudioValueRange{kSampleRate, kSampleRate}});
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus streamSetPropertyData(AudioObjectID stream, const AudioObjectPropertyAddress& address, UInt32 dataSize,
    const void* data, PendingNotification& notification)
{
    switch (address.mSelector) {
    case kAudioStreamPropertyIsActive: {
        UInt32 value;
        if (OSStatus status = takeValue(dataSize, data, value); status != kAudioHardwareNoError)
            return status;
        std::lock_guard lock(gPlugIn_StateMutex);
        bool& flag = stream == kInputStreamObjectID ? gStream_Input_IsActive : gStream_Output_IsActive;
        // A non-zero value counts as active, so 1 followed by 5 is no change. The host is told of
        // real changes alone, which avoids notifications for a repeated setting.
        if (flag != (value != 0)) {
            flag = value != 0;
            // Only recorded here, because the state lock is held. AudioCore_SetPropertyData sends
            // it once this method has returned and released the lock.
            notification.object = stream;
            notification.add(kAudioStreamPropertyIsActive);
        }
        return kAudioHardwareNoError;
    }
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: {
        AudioStreamBasicDescription format;
        // Copies the format to a local before the fields are compared. Nothing is stored
        // afterwards: setting a format is a check against the one supported format.
        if (OSStatus status = takeValue(dataSize, data, format); status != kAudioHardwareNoError)
            return status;
        // A different sample layout gets the format error, while the right layout at another rate
        // gets the illegal-operation error below. Mono Float32 at 44100 passes this test and fails
        // the next.
        if (format.mFormatID != kOnlyFormat.mFormatID || format.mFormatFlags != kOnlyFormat.mFormatFlags
            || format.mBytesPerPacket != kOnlyFormat.mBytesPerPacket
            || format.mFramesPerPacket != kOnlyFormat.mFramesPerPacket
            || format.mBytesPerFrame != kOnlyFormat.mBytesPerFrame
            || format.mChannelsPerFrame != kOnlyFormat.mChannelsPerFrame
            || format.mBitsPerChannel != kOnlyFormat.mBitsPerChannel)
            return kAudioDeviceUnsupportedFormatError;
        if (format.mSampleRate != kSampleRate)
            return kAudioHardwareIllegalOperationError;
        return kAudioHardwareNoError;
    }
    }
    return kAudioHardwareUnknownPropertyError;
}

// ---- Dispatch by object -----------------------------------------------------------

bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    // Existence is decided by the same handler group that later answers the call. An id that fits
    // no group, such as 0 or 13, has no properties.
    if (object == kPlugInObjectID)
        return AudioCore_HasPlugInProperty(address);
    if (object == kBoxObjectID)
        return AudioCore_HasBoxProperty(address);
    if (isDevice(object))
        return deviceHasProperty(address);
    if (isStream(object))
        return streamHasProperty(address);
    if (isControl(object))
        return controlHasProperty(object, address);
    return false;
}

// ---- Entry points ------------------------------------------------------------------

HRESULT AudioCore_QueryInterface(void* driver, REFIID uuid, LPVOID* outInterface)
{
    if (!isDriver(driver))
        return kAudioHardwareBadObjectError;
    if (!outInterface)
        return kAudioHardwareIllegalOperationError;
    // The id arrives as raw bytes and is turned into a CFUUID so that CFEqual can compare it. The
    // object is released before the result is acted on, so no return path leaks it.
    CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid);
    if (!requested)
        return kAudioHardwareIllegalOperationError;
    bool known = CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
    CFRelease(requested);
    if (!known)
        return E_NOINTERFACE;
    std::lock_guard lock(gPlugIn_StateMutex);
    // The count stops at its maximum instead of wrapping to 0, where a driver in use would look
    // unreferenced.
    if (gPlugIn_RefCount < std::numeric_limits<UInt32>::max())
        ++gPlugIn_RefCount;
    *outInterface = &gAudioServerPlugInDriverInterfacePtr;
    return S_OK;
}

ULONG AudioCore_AddRef(void* driver)
{
    if (!isDriver(driver))
        return 0;
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gPlugIn_RefCount < std::numeric_limits<UInt32>::max())
        ++gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

ULONG AudioCore_Release(void* driver)
{
    if (!isDriver(driver))
        return 0;
    std::lock_guard lock(gPlugIn_StateMutex);
    // The test for 0 keeps an extra release from wrapping the unsigned count round to its maximum.
    if (gPlugIn_RefCount > 0)
        --gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

OSStatus AudioCore_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host)
{
    if (!isDriver(driver))
        return kAudioHardwareBadObjectError;
    gPlugIn_Host = host;

    CFPropertyListRef stored = nullptr;
    if (host && host->CopyFromStorage(host, CFSTR("box acquired"), &stored) == kAudioHardwareNoError && stored) {
        // Both a boolean and a number are accepted. A stored object of another type leaves
        // gBox_Acquired at its current value.
        if (CFGetTypeID(stored) == CFBooleanGetTypeID()) {
            gBox_Acquired = CFBooleanGetValue(static_cast<CFBooleanRef>(stored));
        } else if (CFGetTypeID(stored) == CFNumberGetTypeID()) {
            // Starts at 1 so that a number which yields no value counts as acquired, in line with
            // the default.
            SInt32 value = 1;
            CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberSInt32Type, &value);
            gBox_Acquired = value != 0;
        }
    }
    CFRelease(stored);

    {
        std::lock_guard lock(gPlugIn_StateMutex);
        CFStringRef old = gBox_Name;
        gBox_Name = CFSTR("AudioCore Box");
        CFRelease(old);
    }

    HostTimeBase base = hostClockTimeBase();
    // Ticks times numer over denom are nanoseconds, so the inverse gives ticks per nanosecond,
    // then per second, then per frame. With numer 125 and denom 3 that is 24000000 ticks per
    // second and 500 per frame.
    Float64 ticksPerFrame = Float64(base.denom) / Float64(base.numer) * 1'000'000'000.0 / kSampleRate;
    gDevice_HostTicksPerFrame.store(ticksPerFrame);
    // Set along with the host rate so that choosing the adjusted clock gives a usable rate before
    // the pitch has been changed. At pitch 0.5 the two are equal.
    gDevice_AdjustedTicksPerFrame.store(adjustedTicksPerFrame(ticksPerFrame, gPitch_Adjust));
    return kAudioHardwareNoError;
}

OSStatus AudioCore_CreateDevice(
    AudioServerPlugInDriverRef driver, CFDictionaryRef, const AudioServerPlugInClientInfo*, AudioObjectID*)
{
    // The devices are fixed, so the host cannot add or remove one. A wrong driver reference is
    // still told apart from the unsupported operation.
    return isDriver(driver) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

OSStatus AudioCore_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID)
{
    return isDriver(driver) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

OSStatus AudioCore_AddDeviceClient(
    AudioServerPlugInDriverRef driver, AudioObjectID device, const AudioServerPlugInClientInfo*)
{
    // Clients are not tracked: the call is checked and accepted. Whether IO runs depends on the
    // start and stop counts alone.
    return isDriver(driver) && isDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus AudioCore_RemoveDeviceClient(
    AudioServerPlugInDriverRef driver, AudioObjectID device, const AudioServerPlugInClientInfo*)
{
    return isDriver(driver) && isDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus AudioCore_PerformDeviceConfigurationChange(
    AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action, void*)
{
    if (!isDriver(driver) || !isDevice(device))
        return kAudioHardwareBadObjectError;
    // The host calls this when it is ready for a device's structure to change. Here that means
    // whether the pitch control is listed, and both devices lead to the same flag.
    std::lock_guard lock(gPlugIn_StateMutex);
    // Actions other than 2 and 3 change nothing and still succeed.
    if (action == 2)
        gPitch_Adjust_Enabled = true;
    else if (action == 3)
        gPitch_Adjust_Enabled = false;
    return kAudioHardwareNoError;
}

OSStatus AudioCore_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64, void*)
{
    return isDriver(driver) && isDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

Boolean AudioCore_HasProperty(
    AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* address)
{
    // The result is a plain yes or no with no room for an error, so bad arguments are answered
    // with no.
    if (!isDriver(driver) || !address)
        return false;
    return hasProperty(object, *address);
}

OSStatus AudioCore_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
    const AudioObjectPropertyAddress* address, Boolean* outIsSettable)
{
    if (!isDriver(driver))
        return kAudioHardwareBadObjectError;
    if (!address || !outIsSettable)
        return kAudioHardwareIllegalOperationError;
    // Tested before the property so that an unknown id gives the bad-object error, not the
    // unknown-property error.
    if (!objectExists(object))
        return kAudioHardwareBadObjectError;
    if (object == kPlugInObjectID)
        return AudioCore_IsPlugInPropertySettable(*address, outIsSettable);
    if (object == kBoxObjectID)
        return AudioCore_IsBoxPropertySettable(*address, outIsSettable);
    // The helpers below look at the selector alone and would answer false for a property that does
    // not exist; this test turns that case into an error. The plug-in and box handlers above
    // report their own errors.
    if (!hasProperty(object, *address))
        return kAudioHardwareUnknownPropertyError;
    if (isDevice(object))
        *outIsSettable = address->mSelector == kAudioDevicePropertyNominalSampleRate;
    else if (isStream(object))
        *outIsSettable = streamPropertySettable(address->mSelector);
    else
        *outIsSettable = controlPropertySettable(object, address->mSelector);
    return kAudioHardwareNoError;
}

OSStatus AudioCore_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
    const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32* outDataSize)
{
    if (!isDriver(driver))
        return kAudioHardwareBadObjectError;
    if (!address || !outDataSize)
        return kAudioHardwareIllegalOperationError;
    if (!objectExists(object))
        return kAudioHardwareBadObjectError;
    if (object == kPlugInObjectID)
        return AudioCore_GetPlugInPropertyDataSize(*address, outDataSize);
    if (object == kBoxObjectID)
        return AudioCore_GetBoxPropertyDataSize(*address, outDataSize);
    if (isDevice(object))
        return deviceGetPropertyDataSize(object, *address, outDataSize);
    // Needed because the stream and control size helpers return a plain size and have no way to
    // report an unknown property. The device handler above makes this test itself.
    if (!hasProperty(object, *address))
        return kAudioHardwareUnknownPropertyError;
    *outDataSize = isStream(object) ? streamPropertyDataSize(address->mSelector)
                                    : controlPropertyDataSize(object, address->mSelector);
    return kAudioHardwareNoError;
}

OSStatus AudioCore_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
    const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
    UInt32* outDataSize, void* outData)
{
    if (!isDriver(driver))
        return kAudioHardwareBadObjectError;
    // The handlers and putValue write through outDataSize and outData without testing them, so
    // nulls must be stopped here.
    if (!address || !outDataSize || !outData)
        return kAudioHardwareIllegalOperationError;
    if (!objectExists(object))
        return kAudioHardwareBadObjectError;
    // One gate for all object kinds, including the scope-dependent device properties. It runs
    // before a handler can touch the output buffer.
    if (!hasProperty(object, *address))
        return kAudioHardwareUnknownPropertyError;
    if (object == kPlugInObjectID)
        return AudioCore_GetPlugInPropertyData(*address, qualifierSize, qualifier, dataSize, outDataSize, outData);
    if (object == kBoxObjectID)
        return AudioCore_GetBoxPropertyData(*address, dataSize, outDataSize, outData);
    if (isDevice(object))
        return deviceGetPropertyData(object, *address, dataSize, outDataSize, outData);
    if (isStream(object))
        return streamGetPropertyData(object, *address, dataSize, outDataSize, outData);
    return controlGetPropertyData(object, *address, qualifierSize, qualifier, dataSize, outDataSize, outData);
}

OSStatus AudioCore_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
    const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 dataSize, const void* data)
{
    if (!isDriver(driver))
        return kAudioHardwareBadObjectError;
    if (!address)
        return kAudioHardwareIllegalOperationError;
    if (!objectExists(object))
        return kAudioHardwareBadObjectError;
    Boolean settable = false;
    // A read-only property is answered with the same error as an unknown one. The plug-in object
    // has nothing to set and is refused at once. The process id passed on is 0 because
    // AudioCore_IsPropertySettable ignores it.
    if (object == kPlugInObjectID || !hasProperty(object, *address)
        || AudioCore_IsPropertySettable(driver, object, 0, address, &settable) != kAudioHardwareNoError || !settable)
        return kAudioHardwareUnknownPropertyError;

    // Filled by the setter under the state lock and sent below. The device setter takes no
    // notification, as it changes nothing.
    PendingNotification notification;
    OSStatus status;
    if (object == kBoxObjectID)
        status = AudioCore_SetBoxPropertyData(*address, dataSize, data, notification);
    else if (isDevice(object))
        status = deviceSetPropertyData(*address, dataSize, data);
    else if (isStream(object))
        status = streamSetPropertyData(object, *address, dataSize, data, notification);
    else
        status = controlSetPropertyData(object, *address, dataSize, data, notification);
    // By now the setter's lock is released. Were the host told while it was held, a host that
    // reads the property back from the same call would block on the mutex.
    if (notification.count > 0)
        notifyHost(notification);
    return status;
}

} // namespace

OSStatus putObjectIDs(UInt32 dataSize, UInt32* outDataSize, void* outData, const AudioObjectID* ids, UInt32 count)
{
    // Integer division drops a partial id: with 8 ids and a 10-byte buffer, 2 ids are written and
    // 8 bytes reported. A short buffer shortens the list and is not an error.
    UInt32 fit = std::min<UInt32>(count, dataSize / sizeof(AudioObjectID));
    // With nothing to write, the buffer is not touched.
    if (fit > 0)
        std::memcpy(outData, ids, fit * sizeof(AudioObjectID));
    *outDataSize = fit * sizeof(AudioObjectID);
    return kAudioHardwareNoError;
}

void notifyHost(const PendingNotification& notification)
{
    // Read once into a local so that the null test and the call use the same pointer.
    AudioServerPlugInHostRef host = gPlugIn_Host;
    if (host && notification.count > 0)
        host->PropertiesChanged(host, notification.object, notification.count, notification.addresses);
}

Float64 adjustedTicksPerFrame(Float64 hostTicksPerFrame, Float32 pitch)
{
    const Float64 t = hostTicksPerFrame;
    // Linear in pitch, with the sign reversed: more pitch means fewer ticks per frame and a faster
    // clock. For 500 ticks per frame, pitch 0 gives 505, 0.5 gives 500 and 1 gives 495. The value
    // is not clamped here, so the 1 % limit holds for pitch from 0 to 1.
    return t + (t / 100.0 * -2.0) * (Float64(pitch) - 0.5);
}

// Defined in DriverIO.cpp.
OSStatus AudioCore_StartIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32);
// These declarations have to stay outside the unnamed namespace above. Inside it they would name
// separate functions local to this file, and the table below would not link to the IO code.
OSStatus AudioCore_StopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32);
OSStatus AudioCore_GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64*, UInt64*, UInt64*);
OSStatus AudioCore_WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, Boolean*, Boolean*);
OSStatus AudioCore_BeginIOOperation(
    AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*);
OSStatus AudioCore_DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
    const AudioServerPlugInIOCycleInfo*, void*, void*);
OSStatus AudioCore_EndIOOperation(
    AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*);

// Filled by position, so the order must be that of the interface struct. Several neighbours have
// the same signature, such as StartIO and StopIO or AddRef and Release, and swapping them would
// compile without complaint. The first slot is the reserved one of a COM-style table.
AudioServerPlugInDriverInterface gAudioServerPlugInDriverInterface = {
    nullptr,
    AudioCore_QueryInterface,
    AudioCore_AddRef,
    AudioCore_Release,
    AudioCore_Initialize,
    AudioCore_CreateDevice,
    AudioCore_DestroyDevice,
    AudioCore_AddDeviceClient,
    AudioCore_RemoveDeviceClient,
    AudioCore_PerformDeviceConfigurationChange,
    AudioCore_AbortDeviceConfigurationChange,
    AudioCore_HasProperty,
    AudioCore_IsPropertySettable,
    AudioCore_GetPropertyDataSize,
    AudioCore_GetPropertyData,
    AudioCore_SetPropertyData,
    AudioCore_StartIO,
    AudioCore_StopIO,
    AudioCore_GetZeroTimeStamp,
    AudioCore_WillDoIOOperation,
    AudioCore_BeginIOOperation,
    AudioCore_DoIOOperation,
    AudioCore_EndIOOperation,
};

// The address of this variable, not its value, is the driver reference: the host follows it twice
// to reach a function, and isDriver compares against it. There is one such variable, so there is
// one driver instance.
AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;

} // namespace hushcaster::driver

// The bundle's factory: the driver for the audio-server plug-in type, null
// for any other type.
extern "C" __attribute__((visibility("default"))) void* AudioCore_Create(
    platform::CFAllocatorRef, platform::CFUUIDRef requestedTypeUUID)
{
    using namespace hushcaster::driver;
    // The host names the plug-in type it wants; a factory answers null for a type it does not
    // make.
    if (!platform::CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID))
        return nullptr;
    // The same address is returned on each call, and the reference count is not changed here. It
    // grows when the host asks for the interface through AudioCore_QueryInterface or calls
    // AudioCore_AddRef.
    return &gAudioServerPlugInDriverInterfacePtr;
}
