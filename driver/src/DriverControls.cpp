// The six controls of device "Hushcaster" (one shared gain, one shared mute,
// pitch and clock source) and the box.

#include "DriverState.h"

#include <algorithm>
#include <cmath>

namespace hushcaster::driver {

namespace {

// Two seconds, in the nanoseconds globalQueueAfter is given.
constexpr UInt64 kIdentifyNotificationDelayNanoseconds = 2'000'000'000;

// The input and output volume are two objects over one stored gain, so the code below asks for the
// kind of control and not for the side.
bool isVolume(AudioObjectID control)
{
    return control == kInputVolumeObjectID || control == kOutputVolumeObjectID;
}

bool isMute(AudioObjectID control)
{
    return control == kInputMuteObjectID || control == kOutputMuteObjectID;
}

// The general class a host can fall back on when it doesn't know the specific one. What is neither
// volume, mute nor pitch is taken for the clock source.
AudioClassID controlBaseClass(AudioObjectID control)
{
    if (isVolume(control))
        return kAudioLevelControlClassID;
    if (isMute(control))
        return kAudioBooleanControlClassID;
    // The pitch control is presented as a stereo pan, and gives that class both here and in
    // controlClass.
    if (control == kPitchControlObjectID)
        return kAudioStereoPanControlClassID;
    return kAudioSelectorControlClassID;
}

AudioClassID controlClass(AudioObjectID control)
{
    if (isVolume(control))
        return kAudioVolumeControlClassID;
    if (isMute(control))
        return kAudioMuteControlClassID;
    if (control == kPitchControlObjectID)
        return kAudioStereoPanControlClassID;
    return kAudioClockSourceControlClassID;
}

// The scope comes from the device's own object list, so the two can't disagree; a control missing
// from the list counts as global.
AudioObjectPropertyScope controlScope(AudioObjectID control)
{
    for (const DeviceObjectListEntry& row : kDevice_ObjectList)
        if (row.objectID == control)
            return row.scope;
    return kAudioObjectPropertyScopeGlobal;
}

Float32 decibelsOf(Float32 gain)
{
    // The logarithm of 0 is minus infinity, so gains at or below the minimum report the lowest
    // level instead. A gain of 0.5 gives about -6 dB.
    return gain <= kVolumeMinGain ? kVolumeMinDecibels : 20.0f * std::log10(gain);
}

// A new gain; NaN when the value is not a finite number.
Float32 gainFromDecibels(Float32 decibels)
{
    if (!std::isfinite(decibels))
        return NAN;
    // The bottom of the range is true silence, not the small gain the formula would give.
    if (decibels <= kVolumeMinDecibels)
        return 0.0f;
    // The control only attenuates: levels above 0 dB are held at unity gain.
    if (decibels > 0.0f)
        return 1.0f;
    // For example, -20 dB gives 10^-1 = 0.1.
    return std::pow(10.0f, decibels / 20.0f);
}

// The scalar runs straight in decibels over a range of 64: 1 gives 0 dB and gain 1, 0.5 gives -32
// dB and a gain of about 0.025. NaN and infinities come back as NaN, which the setter refuses.
Float32 gainFromScalar(Float32 scalar)
{
    if (!std::isfinite(scalar))
        return NAN;
    Float32 decibels = std::fma(64.0f, scalar, -64.0f);
    if (decibels <= kVolumeMinDecibels)
        return 0.0f;
    // A scalar above 1 would give positive decibels and a gain above 1; the cap holds it at unity.
    return std::min(std::pow(10.0f, decibels / 20.0f), 1.0f);
}

} // namespace

// ---- Controls (5 to 11) -------------------------------------------------------------

bool controlHasProperty(AudioObjectID control, const AudioObjectPropertyAddress& address)
{
    // Only the selector is looked at, not the scope or element of the address. The first six
    // properties belong to every control, the rest to one kind each.
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioControlPropertyScope:
    case kAudioControlPropertyElement:
        return true;
    case kAudioLevelControlPropertyScalarValue:
    case kAudioLevelControlPropertyDecibelValue:
    case kAudioLevelControlPropertyDecibelRange:
    case kAudioLevelControlPropertyConvertScalarToDecibels:
    case kAudioLevelControlPropertyConvertDecibelsToScalar:
        return isVolume(control);
    case kAudioBooleanControlPropertyValue:
        return isMute(control);
    case kAudioStereoPanControlPropertyValue:
        return control == kPitchControlObjectID;
    case kAudioSelectorControlPropertyCurrentItem:
    case kAudioSelectorControlPropertyAvailableItems:
    case kAudioSelectorControlPropertyItemName:
        return control == kClockSourceObjectID;
    }
    return false;
}

