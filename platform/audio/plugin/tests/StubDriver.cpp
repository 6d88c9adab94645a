/*
 * A minimal audio driver, built as a library that the host tests load. StubDriver_Create hands out
 * a static interface table; the host then initializes the driver through it, which stores the host
 * pointer. StubDriver_RequestConfigurationChange uses that pointer to ask for a change, and the
 * host answers by calling the table's perform entry, which runs the callback the test supplied.
 * The other entries do nothing beyond returning fixed answers or checking the device id.
 */
#include "StubDriver.h"

namespace {

using namespace platform;
using platform::testing::kStubDevice;
using platform::testing::StubConfigurationChange;

// Null until the host calls the initialize entry of the table.
AudioServerPlugInHostRef gHost = nullptr;

bool isDevice(AudioObjectID device) { return device == kStubDevice; }

// Filled by position, so the entries must stay in the order in which the interface declares its
// members. None of the lambdas captures anything, which lets them convert to function pointers.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    [](void* driver, REFIID, LPVOID* out) -> HRESULT {
        // The requested interface id is not looked at: any id gets the driver itself. The two
        // reference-count entries that follow return a constant 1, as the table is static and
        // never freed.
        if (!out)
            return kAudioHardwareIllegalOperationError;
        *out = driver;
        return S_OK;
    },
    [](void*) -> ULONG { return 1; },
    [](void*) -> ULONG { return 1; },
    [](AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) -> OSStatus {
        gHost = host;
        return kAudioHardwareNoError;
    },
    [](AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*, AudioObjectID*) -> OSStatus {
        return kAudioHardwareUnsupportedOperationError;
    },
    [](AudioServerPlugInDriverRef, AudioObjectID) -> OSStatus { return kAudioHardwareUnsupportedOperationError; },
    [](AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) -> OSStatus {
        return kAudioHardwareNoError;
    },
    [](AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) -> OSStatus {
        return kAudioHardwareNoError;
    },
    [](AudioServerPlugInDriverRef, AudioObjectID device, UInt64, void* info) -> OSStatus {
        if (!isDevice(device))
            return kAudioHardwareBadObjectError;
        // info is the pointer given with the request. The callback runs inside this call, so the
        // call lasts as long as the callback blocks; with a null info the change succeeds without
        // doing anything.
        if (auto* change = static_cast<StubConfigurationChange*>(info))
            change->perform(change->context);
        return kAudioHardwareNoError;
    },
    [](AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) -> OSStatus { return kAudioHardwareNoError; },
    [](AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*) -> Boolean { return false; },
    [](AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*, Boolean*) -> OSStatus {
        // The stub has no properties: the entry before this one denies having any, and the rest
        // report them as unknown.
        return kAudioHardwareUnknownPropertyError;
    },
    [](AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*, UInt32, const void*,
        UInt32*) -> OSStatus { return kAudioHardwareUnknownPropertyError; },
    [](AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32,
        UInt32*, void*) -> OSStatus { return kAudioHardwareUnknownPropertyError; },
    [](AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32,
        const void*) -> OSStatus { return kAudioHardwareUnknownPropertyError; },
    [](AudioServerPlugInDriverRef, AudioObjectID device, UInt32) -> OSStatus {
        // Starting and stopping keep no state; they only check the device id.
        return isDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
    },
    [](AudioServerPlugInDriverRef, AudioObjectID device, UInt32) -> OSStatus {
        return isDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
    },
    [](AudioServerPlugInDriverRef, AudioObjectID device, UInt32, Float64* sampleTime, UInt64* hostTime,
        UInt64* seed) -> OSStatus {
        *sampleTime = 0;
        *hostTime = 0;
        *seed = 1;
        return isDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
    },
    [](AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, Boolean* willDo, Boolean* inPlace) -> OSStatus {
        *willDo = false;
        *inPlace = true;
        // willDo is false for every operation, and the begin, do and end entries below simply
        // succeed.
        return kAudioHardwareNoError;
    },
    [](AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*)
        -> OSStatus { return kAudioHardwareNoError; },
    [](AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
        const AudioServerPlugInIOCycleInfo*, void*, void*) -> OSStatus { return kAudioHardwareNoError; },
    [](AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*)
        -> OSStatus { return kAudioHardwareNoError; },
};
// A driver reference is a pointer to a pointer to the table, so this variable's address is what
// callers hold; being static, it stays valid after the factory returns.
AudioServerPlugInDriverInterface* gInterfacePointer = &gInterface;

} // namespace

// Exported with an unmangled name, because the host finds it by the string in the bundle's
// CFPlugInFactories.
extern "C" __attribute__((visibility("default"))) void* StubDriver_Create(CFAllocatorRef, CFUUIDRef requestedType)
{
    return CFEqual(requestedType, kAudioServerPlugInTypeUUID) ? &gInterfacePointer : nullptr;
}

// The name must match kStubRequestConfigurationChange, by which the test looks it up.
extern "C" __attribute__((visibility("default"))) OSStatus StubDriver_RequestConfigurationChange(
    StubConfigurationChange* change)
{
    // Before initialization there is no host to ask, so the request fails. The host gets the bare
    // pointer, so change must stay alive until it has been performed.
    return gHost ? gHost->RequestDeviceConfigurationChange(gHost, kStubDevice, 1, change)
                 : kAudioHardwareNotRunningError;
}
