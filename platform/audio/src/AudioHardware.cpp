/*
 * Answers the AudioObject property calls from an in-process world. A read or a write fetches the
 * current world, checks its pointers, takes halMutex, looks up the object and lets a fault rule
 * step in before it touches the property. Reads go through valueOf and leave through encode, which
 * turns a typed value into the bytes the caller expects. Writes and listener removals gather their
 * notifications in a PendingPosts list under the lock and pass it to deliver only after the lock
 * is released.
 */
#include "WorldState.h"

#include "platform/audio/CFString.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Null when no world is current. The status-returning calls below turn that into
// kAudioHardwareNotRunningError, and AudioObjectHasProperty into false.
WorldState* world()
{
    AudioWorld* w = AudioWorld::current();
    return w == nullptr ? nullptr : &w->state();
}

// Class, base class and owner are answered for every object.
std::optional<HalValue> valueOf(const HalObject& object, const AudioObjectPropertyAddress& a)
{
    // The three common selectors are matched on the main element only. On another element they go
    // to object.value like the rest, where an empty result means the object lacks the property.
    if (a.mElement == kAudioObjectPropertyElementMain) {
        switch (a.mSelector) {
        case kAudioObjectPropertyClass:
            return UInt32(object.classID());
        case kAudioObjectPropertyBaseClass:
            return UInt32(object.baseClassID());
        case kAudioObjectPropertyOwner:
            return UInt32(object.owner);
        default:
            break;
        }
    }
    return object.value(a);
}

// Writes value into out (at most capacity bytes); returns the bytes written
// or nothing when a fixed-size value does not fit.
std::optional<UInt32> encode(const HalValue& value, UInt32 capacity, void* out)
{
    return std::visit(
        [&](const auto& v) -> std::optional<UInt32> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, HalString>) {
                if (capacity < sizeof(CFStringRef))
                    return std::nullopt;
                // The string comes from a Create call, so the caller receives a reference to
                // release. A HalString without text still succeeds: it writes a null reference and
                // reports the size of a pointer.
                CFStringRef string = v.text ? CFStringCreateWithCString(kCFAllocatorDefault, v.text->c_str(), kCFStringEncodingUTF8) : nullptr;
                std::memcpy(out, &string, sizeof string);
                return UInt32(sizeof string);
            } else if constexpr (std::is_same_v<T, std::vector<AudioObjectID>>) {
                // Lists fill what fits.
                const std::size_t n = std::min<std::size_t>(v.size(), capacity / sizeof(AudioObjectID));
                // With a capacity of 10 and three IDs of four bytes each, two are copied and 8 is
                // returned. When nothing fits the copy is skipped, as out may be null for a
                // capacity of zero.
                if (n > 0)
                    std::memcpy(out, v.data(), n * sizeof(AudioObjectID));
                return UInt32(n * sizeof(AudioObjectID));
            } else if constexpr (std::is_same_v<T, HalBufferLayout>) {
                const UInt32 n = UInt32(v.channels.size());
                const UInt32 size = UInt32(audioBufferListSize(n));
                if (capacity < size)
                    return std::nullopt;
                // Only the layout is reported: channels {2, 1} become two buffers with 2 and 1
                // channels, zero byte sizes and null data. Clearing the block first also zeroes
                // any padding between the fields.
                std::memset(out, 0, size);
                auto* list = static_cast<AudioBufferList*>(out);
                list->mNumberBuffers = n;
                for (UInt32 i = 0; i < n; ++i)
                    list->mBuffers[i] = {v.channels[i], 0, nullptr};
                return size;
            } else {
                if (capacity < sizeof(T))
                    return std::nullopt;
                std::memcpy(out, &v, sizeof(T));
                return UInt32(sizeof(T));
            }
        },
        value);
}

bool isStringValue(const HalValue& value)
{
    return std::holds_alternative<HalString>(value);
}

} // namespace

