#pragma once

// The audio component and audio unit calls of the HAL output unit and the
// voice-processing I/O unit, answered by the current AudioWorld.
//
// Threads: AudioUnitRender runs on the IO thread, inside the unit's own input
// callback; it is real-time safe (no allocation, no lock). Everything else is
// for control threads. After AudioUnitUninitialize, AudioOutputUnitStop or
// AudioComponentInstanceDispose returns noErr, the unit's callbacks are not
// running and never run again (until a new start).
// Ownership: a disposed unit's handle is invalid; calls with it answer
// kAudioComponentErr_InstanceInvalidated.

#include "platform/audio/CoreAudioTypes.h"

namespace platform {

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc);
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
    AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
    AudioUnitElement inElement, void* outData, UInt32* ioDataSize);

OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
OSStatus AudioOutputUnitStart(AudioUnit ci);
OSStatus AudioOutputUnitStop(AudioUnit ci);

// Pulls the captured input of element 1 into ioData: one buffer per channel
// for a non-interleaved client format, one interleaved buffer otherwise.
// Refuses more frames than MaximumFramesPerSlice
// (kAudioUnitErr_TooManyFramesToProcess).
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
    UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData);

} // namespace platform