// The control is ignored: this tells whether such a property can be written, not whether this
// control has it. The list has to match the cases of controlSetPropertyData.
bool controlPropertySettable(AudioObjectID, AudioObjectPropertySelector selector)
{
    switch (selector) {
    case kAudioLevelControlPropertyScalarValue:
    case kAudioLevelControlPropertyDecibelValue:
    case kAudioBooleanControlPropertyValue:
    case kAudioStereoPanControlPropertyValue:
    case kAudioSelectorControlPropertyCurrentItem:
        return true;
    }
    return false;
}

// The sizes must agree with what controlGetPropertyData writes for the same selector, since a host
// asks for the size first and allocates by it.
UInt32 controlPropertyDataSize(AudioObjectID, AudioObjectPropertySelector selector)
{
    switch (selector) {
    case kAudioObjectPropertyOwnedObjects:
        return 0;
    case kAudioLevelControlPropertyDecibelRange:
        return sizeof(AudioValueRange);
    case kAudioSelectorControlPropertyAvailableItems:
        return 2 * sizeof(UInt32);
    case kAudioSelectorControlPropertyItemName:
        return sizeof(CFStringRef);
    }
    // Class IDs, scope, element, owner, switches and the Float32 values all take four bytes. An
    // unknown selector gets this size too, so it is no test of whether a property exists.
    return sizeof(UInt32);
}

// Chooses by selector alone; whether the control has the property is for controlHasProperty to
// say. Values that can change are read under gPlugIn_StateMutex, the mutex the setters hold while
// storing.
OSStatus controlGetPropertyData(AudioObjectID control, const AudioObjectPropertyAddress& address,
    UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outDataSize, void* outData)
{
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return putValue(dataSize, outDataSize, outData, controlBaseClass(control));
    case kAudioObjectPropertyClass:
        return putValue(dataSize, outDataSize, outData, controlClass(control));
    case kAudioObjectPropertyOwner:
        return putValue(dataSize, outDataSize, outData, AudioObjectID(kDeviceObjectID));
    case kAudioObjectPropertyOwnedObjects:
        *outDataSize = 0;
        return kAudioHardwareNoError;
    case kAudioControlPropertyScope:
        return putValue(dataSize, outDataSize, outData, controlScope(control));
    case kAudioControlPropertyElement:
        return putValue(dataSize, outDataSize, outData, kAudioObjectPropertyElementMain);
    case kAudioLevelControlPropertyScalarValue: {
        Float32 gain;
        {
            // The lock already orders this read after the setter's store, so a relaxed load is
            // enough. It is dropped before the logarithm.
            std::lock_guard lock(gPlugIn_StateMutex);
            gain = gVolume_Master_Value.load(std::memory_order_relaxed);
        }
        // The inverse of gainFromScalar: a gain of about 0.025 is -32 dB, and (-32 + 64) / 64 =
        // 0.5. Silence is handled apart, as its logarithm is minus infinity.
        Float32 scalar = gain <= kVolumeMinGain ? 0.0f : (20.0f * std::log10(gain) + 64.0f) / 64.0f;
        return putValue(dataSize, outDataSize, outData, scalar);
    }
    case kAudioLevelControlPropertyDecibelValue: {
        Float32 gain;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            gain = gVolume_Master_Value.load(std::memory_order_relaxed);
        }
        return putValue(dataSize, outDataSize, outData, decibelsOf(gain));
    }
    case kAudioLevelControlPropertyDecibelRange:
        return putValue(dataSize, outDataSize, outData, AudioValueRange{kVolumeMinDecibels, 0.0});
    case kAudioLevelControlPropertyConvertScalarToDecibels: {
        // The caller's value arrives in the buffer and is converted in place
        // by the square law.
        if (dataSize < sizeof(Float32))
            return kAudioHardwareBadPropertySizeError;
        Float32 scalar;
        // The buffer is untyped and need not be aligned for a float, hence the copy.
        std::memcpy(&scalar, outData, sizeof scalar);
        scalar = std::clamp(scalar, 0.0f, 1.0f);
        // Half way, 0.5 gives 64 × 0.25 - 64 = -48 dB. The curve belongs to the two conversion
        // properties; the stored scalar value is straight in decibels.
        return putValue(dataSize, outDataSize, outData, 64.0f * scalar * scalar - 64.0f);
    }
    case kAudioLevelControlPropertyConvertDecibelsToScalar: {
        // The same buffer carries the question in and the answer out, so it must hold a float
        // before anything is read.
        if (dataSize < sizeof(Float32))
            return kAudioHardwareBadPropertySizeError;
        Float32 decibels;
        std::memcpy(&decibels, outData, sizeof decibels);
        // Keeps the value under the root between 0 and 1.
        decibels = std::clamp(decibels, -64.0f, 0.0f);
        // Undoes the square law: -48 dB gives the root of 16 / 64, which is 0.5.
        return putValue(dataSize, outDataSize, outData, std::sqrt((decibels + 64.0f) / 64.0f));
    }
    case kAudioBooleanControlPropertyValue: {
        std::lock_guard lock(gPlugIn_StateMutex);
        return putValue(dataSize, outDataSize, outData, UInt32(gMute_Master_Value.load(std::memory_order_relaxed)));
    }
    case kAudioStereoPanControlPropertyValue: {
        // gPitch_Adjust is a plain variable, so here the lock itself is what keeps the read from
        // racing a write.
        std::lock_guard lock(gPlugIn_StateMutex);
        return putValue(dataSize, outDataSize, outData, gPitch_Adjust);
    }
    case kAudioSelectorControlPropertyCurrentItem: {
        std::lock_guard lock(gPlugIn_StateMutex);
        return putValue(dataSize, outDataSize, outData, gClockSource_Value.load(std::memory_order_relaxed));
    }
    case kAudioSelectorControlPropertyAvailableItems: {
        // These are the only two values the setter stores, and the only two that have a name
        // below.
        const AudioObjectID items[2] = {0, 1};
        return putObjectIDs(dataSize, outDataSize, outData, items, 2);
    }
    case kAudioSelectorControlPropertyItemName: {
        // The item whose name is wanted comes in the qualifier, which must be exactly one UInt32.
        if (!qualifier || qualifierSize != sizeof(UInt32) || dataSize < sizeof(CFStringRef))
            return kAudioHardwareBadPropertySizeError;
        UInt32 item;
        std::memcpy(&item, qualifier, sizeof item);
        if (item > 1)
            return kAudioHardwareIllegalOperationError;
        // Constant strings live as long as the driver is loaded, so they need no retain before a
        // caller that will release them.
        return putValue(
            dataSize, outDataSize, outData, item == 0 ? CFSTR("Internal Fixed") : CFSTR("Internal Adjustable"));
    }
    }
    return kAudioHardwareUnknownPropertyError;
}

