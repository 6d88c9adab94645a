#pragma once

// The audio-server plug-in interface: the table of entry points a driver
// hands to the audio server, the table of operations the server (the host)
// hands back, and the records they exchange.
//
// Calling conventions, as the audio server keeps them:
// - A plug-in is loaded, its factory is asked for the plug-in type, the
//   result is queried for the driver interface, then Initialize runs once.
// - Property calls come from many threads at once. StartIO/StopIO bracket
//   the IO calls of a device; Begin/Do/EndIOOperation run on the device's
//   real-time IO thread, never outside a StartIO/StopIO pair.
// - PerformDeviceConfigurationChange runs only with IO of that device paused.
// - Host operations may be called from any thread; WriteToStorage may be
//   called while the driver holds its own locks, so the host never calls
//   back into the driver from it.

#include "platform/audio/plugin/CFValues.h"
#include "platform/audio/plugin/PlugInCoreAudioTypes.h"

#include <sys/types.h>

namespace platform {

// ---- COM-style lookup ----------------------------------------------------------
using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004u);

#define IUnknownUUID                                                                                       \
    ::platform::CFUUIDGetConstantUUIDWithBytes(nullptr, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   \
        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
#define kAudioServerPlugInTypeUUID                                                                         \
    ::platform::CFUUIDGetConstantUUIDWithBytes(nullptr, 0x9A, 0x3C, 0x51, 0x0E, 0x27, 0xB4, 0x4F, 0x0D,   \
        0x8E, 0x61, 0x3B, 0x2A, 0xC4, 0x7D, 0x15, 0x90)
#define kAudioServerPlugInDriverInterfaceUUID                                                              \
    ::platform::CFUUIDGetConstantUUIDWithBytes(nullptr, 0x5E, 0x07, 0xD2, 0x9B, 0x63, 0x18, 0x44, 0xA1,   \
        0xB5, 0x2C, 0x70, 0x9F, 0x1E, 0x48, 0xD6, 0x3A)

// ---- Records --------------------------------------------------------------------
struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
};

// What one IO cycle is about. Sample times are in the device's time line.
struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mCurrentTime;
    Float64 mMainHostTicksPerFrame;
    Float64 mDeviceHostTicksPerFrame;
};

enum : UInt32 {
    kAudioServerPlugInIOOperationThread = fourcc("thrd"),
    kAudioServerPlugInIOOperationCycle = fourcc("cycl"),
    kAudioServerPlugInIOOperationReadInput = fourcc("read"),
    kAudioServerPlugInIOOperationConvertInput = fourcc("cinp"),
    kAudioServerPlugInIOOperationProcessInput = fourcc("pins"),
    kAudioServerPlugInIOOperationProcessOutput = fourcc("pout"),
    kAudioServerPlugInIOOperationMixOutput = fourcc("mixo"),
    kAudioServerPlugInIOOperationProcessMix = fourcc("pmix"),
    kAudioServerPlugInIOOperationConvertMix = fourcc("cmix"),
    kAudioServerPlugInIOOperationWriteMix = fourcc("rite"),
};

// ---- The host ---------------------------------------------------------------------
struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

struct AudioServerPlugInHostInterface {
    // The driver tells the host that these properties of an object changed.
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 numberAddresses,
        const AudioObjectPropertyAddress* addresses);
    // A new reference to the value kept under key, or null when there is none.
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData);
    // Keeps data (retained by the host) under key, across restarts of the server.
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
    // Asks the host to pause IO of device and then call
    // PerformDeviceConfigurationChange with action and info.
    OSStatus (*RequestDeviceConfigurationChange)(
        AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action, void* info);
};

// ---- The driver -------------------------------------------------------------------
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

struct AudioServerPlugInDriverInterface {
    void* _reserved;
    HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* outInterface);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
        const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDevice);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
    OSStatus (*AddDeviceClient)(
        AudioServerPlugInDriverRef driver, AudioObjectID device, const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*RemoveDeviceClient)(
        AudioServerPlugInDriverRef driver, AudioObjectID device, const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*PerformDeviceConfigurationChange)(
        AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action, void* info);
    OSStatus (*AbortDeviceConfigurationChange)(
        AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action, void* info);
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
        const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
        const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
        const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier, UInt32* outSize);
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
        const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
        UInt32* outDataSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
        const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
        const void* data);
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
        Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
        UInt32 operation, Boolean* outWillDo, Boolean* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
        UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycleInfo);
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
        UInt32 clientID, UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycleInfo,
        void* mainBuffer, void* secondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
        UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycleInfo);
};

// The factory every plug-in exports: the interface for requestedType, or null.
using AudioServerPlugInFactory = void* (*)(CFAllocatorRef allocator, CFUUIDRef requestedType);

} // namespace platform
