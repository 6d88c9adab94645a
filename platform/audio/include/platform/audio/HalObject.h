#pragma once

// One object of the simulated HAL (system, device, stream, process). The
// world answers the HAL client calls through these; a later host for
// plug-in drivers publishes its devices by adding objects of its own.
// All methods run with the world's HAL lock held, on control threads: they
// must not call back into the HAL.

#include "platform/audio/CoreAudioTypes.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// A string property's value; no text is the platform's null string.
struct HalString {
    std::optional<std::string> text;
};

// A stream configuration: an AudioBufferList whose buffers carry only a
// channel count.
struct HalBufferLayout {
    std::vector<UInt32> channels;
};

using HalValue = std::variant<UInt32, SInt32, Float64, HalString, std::vector<AudioObjectID>, AudioValueRange,
    AudioStreamBasicDescription, HalBufferLayout>;

// The byte size of a value as a read returns it.
UInt32 halValueSize(const HalValue& value);

class HalObject {
public:
    virtual ~HalObject() = default;

    virtual AudioClassID classID() const = 0;
    virtual AudioClassID baseClassID() const { return kAudioObjectClassID; }

    // The value of a property, or nothing when the object has no such
    // property in that scope and element. Common properties (class, base
    // class, owner) are answered by the world.
    virtual std::optional<HalValue> value(const AudioObjectPropertyAddress& address) const = 0;
    virtual bool isSettable(const AudioObjectPropertyAddress&) const { return false; }
    // Applies a write. Returns noErr, or the status to answer. changed gets
    // the addresses whose value changed (the world notifies their listeners).
    virtual OSStatus set(const AudioObjectPropertyAddress&, UInt32 /*size*/, const void* /*data*/,
        std::vector<AudioObjectPropertyAddress>& /*changed*/)
    {
        return kAudioHardwareUnknownPropertyError;
    }
    // Listener-only selectors (no value, but listeners may be added).
    virtual bool acceptsListener(const AudioObjectPropertyAddress&) const { return false; }

    AudioObjectID objectID = kAudioObjectUnknown;
    AudioObjectID owner = kAudioObjectSystemObject;
};

} // namespace platform