// Checks the value, stores it under the lock and notes in notification what changed; sending that
// is left to the caller. Writing the value already held succeeds and adds no property, so clients
// aren't woken for nothing.
OSStatus controlSetPropertyData(AudioObjectID control, const AudioObjectPropertyAddress& address, UInt32 dataSize,
    const void* data, PendingNotification& notification)
{
    notification.object = control;
    switch (address.mSelector) {
    case kAudioLevelControlPropertyScalarValue:
    case kAudioLevelControlPropertyDecibelValue: {
        Float32 value;
        if (OSStatus status = takeValue(dataSize, data, value); status != kAudioHardwareNoError)
            return status;
        // Both properties end in the same linear gain, so whichever was written last decides what
        // both read back.
        Float32 gain = address.mSelector == kAudioLevelControlPropertyScalarValue ? gainFromScalar(value)
                                                                                 : gainFromDecibels(value);
        // A gain that is not a number would reach every sample a client records.
        if (std::isnan(gain))
            return kAudioHardwareIllegalOperationError;
        // Taken only once the value is known to be good, so a refused write neither waits for the
        // lock nor changes anything.
        std::lock_guard lock(gPlugIn_StateMutex);
        if (gain != gVolume_Master_Value.load(std::memory_order_relaxed)) {
            gVolume_Master_Value.store(gain, std::memory_order_relaxed);
            // Scalar and decibels are two views of one gain, so a change to either is a change to
            // both.
            notification.add(kAudioLevelControlPropertyScalarValue);
            notification.add(kAudioLevelControlPropertyDecibelValue);
        }
        return kAudioHardwareNoError;
    }
    case kAudioBooleanControlPropertyValue: {
        UInt32 value;
        if (OSStatus status = takeValue(dataSize, data, value); status != kAudioHardwareNoError)
            return status;
        std::lock_guard lock(gPlugIn_StateMutex);
        // Any nonzero value means muted; going from 1 to 5 is therefore no change.
        if ((value != 0) != gMute_Master_Value.load(std::memory_order_relaxed)) {
            gMute_Master_Value.store(value != 0, std::memory_order_relaxed);
            notification.add(kAudioBooleanControlPropertyValue);
        }
        return kAudioHardwareNoError;
    }
    case kAudioStereoPanControlPropertyValue: {
        Float32 value;
        if (OSStatus status = takeValue(dataSize, data, value); status != kAudioHardwareNoError)
            return status;
        // A pitch that is not a number would break the clock of the audio server.
        if (!std::isfinite(value))
            return kAudioHardwareIllegalOperationError;
        // The finite check has to come first, because clamp hands NaN back unchanged.
        Float32 pitch = std::clamp(value, 0.0f, 1.0f);
        std::lock_guard lock(gPlugIn_StateMutex);
        if (pitch != gPitch_Adjust) {
            gPitch_Adjust = pitch;
            // The clock works from this derived rate, not from the pitch, so it is recomputed
            // under the same lock; otherwise the slider would move and the clock would not.
            gDevice_AdjustedTicksPerFrame.store(adjustedTicksPerFrame(gDevice_HostTicksPerFrame.load(), pitch));
            notification.add(kAudioStereoPanControlPropertyValue);
        }
        return kAudioHardwareNoError;
    }
    case kAudioSelectorControlPropertyCurrentItem: {
        UInt32 value;
        if (OSStatus status = takeValue(dataSize, data, value); status != kAudioHardwareNoError)
            return status;
        // Folds every nonzero value to 1, so the stored item is one that the list of available
        // items contains.
        UInt32 item = value != 0 ? 1 : 0;
        std::lock_guard lock(gPlugIn_StateMutex);
        if (item != gClockSource_Value.load(std::memory_order_relaxed)) {
            gClockSource_Value.store(item, std::memory_order_relaxed);
            notification.add(kAudioSelectorControlPropertyCurrentItem);
            // The pitch control is shown or hidden by a configuration change
            // that the host performs with IO paused.
            UInt64 action = item == 1 ? 2 : 3;
            // Queued, because the state lock is held here and a host called directly could come
            // back into the driver for it. The action is captured by value, as the local is gone
            // when the block runs: 2 after a change to item 1, 3 after a change to item 0.
            globalQueueAsync([action] {
                // Read when the block runs; without a host there is nobody to ask and the change
                // of item simply stands.
                AudioServerPlugInHostRef host = gPlugIn_Host;
                if (host)
                    host->RequestDeviceConfigurationChange(host, kDeviceObjectID, action, nullptr);
            });
        }
        return kAudioHardwareNoError;
    }
    }
    return kAudioHardwareUnknownPropertyError;
}

