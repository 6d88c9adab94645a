#pragma once

#include "platform/audio/CoreAudioTypes.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace hushcaster {

using platform::AudioObjectID;
using platform::OSStatus;
using platform::UInt32;

// A machine-wide hardware setting an engine overrides: one device's hardware
// buffer size, or the system default input device.
struct HALOverrideResource {
    static HALOverrideResource bufferFrames(AudioObjectID device) { return {device, false}; }
    static HALOverrideResource defaultInput() { return {0, true}; }

    AudioObjectID device = 0;
    bool isDefaultInput = false;

    friend auto operator<=>(const HALOverrideResource&, const HALOverrideResource&) = default;
};

// Who applied an override last, the value before the first engine of the
// chain touched it, and the value the owner left in the hardware.
struct HALOverrideOwnershipRecord {
    std::string owner; // the owning engine's halOwnershipToken
    UInt32 priorValue = 0;
    UInt32 appliedValue = 0;

    friend bool operator==(const HALOverrideOwnershipRecord&, const HALOverrideOwnershipRecord&) = default;
};

// The hardware buffer size an engine pinned on one device.
struct AudioDeviceBufferFrameOverride {
    UInt32 priorFrames = 0;
    UInt32 appliedFrames = 0;

    friend bool operator==(const AudioDeviceBufferFrameOverride&, const AudioDeviceBufferFrameOverride&) = default;
};

// The process-wide record of which engine overrode which hardware setting.
// A newer engine that overrides the same setting takes over the record and
// inherits the first prior value; only the owner restores, and only while
// the hardware still holds what it applied.
//
// Threads: control threads only (engine set-up and teardown), never a render
// thread. The lock is held across each read-change-read and each
// check-and-restore, so engines never interleave on one setting.
class HALOverrideOwnershipRegistry {
public:
    static HALOverrideOwnershipRegistry& shared();

    struct PinResult {
        OSStatus setStatus = 0;
        UInt32 appliedFrames = 0;
        std::optional<AudioDeviceBufferFrameOverride> stored; // the record now held by owner
        bool readFailed = false;
    };
    // Reads the device's buffer size, sets it to frames, reads it again and
    // takes over the record.
    PinResult pinBufferFrames(const std::string& owner, AudioObjectID device, UInt32 frames);

    struct DefaultInputResult {
        OSStatus setStatus = 0;
        std::optional<UInt32> storedPrior; // the record's prior value when one is held
    };
    // Makes the microphone the system default input and takes over the record.
    DefaultInputResult overrideDefaultInput(const std::string& owner, AudioObjectID microphone);

    // Restores the device's prior buffer size when owner still owns the record
    // and the device still holds the applied value. Returns the log line.
    std::string restoreBufferFrames(const std::string& owner, AudioObjectID device);
    // The same for the default input.
    std::string restoreDefaultInput(const std::string& owner);

    std::optional<HALOverrideOwnershipRecord> record(HALOverrideResource resource) const;

private:
    // Lock held.
    std::optional<HALOverrideOwnershipRecord> takeOver(HALOverrideResource resource, const std::string& owner,
        std::optional<UInt32> prior, std::optional<UInt32> applied);

    mutable std::mutex lock_;
    std::map<HALOverrideResource, HALOverrideOwnershipRecord> records_;
};

// A new random UUID in canonical upper-case form.
std::string makeUUIDString();

} // namespace hushcaster
