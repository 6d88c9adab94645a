#pragma once

// The driver's process-global state and the helpers its entry points share.
// Threads: the audio server calls the entry points from many threads.
// gPlugIn_StateMutex guards everything below except the clock, which
// gDevice_IOMutex guards. The IO operation takes neither lock: the values it
// reads (ring pointer, gain, mute, last output time, ring-holds-audio flag)
// are atomics, and the clock rate values the zero time stamp reads are
// atomics too, since they are changed under the state lock.

#include "platform/audio/plugin/AudioServerPlugIn.h"
#include "platform/audio/plugin/PlugInSystem.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace hushcaster::driver {

using namespace platform;

enum : AudioObjectID {
    kPlugInObjectID = 1,
    kBoxObjectID = 2,
    kDeviceObjectID = 3,
    kInputStreamObjectID = 4,
    kInputVolumeObjectID = 5,
    kInputMuteObjectID = 6,
    kOutputStreamObjectID = 7,
    kOutputVolumeObjectID = 8,
    kOutputMuteObjectID = 9,
    kPitchControlObjectID = 10,
    kClockSourceObjectID = 11,
    kMirrorDeviceObjectID = 12,
};

struct DeviceObjectListEntry {
    UInt32 objectID;
    UInt32 kind; // 0 stream, 1 control
    UInt32 scope;
};
inline constexpr UInt32 kObjectKindStream = 0;
inline constexpr UInt32 kObjectKindControl = 1;
extern const DeviceObjectListEntry kDevice_ObjectList[8];

inline constexpr Float64 kSampleRate = 48000.0;
inline constexpr UInt32 kRingFrames = 65536;
inline constexpr UInt32 kZeroTimeStampPeriod = 16384;
inline constexpr Float32 kVolumeMinDecibels = -64.0f;
// The gain of −64 dB, the Float32 nearest 10^(−64/20).
inline constexpr Float32 kVolumeMinGain = 0.00063095725f;

extern AudioServerPlugInDriverInterface gAudioServerPlugInDriverInterface;
extern AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr;

extern std::mutex gPlugIn_StateMutex;
extern std::mutex gDevice_IOMutex;
extern UInt32 gPlugIn_RefCount;
extern AudioServerPlugInHostRef gPlugIn_Host;
extern bool gBox_Acquired;
extern CFStringRef gBox_Name;
extern bool gStream_Input_IsActive;
extern bool gStream_Output_IsActive;
extern std::atomic<Float32> gVolume_Master_Value;
extern std::atomic<bool> gMute_Master_Value;
extern Float32 gPitch_Adjust;
extern bool gPitch_Adjust_Enabled;
extern std::atomic<UInt32> gClockSource_Value;
extern std::atomic<Float64> gDevice_HostTicksPerFrame;
extern std::atomic<Float64> gDevice_AdjustedTicksPerFrame;
extern UInt64 gDevice_IOIsRunning;
extern UInt64 gDevice2_IOIsRunning;
extern std::atomic<Float32*> gRingBuffer;
extern UInt64 gDevice_NumberTimeStamps;
extern UInt64 gDevice_AnchorHostTime;
extern Float64 gDevice_PreviousTicks;
extern UInt64 gDevice_TimeLineSeed;
extern std::atomic<Float64> lastOutputSampleTime;
extern std::atomic<bool> isBufferClear;

inline bool isDriver(const void* driver)
{
    return driver == &gAudioServerPlugInDriverInterfacePtr;
}

inline bool isDevice(AudioObjectID object)
{
    return object == kDeviceObjectID || object == kMirrorDeviceObjectID;
}

// A notification a setter owes the host once the state lock is released.
struct PendingNotification {
    AudioObjectID object = kAudioObjectUnknown;
    UInt32 count = 0;
    AudioObjectPropertyAddress addresses[2]{};

    void add(AudioObjectPropertySelector selector)
    {
        addresses[count++] = {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    }
};

// Calls PropertiesChanged on the host; callers hold no driver lock.
void notifyHost(const PendingNotification& notification);

// Writes a value of fixed size; '!siz' when the buffer is smaller.
template <class T>
OSStatus putValue(UInt32 dataSize, UInt32* outDataSize, void* outData, const T& value)
{
    if (dataSize < sizeof(T))
        return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, &value, sizeof(T));
    *outDataSize = sizeof(T);
    return kAudioHardwareNoError;
}

// Writes as many whole object ids as fit.
OSStatus putObjectIDs(UInt32 dataSize, UInt32* outDataSize, void* outData, const AudioObjectID* ids, UInt32 count);

// Reads a setter's value of fixed size: 'nope' for missing data, '!siz' for
// another size.
template <class T>
OSStatus takeValue(UInt32 dataSize, const void* data, T& value)
{
    if (!data)
        return kAudioHardwareIllegalOperationError;
    if (dataSize != sizeof(T))
        return kAudioHardwareBadPropertySizeError;
    std::memcpy(&value, data, sizeof(T));
    return kAudioHardwareNoError;
}

// The pitch rule: ticks per frame adjusted by up to ±1 % around p = 0.5.
Float64 adjustedTicksPerFrame(Float64 hostTicksPerFrame, Float32 pitch);

// ---- Handlers of the controls and the box (DriverControls.cpp) ----------------
bool AudioCore_HasBoxProperty(const AudioObjectPropertyAddress& address);
OSStatus AudioCore_IsBoxPropertySettable(const AudioObjectPropertyAddress& address, Boolean* outIsSettable);
OSStatus AudioCore_GetBoxPropertyDataSize(const AudioObjectPropertyAddress& address, UInt32* outDataSize);
OSStatus AudioCore_GetBoxPropertyData(
    const AudioObjectPropertyAddress& address, UInt32 dataSize, UInt32* outDataSize, void* outData);
OSStatus AudioCore_SetBoxPropertyData(const AudioObjectPropertyAddress& address, UInt32 dataSize, const void* data,
    PendingNotification& notification);

bool controlHasProperty(AudioObjectID control, const AudioObjectPropertyAddress& address);
bool controlPropertySettable(AudioObjectID control, AudioObjectPropertySelector selector);
UInt32 controlPropertyDataSize(AudioObjectID control, AudioObjectPropertySelector selector);
OSStatus controlGetPropertyData(AudioObjectID control, const AudioObjectPropertyAddress& address,
    UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outDataSize, void* outData);
OSStatus controlSetPropertyData(AudioObjectID control, const AudioObjectPropertyAddress& address, UInt32 dataSize,
    const void* data, PendingNotification& notification);

} // namespace hushcaster::driver