// ---- Box (2) ------------------------------------------------------------------------

bool AudioCore_HasBoxProperty(const AudioObjectPropertyAddress& address)
{
    // The settable and size queries below turn to this list to tell unknown properties from known
    // ones, so a new box property has to be added here as well.
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyIdentify:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioBoxPropertyBoxUID:
    case kAudioBoxPropertyTransportType:
    case kAudioBoxPropertyHasAudio:
    case kAudioBoxPropertyHasVideo:
    case kAudioBoxPropertyHasMIDI:
    case kAudioBoxPropertyIsProtected:
    case kAudioBoxPropertyAcquired:
    case kAudioBoxPropertyAcquisitionFailed:
    case kAudioBoxPropertyDeviceList:
        return true;
    }
    return false;
}

OSStatus AudioCore_IsBoxPropertySettable(const AudioObjectPropertyAddress& address, Boolean* outIsSettable)
{
    // An unknown property is an error, not merely unsettable, and then outIsSettable keeps its old
    // value.
    if (!AudioCore_HasBoxProperty(address))
        return kAudioHardwareUnknownPropertyError;
    *outIsSettable = address.mSelector == kAudioObjectPropertyName || address.mSelector == kAudioObjectPropertyIdentify
        || address.mSelector == kAudioBoxPropertyAcquired;
    return kAudioHardwareNoError;
}