bool AudioObjectHasProperty(AudioObjectID id, const AudioObjectPropertyAddress* address)
{
    WorldState* s = world();
    if (s == nullptr || address == nullptr)
        return false;
    std::lock_guard lock(s->halMutex);
    auto object = s->findLocked(id);
    if (!object)
        return false;
    // A matching fault of whatever effect makes the property look absent.
    if (s->takeFaultLocked(id, *address, HalCall::HasProperty))
        return false;
    return valueOf(*object, *address).has_value();
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID id, const AudioObjectPropertyAddress* address, Boolean* outIsSettable)
{
    WorldState* s = world();
    if (s == nullptr)
        return kAudioHardwareNotRunningError;
    if (address == nullptr || outIsSettable == nullptr)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(s->halMutex);
    auto object = s->findLocked(id);
    if (!object)
        return kAudioHardwareBadObjectError;
    // The value is fetched only to learn whether the property exists. No fault rule is consulted
    // in this call.
    if (!valueOf(*object, *address))
        return kAudioHardwareUnknownPropertyError;
    *outIsSettable = object->isSettable(*address) ? 1 : 0;
    return noErr;
}

// The two unnamed parameters are the qualifier of the platform's signature. They are ignored here
// and in the two data calls below.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID id, const AudioObjectPropertyAddress* address, UInt32, const void*,
    UInt32* outDataSize)
{
    WorldState* s = world();
    if (s == nullptr)
        return kAudioHardwareNotRunningError;
    if (address == nullptr || outDataSize == nullptr)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(s->halMutex);
    auto object = s->findLocked(id);
    if (!object)
        return kAudioHardwareBadObjectError;
    const HalFault* fault = s->takeFaultLocked(id, *address, HalCall::GetPropertyDataSize);
    if (fault && fault->effect == HalFaultEffect::Status)
        return fault->status;
    // An unknown property is reported even under a ZeroSize fault. That effect only replaces the
    // size of an existing property with 0 and still returns noErr.
    auto value = valueOf(*object, *address);
    if (!value)
        return kAudioHardwareUnknownPropertyError;
    *outDataSize = fault && fault->effect == HalFaultEffect::ZeroSize ? 0 : halValueSize(*value);
    return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID id, const AudioObjectPropertyAddress* address, UInt32, const void*,
    UInt32* ioDataSize, void* outData)
{
    WorldState* s = world();
    if (s == nullptr)
        return kAudioHardwareNotRunningError;
    // A null buffer is accepted only together with a size of zero.
    if (address == nullptr || ioDataSize == nullptr || (outData == nullptr && *ioDataSize > 0))
        return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(s->halMutex);
    auto object = s->findLocked(id);
    if (!object)
        return kAudioHardwareBadObjectError;
    const HalFault* fault = s->takeFaultLocked(id, *address, HalCall::GetPropertyData);
    if (fault && fault->effect == HalFaultEffect::Status)
        return fault->status;
    auto value = valueOf(*object, *address);
    if (!value)
        return kAudioHardwareUnknownPropertyError;
    // A Status fault has already returned, so the effects left here alter the value or the
    // capacity and the call can still succeed.
    if (fault) {
        switch (fault->effect) {
        case HalFaultEffect::NullString:
            if (isStringValue(*value))
                value = HalString{};
            break;
        case HalFaultEffect::ZeroValue: {
            // Zeroes what fits and skips encode's size check: an 8-byte value read into 4 bytes
            // gives 4 zero bytes and noErr. Strings leave this path and are encoded as a null
            // reference.
            const UInt32 n = std::min(*ioDataSize, halValueSize(*value));
            if (isStringValue(*value)) {
                value = HalString{};
                break;
            }
            std::memset(outData, 0, n);
            *ioDataSize = n;
            return noErr;
        }
        // Lowers the capacity that encode sees. With bytes at 4, a list of three IDs returns one
        // ID, while an 8-byte fixed value fails with kAudioHardwareBadPropertySizeError.
        case HalFaultEffect::ShortRead:
            *ioDataSize = std::min(*ioDataSize, fault->bytes);
            break;
        default:
            break;
        }
    }
    auto written = encode(*value, *ioDataSize, outData);
    if (!written)
        return kAudioHardwareBadPropertySizeError;
    *ioDataSize = *written;
    return noErr;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID id, const AudioObjectPropertyAddress* address, UInt32, const void*,
    UInt32 inDataSize, const void* inData)
{
    WorldState* s = world();
    if (s == nullptr)
        return kAudioHardwareNotRunningError;
    if (address == nullptr)
        return kAudioHardwareIllegalOperationError;
    // Declared outside the locked block so that the posts outlive the lock. A listener that calls
    // back into this API then does not meet a halMutex still held by this thread.
    PendingPosts posts;
    {
        std::lock_guard lock(s->halMutex);
        auto object = s->findLocked(id);
        if (!object)
            return kAudioHardwareBadObjectError;
        const HalFault* fault = s->takeFaultLocked(id, *address, HalCall::SetPropertyData);
        if (fault && fault->effect == HalFaultEffect::Status)
            return fault->status;
        std::vector<AudioObjectPropertyAddress> changed;
        // The object fills changed with the addresses to announce. A failed set returns before
        // notifyLocked, so it announces nothing.
        const OSStatus status = object->set(*address, inDataSize, inData, changed);
        if (status != noErr)
            return status;
        s->notifyLocked(id, changed, posts);
    }
    deliver(posts);
    return noErr;
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID id, const AudioObjectPropertyAddress* address, Executor& queue,
    AudioObjectPropertyListenerBlock listener)
{
    WorldState* s = world();
    if (s == nullptr)
        return kAudioHardwareNotRunningError;
    if (address == nullptr || !listener)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(s->halMutex);
    if (!s->findLocked(id))
        return kAudioHardwareBadObjectError;
    if (const HalFault* fault = s->takeFaultLocked(id, *address, HalCall::AddListener))
        return fault->status;
    // An executor owned by a shared_ptr is kept alive by the registration; for one that is not,
    // lock() gives null and only the raw pointer remains. The active flag is shared, so a copy of
    // its pointer still sees the removal after the registration is erased.
    s->listeners.push_back(
        {id, *address, &queue, queue.weak_from_this().lock(), std::move(listener), std::make_shared<std::atomic<bool>>(true)});
    return noErr;
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID id, const AudioObjectPropertyAddress* address,
    Executor& queue, AudioObjectPropertyListenerBlock listener)
{
    WorldState* s = world();
    if (s == nullptr)
        return kAudioHardwareNotRunningError;
    if (address == nullptr || !listener)
        return kAudioHardwareIllegalOperationError;
    PendingPosts posts;
    {
        std::lock_guard lock(s->halMutex);
        if (!s->findLocked(id))
            return kAudioHardwareBadObjectError;
        if (const HalFault* fault = s->takeFaultLocked(id, *address, HalCall::RemoveListener))
            return fault->status;
        // Object, address, queue and block must all match what was registered. Adding does not
        // check for duplicates and only the first match is removed here, so a listener added twice
        // needs two removals.
        auto it = std::find_if(s->listeners.begin(), s->listeners.end(), [&](const ListenerRegistration& reg) {
            return reg.object == id && reg.address == *address && reg.queue == &queue && reg.block == listener;
        });
        if (it == s->listeners.end())
            return kAudioHardwareIllegalOperationError;
        it->active->store(false, std::memory_order_release);
        // Simulates a callback that arrives after removal: the post carries null in place of the
        // active flag just cleared. It has to be built before erase, which invalidates the
        // iterator.
        if (s->lateCallbackAfterRemoval)
            posts.push_back({it->queue, it->retainedQueue, it->block, nullptr, {it->address}});
        s->listeners.erase(it);
    }
    deliver(posts);
    return noErr;
}

} // namespace platform
