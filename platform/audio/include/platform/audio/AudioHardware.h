#pragma once

// The HAL client calls, answered by the current AudioWorld (AudioWorld.h).
// Threads: any non-real-time thread. Without a current world every call
// answers kAudioHardwareNotRunningError.

#include "platform/audio/CoreAudioTypes.h"
#include "platform/dispatch/Executor.h"

#include <functional>
#include <memory>

namespace platform {

// A listener block. The HAL matches blocks on removal by identity (the
// pointer), never by what they do. Invoked on the queue given at
// registration with the addresses that changed.
using AudioObjectPropertyListenerFunction = std::function<void(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>;
using AudioObjectPropertyListenerBlock = std::shared_ptr<const AudioObjectPropertyListenerFunction>;

inline AudioObjectPropertyListenerBlock makePropertyListenerBlock(AudioObjectPropertyListenerFunction fn)
{
    return std::make_shared<const AudioObjectPropertyListenerFunction>(std::move(fn));
}

bool AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, Boolean* outIsSettable);

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);

// ioDataSize: in, the bytes available at outData; out, the bytes written.
// String properties write one CFStringRef the caller owns.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize, void* outData);

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize, const void* inData);

// A queue owned by a shared_ptr is retained by the registration until it is
// removed (or the world ends), as the HAL retains a dispatch queue: its
// owner may let go of it at any time. Any other queue (a main executor that
// lives as long as the process) must outlive the registration and, with late
// delivery enabled, the removal by one posted callback.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
    Executor& inDispatchQueue, AudioObjectPropertyListenerBlock inListener);

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
    Executor& inDispatchQueue, AudioObjectPropertyListenerBlock inListener);

} // namespace platform