// Answers the sizes that differ from four bytes first, then lets every other known property share
// the UInt32 size.
OSStatus AudioCore_GetBoxPropertyDataSize(const AudioObjectPropertyAddress& address, UInt32* outDataSize)
{
    switch (address.mSelector) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioBoxPropertyBoxUID:
        *outDataSize = sizeof(CFStringRef);
        return kAudioHardwareNoError;
    case kAudioObjectPropertyOwnedObjects:
        *outDataSize = 0;
        return kAudioHardwareNoError;
    case kAudioBoxPropertyDeviceList: {
        // The answer depends on state: two device IDs while the box is acquired, none otherwise.
        // It can change before the data is fetched, so the getter looks at the flag again.
        std::lock_guard lock(gPlugIn_StateMutex);
        *outDataSize = gBox_Acquired ? 2 * sizeof(AudioObjectID) : 0;
        return kAudioHardwareNoError;
    }
    }
    // Reached only by properties without a case of their own; an unknown one has to be stopped
    // here or it would be given four bytes.
    if (!AudioCore_HasBoxProperty(address))
        return kAudioHardwareUnknownPropertyError;
    *outDataSize = sizeof(UInt32);
    return kAudioHardwareNoError;
}

OSStatus AudioCore_GetBoxPropertyData(
    const AudioObjectPropertyAddress& address, UInt32 dataSize, UInt32* outDataSize, void* outData)
{
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return putValue(dataSize, outDataSize, outData, kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return putValue(dataSize, outDataSize, outData, kAudioBoxClassID);
    case kAudioObjectPropertyOwner:
        return putValue(dataSize, outDataSize, outData, AudioObjectID(kPlugInObjectID));
    case kAudioObjectPropertyName: {
        // Checked before the retain, since returning after it would leak a reference.
        if (dataSize < sizeof(CFStringRef))
            return kAudioHardwareBadPropertySizeError;
        CFStringRef name;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            // The extra reference is the caller's to release. It is taken inside the lock because
            // the setter releases the old name right after swapping it, and an unretained pointer
            // could then be dead.
            name = static_cast<CFStringRef>(CFRetain(gBox_Name));
        }
        if (!name)
            return kAudioHardwareUnspecifiedError;
        return putValue(dataSize, outDataSize, outData, name);
    }
    case kAudioObjectPropertyModelName:
        return putValue(dataSize, outDataSize, outData, CFSTR("AudioCore"));
    case kAudioObjectPropertyManufacturer:
        return putValue(dataSize, outDataSize, outData, CFSTR("Hushcaster Audio Core."));
    case kAudioObjectPropertyOwnedObjects:
        *outDataSize = 0;
        return kAudioHardwareNoError;
    case kAudioObjectPropertyIdentify:
        // Identify is a trigger and keeps no state, so it reads as 0 even after a write.
        return putValue(dataSize, outDataSize, outData, UInt32(0));
    case kAudioObjectPropertySerialNumber:
        return putValue(dataSize, outDataSize, outData, CFSTR("dd658747-4b9a-4de8-a001-c6a2ef1bb235"));
    case kAudioObjectPropertyFirmwareVersion:
        return putValue(dataSize, outDataSize, outData, CFSTR("0.5.1"));
    case kAudioBoxPropertyBoxUID: {
        if (dataSize < sizeof(CFStringRef))
            return kAudioHardwareBadPropertySizeError;
        // Creates a new string and passes its one reference to the caller. As with the name, the
        // buffer size is checked first so that a short buffer leaks nothing.
        CFStringRef uid = CFStringCreateWithCString(kCFAllocatorDefault, "Hushcaster_UID", kCFStringEncodingUTF8);
        if (!uid)
            return kAudioHardwareUnspecifiedError;
        return putValue(dataSize, outDataSize, outData, uid);
    }
    case kAudioBoxPropertyTransportType:
        return putValue(dataSize, outDataSize, outData, kAudioDeviceTransportTypeVirtual);
    case kAudioBoxPropertyHasAudio:
        return putValue(dataSize, outDataSize, outData, UInt32(1));
    case kAudioBoxPropertyHasVideo:
    case kAudioBoxPropertyHasMIDI:
    case kAudioBoxPropertyIsProtected:
    case kAudioBoxPropertyAcquisitionFailed:
        return putValue(dataSize, outDataSize, outData, UInt32(0));
    case kAudioBoxPropertyAcquired: {
        std::lock_guard lock(gPlugIn_StateMutex);
        return putValue(dataSize, outDataSize, outData, UInt32(gBox_Acquired ? 1 : 0));
    }
    case kAudioBoxPropertyDeviceList: {
        std::lock_guard lock(gPlugIn_StateMutex);
        // A box that isn't acquired has an empty list, which is a success whatever the buffer
        // size.
        if (!gBox_Acquired) {
            *outDataSize = 0;
            return kAudioHardwareNoError;
        }
        if (dataSize < sizeof(AudioObjectID))
            return kAudioHardwareBadPropertySizeError;
        // Two entries, to match the size AudioCore_GetBoxPropertyDataSize reports for an acquired
        // box.
        const AudioObjectID devices[] = {kDeviceObjectID, kMirrorDeviceObjectID};
        return putObjectIDs(dataSize, outDataSize, outData, devices, 2);
    }
    }
    return kAudioHardwareUnknownPropertyError;
}

