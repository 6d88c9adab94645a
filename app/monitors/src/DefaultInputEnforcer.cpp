/*
 * Keeps the system's default input on one device, chosen by UID. start() registers a property
 * listener on the system object and runs enforce() once, and each later notification runs
 * enforce() again on the queue main_. enforce() looks the UID up afresh on each pass and writes
 * the default only when it differs from the target. targetUID_ is the switch: while it is empty,
 * enforce() does nothing.
 */
#include "hushcaster/monitors/DefaultInputEnforcer.h"

#include "hushcaster/engine/AudioDevices.h"

#include <string>

namespace hushcaster {

using namespace platform;

std::shared_ptr<DefaultInputEnforcer> DefaultInputEnforcer::create(Services services)
{
    return std::shared_ptr<DefaultInputEnforcer>(new DefaultInputEnforcer(std::move(services)));
}

DefaultInputEnforcer::DefaultInputEnforcer(Services services)
    : main_(services.main)
    , log_(std::move(services.log))
    , osLog_("zip.Vellik.Hushcaster", "DefaultInputEnforcer", requiredOsLog(std::move(services.osLog), "DefaultInputEnforcer"))
{
}

void DefaultInputEnforcer::start(const std::string& targetUID)
{
    // Repeating the current target is a no-op, while a new target goes through stop() first, so
    // one listener at most is registered by start().
    if (listenerInstalled_ && targetUID_ == targetUID)
        return;
    if (listenerInstalled_)
        stop();
    targetUID_ = targetUID;

    // The block is kept in a member, so a strong capture would make the object own itself and
    // never be freed.
    std::weak_ptr<DefaultInputEnforcer> weak = weak_from_this();
    auto block = makePropertyListenerBlock([weak](UInt32, const AudioObjectPropertyAddress*) {
        if (auto self = weak.lock())
            self->enforce();
    });
    const OSStatus status = AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address_, main_, block);
    if (status != noErr) {
        osLog_.error("AddPropertyListenerBlock failed: " + std::to_string(status));
        targetUID_.reset();
        return;
    }
    // Removal needs the same block that was registered, so it has to be kept until stop().
    listenerBlock_ = std::move(block);
    listenerInstalled_ = true;
    osLog_.info("started: target=" + targetUID);
    // The listener reports only later changes, so a default that is already wrong has to be
    // corrected here.
    enforce();
}

void DefaultInputEnforcer::enforce()
{
    if (!targetUID_)
        return;
    const std::string uid = *targetUID_;
    const auto target = AudioDevices::deviceID(uid);
    // The target stays set when its device is absent, so a later notification tries again.
    if (!target) {
        osLog_.error("target UID " + uid + " not present — skipping enforce cycle");
        return;
    }
    const auto current = AudioDevices::defaultInputDeviceID();
    // With current 41 and target 57 the code goes on to write 57. The notification that this write
    // causes then finds 57 on both sides and ends here, which stops a loop.
    if (!current || *current == *target)
        return;

    const AudioObjectID id = *target;
    const OSStatus status = AudioObjectSetPropertyData(kAudioObjectSystemObject, &address_, 0, nullptr, sizeof id, &id);
    if (status == noErr) {
        osLog_.info("re-applied: was " + std::to_string(*current) + ", set " + std::to_string(id) + " (UID=" + uid + ")");
        if (log_)
            log_(DiagLogger::Level::critical, "Device",
                "default-input enforced: was id=" + std::to_string(*current) + ", now id=" + std::to_string(id)
                    + " (target UID=" + uid + ")",
                true);
    } else {
        osLog_.error("setDefaultInputDevice failed: " + std::to_string(status));
        if (log_)
            log_(DiagLogger::Level::error, "Device", "setDefaultInputDevice failed: status=" + std::to_string(status), true);
    }
}

void DefaultInputEnforcer::stop()
{
    if (!listenerInstalled_ || !listenerBlock_)
        return;
    const OSStatus status = AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &address_, main_, listenerBlock_);
    if (status != noErr)
        osLog_.error("RemovePropertyListenerBlock returned " + std::to_string(status)
            + " — listener may persist; guarded by targetUID nil-check");
    // State is cleared even when removal failed, because a listener that survives then meets an
    // empty targetUID_ in enforce().
    listenerBlock_.reset();
    listenerInstalled_ = false;
    targetUID_.reset();
    osLog_.info("stopped");
}

} // namespace hushcaster
