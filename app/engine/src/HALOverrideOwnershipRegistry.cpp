/*
 * Changes an audio device's buffer size or the system's default input for a named owner, and
 * remembers what to put back. pinBufferFrames and overrideDefaultInput read the current value,
 * write the new one, read it back and hand both readings to takeOver, which keeps one record per
 * resource in records_. The matching restore call writes the old value back if the caller still
 * owns the record and the hardware still holds the applied value. These calls hold lock_ from
 * start to end, so two of them cannot interleave on the same registry.
 */
#include "hushcaster/engine/HALOverrideOwnershipRegistry.h"

#include "hushcaster/engine/AudioDevices.h"

#include "platform/audio/AudioHardware.h"

#include <cstdio>
#include <random>

namespace hushcaster {

using namespace platform;

namespace {

const AudioObjectPropertyAddress kBufferFrameSize{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
    kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kDefaultInput{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
    kAudioObjectPropertyElementMain};

std::optional<UInt32> readBufferFrames(AudioObjectID device)
{
    UInt32 frames = 0;
    UInt32 size = sizeof frames;
    if (AudioObjectGetPropertyData(device, &kBufferFrameSize, 0, nullptr, &size, &frames) != noErr)
        return std::nullopt;
    return frames;
}

OSStatus writeU32(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 value)
{
    return AudioObjectSetPropertyData(object, &address, 0, nullptr, sizeof value, &value);
}

} // namespace

// Builds a random version 4 UUID: the masks clear four bits of hi and two of lo, then set the
// version digit to 4 and the variant bits to binary 10. Each thread has its own generator, so
// callers need no lock.
std::string makeUUIDString()
{
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    const std::uint64_t hi = (engine() & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;
    const std::uint64_t lo = (engine() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    // 32 hex digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", unsigned(hi >> 32), unsigned((hi >> 16) & 0xFFFF),
        unsigned(hi & 0xFFFF), unsigned(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return text;
}

HALOverrideOwnershipRegistry& HALOverrideOwnershipRegistry::shared()
{
    // Allocated once and not deleted, so the registry stays usable while other static objects are
    // being destroyed at exit.
    static HALOverrideOwnershipRegistry* const instance = new HALOverrideOwnershipRegistry;
    return *instance;
}

// Records owner as the new holder of resource; the callers already hold lock_. Suppose A moves 512
// to 256, which stores {A, 512, 256}. If B then reads 256 and applies 128, the record becomes {B,
// 512, 128}, so B's restore goes back to 512 rather than to A's 256. Had something else set 1024
// in between, B's baseline would be 1024.
std::optional<HALOverrideOwnershipRecord> HALOverrideOwnershipRegistry::takeOver(HALOverrideResource resource,
    const std::string& owner, std::optional<UInt32> prior, std::optional<UInt32> applied)
{
    // Without both readings there is no reliable value to restore, so an earlier owner's record is
    // dropped as well.
    if (!prior || !applied) {
        records_.erase(resource);
        return std::nullopt;
    }
    const auto existing = records_.find(resource);
    // The chain continues only while the hardware still holds what the
    // previous owner applied; otherwise what we read now is the baseline.
    const UInt32 baseline
        = existing != records_.end() && existing->second.appliedValue == *prior ? existing->second.priorValue : *prior;
    // The hardware is back at its baseline, so nothing is left to undo.
    if (baseline == *applied) {
        records_.erase(resource);
        return std::nullopt;
    }
    HALOverrideOwnershipRecord record{owner, baseline, *applied};
    records_[resource] = record;
    return record;
}

HALOverrideOwnershipRegistry::PinResult HALOverrideOwnershipRegistry::pinBufferFrames(const std::string& owner,
    AudioObjectID device, UInt32 frames)
{
    std::lock_guard guard(lock_);
    const auto prior = readBufferFrames(device);
    PinResult result;
    result.setStatus = writeU32(device, kBufferFrameSize, frames);
    // Read back instead of assuming frames: the record has to hold what the device really uses, or
    // the comparison in restoreBufferFrames would not match.
    const auto applied = readBufferFrames(device);
    if (const auto record = takeOver(HALOverrideResource::bufferFrames(device), owner, prior, applied))
        result.stored = AudioDeviceBufferFrameOverride{record->priorValue, record->appliedValue};
    result.readFailed = !prior || !applied;
    // Falls back from the value read after the write to the one read before it, and to the
    // requested count when both reads failed.
    result.appliedFrames = applied.value_or(prior.value_or(frames));
    return result;
}

HALOverrideOwnershipRegistry::DefaultInputResult HALOverrideOwnershipRegistry::overrideDefaultInput(const std::string& owner,
    AudioObjectID microphone)
{
    std::lock_guard guard(lock_);
    const auto prior = AudioDevices::defaultInputDeviceID();
    DefaultInputResult result;
    result.setStatus = writeU32(kAudioObjectSystemObject, kDefaultInput, microphone);
    const auto applied = AudioDevices::defaultInputDeviceID();
    if (const auto record = takeOver(HALOverrideResource::defaultInput(), owner, prior, applied))
        result.storedPrior = record->priorValue;
    return result;
}

std::string HALOverrideOwnershipRegistry::restoreBufferFrames(const std::string& owner, AudioObjectID device)
{
    std::lock_guard guard(lock_);
    const auto resource = HALOverrideResource::bufferFrames(device);
    const auto found = records_.find(resource);
    const std::string id = std::to_string(device);
    // This branch also covers a missing record, for instance after takeOver found the baseline
    // already in place.
    if (found == records_.end() || found->second.owner != owner)
        return "skipped restoring HAL buffer frames for device=" + id + " — ownership transferred to a newer engine";
    // Copied because the erase invalidates found. Erasing before the checks below makes the
    // restore a single attempt: a second call finds no record, whatever the outcome of the first.
    const HALOverrideOwnershipRecord record = found->second;
    records_.erase(found);
    const auto current = readBufferFrames(device);
    if (!current || *current != record.appliedValue)
        return "skipped restoring HAL buffer frames for device=" + id + " — value changed after our pin";
    const OSStatus status = writeU32(device, kBufferFrameSize, record.priorValue);
    return "restored HAL buffer frames device=" + id + " frames=" + std::to_string(record.priorValue)
        + " status=" + std::to_string(status);
}

std::string HALOverrideOwnershipRegistry::restoreDefaultInput(const std::string& owner)
{
    std::lock_guard guard(lock_);
    const auto found = records_.find(HALOverrideResource::defaultInput());
    if (found == records_.end() || found->second.owner != owner)
        return "skipped restoring prior default input — ownership transferred to a newer engine";
    const HALOverrideOwnershipRecord record = found->second;
    records_.erase(found);
    const auto current = AudioDevices::defaultInputDeviceID();
    // A different device here means someone chose another input after the override, and that
    // choice is left alone.
    if (!current || *current != record.appliedValue)
        return "skipped restoring prior default input — user changed it mid-session";
    const OSStatus status = writeU32(kAudioObjectSystemObject, kDefaultInput, record.priorValue);
    return "restored prior default input device=" + std::to_string(record.priorValue) + " status=" + std::to_string(status);
}

std::optional<HALOverrideOwnershipRecord> HALOverrideOwnershipRegistry::record(HALOverrideResource resource) const
{
    std::lock_guard guard(lock_);
    const auto found = records_.find(resource);
    if (found == records_.end())
        return std::nullopt;
    return found->second;
}

} // namespace hushcaster