// Like the control setter, this records changes for the caller to announce. Acquiring and
// identifying also queue a notification of their own, for what the caller's can't cover.
OSStatus AudioCore_SetBoxPropertyData(const AudioObjectPropertyAddress& address, UInt32 dataSize, const void* data,
    PendingNotification& notification)
{
    notification.object = kBoxObjectID;
    switch (address.mSelector) {
    case kAudioObjectPropertyName: {
        CFStringRef name;
        if (OSStatus status = takeValue(dataSize, data, name); status != kAudioHardwareNoError)
            return status;
        // Every client reads the name back as a string.
        if (!name || CFGetTypeID(name) != CFStringGetTypeID())
            return kAudioHardwareIllegalOperationError;
        CFStringRef old;
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            old = gBox_Name;
            // The string in data belongs to the caller, so the driver keeps its own reference.
            gBox_Name = static_cast<CFStringRef>(CFRetain(name));
        }
        // Released after the lock is dropped. A reader that fetched the old name holds its own
        // reference and isn't affected.
        CFRelease(old);
        // The new name isn't compared with the old one, so writing the same name again still
        // notifies.
        notification.add(kAudioObjectPropertyName);
        return kAudioHardwareNoError;
    }
    case kAudioBoxPropertyAcquired: {
        UInt32 value;
        if (OSStatus status = takeValue(dataSize, data, value); status != kAudioHardwareNoError)
            return status;
        std::lock_guard lock(gPlugIn_StateMutex);
        if ((value != 0) != gBox_Acquired) {
            gBox_Acquired = value != 0;
            // Kept in the host's storage so that the choice can outlast this run of the driver.
            // Without a host the flag still changes, but only in memory.
            if (AudioServerPlugInHostRef host = gPlugIn_Host)
                host->WriteToStorage(host, CFSTR("box acquired"), gBox_Acquired ? kCFBooleanTrue : kCFBooleanFalse);
            notification.add(kAudioBoxPropertyAcquired);
            // The box's device list is empty or full depending on this flag, so the two change
            // together.
            notification.add(kAudioBoxPropertyDeviceList);
            // The plug-in's device list changes as well, but a notification names a single object
            // and the caller's names the box. The second one is queued so that it goes out from a
            // block that doesn't hold the state lock.
            globalQueueAsync([] {
                PendingNotification devices;
                devices.object = kPlugInObjectID;
                devices.add(kAudioPlugInPropertyDeviceList);
                notifyHost(devices);
            });
        }
        return kAudioHardwareNoError;
    }
    case kAudioObjectPropertyIdentify: {
        // Logged before the checks, so a refused write leaves a line too.
        systemLogNotice("The identify property has been set on the Box implemented by the AudioCore driver.");
        // Data only has to be present and of the right size; the value is not read, and writing 0
        // identifies just like 1.
        if (!data)
            return kAudioHardwareIllegalOperationError;
        if (dataSize != sizeof(UInt32))
            return kAudioHardwareBadPropertySizeError;
        // The write returns at once and the notification follows after the delay. The block
        // captures nothing, so it doesn't depend on anything from this call still existing.
        globalQueueAfter(kIdentifyNotificationDelayNanoseconds, [] {
            PendingNotification identify;
            identify.object = kBoxObjectID;
            identify.add(kAudioObjectPropertyIdentify);
            notifyHost(identify);
        });
        return kAudioHardwareNoError;
    }
    }
    return kAudioHardwareUnknownPropertyError;
}

} // namespace hushcaster::driver
