// IO of devices 3 and 12: start and stop, the zero-time-stamp clock and the
// loop-back ring that turns the output stream back into the input stream.

#include "DriverState.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hushcaster::driver {

namespace {

constexpr std::size_t kRingBytes = std::size_t(kRingFrames) * sizeof(Float32); // 256 KiB
// Sample times from here on no longer convert to a ring slot exactly.
constexpr Float64 kLargestSampleTime = 9007199254740992.0; // 2^53

UInt64& runCount(AudioObjectID device)
{
    return device == kDeviceObjectID ? gDevice_IOIsRunning : gDevice2_IOIsRunning;
}

UInt32 slotOf(Float64 sampleTime)
{
    return UInt32(UInt64(sampleTime) % kRingFrames);
}

// A sample time that indexes the ring: finite, not negative, exact.
bool indexable(Float64 sampleTime)
{
    return sampleTime >= 0.0 && sampleTime < kLargestSampleTime;
}

void clear(Float32* buffer, UInt32 frames)
{
    for (UInt32 i = 0; i < frames; ++i)
        buffer[i] = 0.0f;
}

// Zeroes count slots from slot on, wrapping at the end of the ring; a count
// of a ring or more zeroes all of it.
void clearSlots(Float32* ring, UInt32 slot, UInt64 count)
{
    if (count >= kRingFrames) {
        clear(ring, kRingFrames);
        return;
    }
    const UInt32 first = std::min(kRingFrames - slot, UInt32(count));
    clear(ring + slot, first);
    clear(ring, UInt32(count) - first);
}

void writeRing(Float32* ring, UInt32 slot, const Float32* source, UInt32 frames)
{
    UInt32 first = std::min(kRingFrames - slot, frames);
    std::memcpy(ring + slot, source, first * sizeof(Float32));
    std::memcpy(ring, source + first, (frames - first) * sizeof(Float32));
}

void readRing(const Float32* ring, UInt32 slot, Float32* destination, UInt32 frames, Float32 gain)
{
    UInt32 first = std::min(kRingFrames - slot, frames);
    std::memcpy(destination, ring + slot, first * sizeof(Float32));
    std::memcpy(destination + first, ring, (frames - first) * sizeof(Float32));
    for (UInt32 i = 0; i < frames; ++i)
        destination[i] *= gain;
}

} // namespace

OSStatus AudioCore_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32)
{
    if (!isDriver(driver) || !isDevice(device))
        return kAudioHardwareBadObjectError;
    std::lock_guard lock(gPlugIn_StateMutex);
    UInt64& count = runCount(device);
    if (count == std::numeric_limits<UInt64>::max())
        return kAudioHardwareIllegalOperationError;
    if (!gRingBuffer.load(std::memory_order_relaxed)) {
        auto* ring = static_cast<Float32*>(CFAllocatorAllocate(kCFAllocatorDefault, kRingBytes, 0));
        // Without a ring there is nothing to loop back through: no IO.
        if (!ring)
            return kAudioHardwareUnspecifiedError;
        std::memset(ring, 0, kRingBytes);
        {
            // Nobody runs IO yet; the clock lock keeps a stray zero-time-stamp
            // call from seeing a half-reset clock. The IO lock is only ever
            // taken inside the state lock, never the other way round.
            std::lock_guard clock(gDevice_IOMutex);
            gDevice_NumberTimeStamps = 0;
            gDevice_AnchorHostTime = hostClockNow();
            gDevice_PreviousTicks = 0;
            gDevice_TimeLineSeed += 1;
        }
        // A new time line starts at sample time 0: nothing written in it yet.
        lastOutputSampleTime.store(0.0, std::memory_order_relaxed);
        isBufferClear.store(false, std::memory_order_relaxed);
        gRingBuffer.store(ring, std::memory_order_release);
    }
    ++count;
    return kAudioHardwareNoError;
}

OSStatus AudioCore_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32)
{
    if (!isDriver(driver) || !isDevice(device))
        return kAudioHardwareBadObjectError;
    std::lock_guard lock(gPlugIn_StateMutex);
    UInt64& count = runCount(device);
    if (count == 0)
        return kAudioHardwareIllegalOperationError;
    --count;
    if (gDevice_IOIsRunning == 0 && gDevice2_IOIsRunning == 0) {
        Float32* ring = gRingBuffer.exchange(nullptr, std::memory_order_acq_rel);
        CFAllocatorDeallocate(kCFAllocatorDefault, ring);
    }
    return kAudioHardwareNoError;
}

OSStatus AudioCore_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
    Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed)
{
    if (!isDriver(driver) || !isDevice(device))
        return kAudioHardwareBadObjectError;
    if (!outSampleTime || !outHostTime || !outSeed)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(gDevice_IOMutex);
    const UInt64 now = hostClockNow();
    const Float64 ticksPerFrame = gClockSource_Value.load(std::memory_order_relaxed) == 1
        ? gDevice_AdjustedTicksPerFrame.load(std::memory_order_relaxed)
        : gDevice_HostTicksPerFrame.load(std::memory_order_relaxed);
    const Float64 period = ticksPerFrame * kZeroTimeStampPeriod;
    const UInt64 next = gDevice_AnchorHostTime + UInt64(gDevice_PreviousTicks + period);
    if (now >= next) {
        UInt64 skipped = period > 0 ? UInt64(Float64(now - next) / period) : 0;
        gDevice_NumberTimeStamps += skipped + 1;
        gDevice_PreviousTicks = Float64(skipped) * period + (gDevice_PreviousTicks + period);
        if (skipped >= 8)
            gDevice_TimeLineSeed += 1;
    }
    *outSampleTime = Float64(gDevice_NumberTimeStamps * kZeroTimeStampPeriod);
    *outHostTime = UInt64(gDevice_PreviousTicks + Float64(gDevice_AnchorHostTime));
    *outSeed = gDevice_TimeLineSeed;
    return kAudioHardwareNoError;
}

OSStatus AudioCore_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
    UInt32 operation, Boolean* outWillDo, Boolean* outWillDoInPlace)
{
    if (!isDriver(driver) || !isDevice(device))
        return kAudioHardwareBadObjectError;
    if (outWillDo)
        *outWillDo = operation == kAudioServerPlugInIOOperationReadInput
            || operation == kAudioServerPlugInIOOperationWriteMix;
    if (outWillDoInPlace)
        *outWillDoInPlace = true;
    return kAudioHardwareNoError;
}

OSStatus AudioCore_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32, UInt32,
    const AudioServerPlugInIOCycleInfo*)
{
    return isDriver(driver) && isDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus AudioCore_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32, UInt32,
    const AudioServerPlugInIOCycleInfo*)
{
    return isDriver(driver) && isDevice(device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Real-time: no lock, no allocation, no host call.
OSStatus AudioCore_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
    UInt32, UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* mainBuffer, void*)
{
    if (!isDriver(driver) || !isDevice(device)
        || (stream != kInputStreamObjectID && stream != kOutputStreamObjectID))
        return kAudioHardwareBadObjectError;
    if (operation != kAudioServerPlugInIOOperationReadInput && operation != kAudioServerPlugInIOOperationWriteMix)
        return kAudioHardwareNoError;
    if (!cycle || !mainBuffer)
        return kAudioHardwareIllegalOperationError;
    auto* buffer = static_cast<Float32*>(mainBuffer);
    Float32* ring = gRingBuffer.load(std::memory_order_acquire);

    if (operation == kAudioServerPlugInIOOperationWriteMix) {
        // A block longer than the ring would run past its end.
        if (frames > kRingFrames || !ring)
            return kAudioHardwareIllegalOperationError;
        const Float64 outputTime = cycle->mOutputTime.mSampleTime;
        if (cycle->mCurrentTime.mSampleTime > outputTime + frames)
            return kAudioHardwareUnspecifiedError; // too late for this block
        // Before sample time 0 there is no slot: such a block is dropped.
        if (!indexable(outputTime))
            return kAudioHardwareNoError;
        // Blocks that were skipped or refused leave a gap behind the last
        // write; its slots still hold audio of an earlier lap, which a read
        // of the gap would replay. Silence them (a wiped ring is silent
        // already).
        const Float64 writtenEnd = lastOutputSampleTime.load(std::memory_order_relaxed);
        if (outputTime > writtenEnd && isBufferClear.load(std::memory_order_relaxed))
            clearSlots(ring, slotOf(writtenEnd), UInt64(outputTime) - UInt64(writtenEnd));
        writeRing(ring, slotOf(outputTime), buffer, frames);
        lastOutputSampleTime.store(outputTime + frames, std::memory_order_relaxed);
        isBufferClear.store(true, std::memory_order_relaxed);
        return kAudioHardwareNoError;
    }

    // A block longer than the ring is refused untouched: zeroing it would
    // mean writing any amount the caller names.
    if (frames > kRingFrames)
        return kAudioHardwareIllegalOperationError;
    if (!ring) {
        clear(buffer, frames);
        return kAudioHardwareIllegalOperationError;
    }
    const Float64 inputTime = cycle->mInputTime.mSampleTime;
    const Float64 writtenEnd = lastOutputSampleTime.load(std::memory_order_relaxed);
    const bool muted = gMute_Master_Value.load(std::memory_order_relaxed);
    if (!muted && inputTime <= writtenEnd - frames) {
        // The whole block has been written. Only the last lap before the end
        // of the writing is still in the ring, and nothing lies before sample
        // time 0: the frames of the block before that are silence.
        const Float64 oldest = std::max(0.0, writtenEnd - Float64(kRingFrames));
        UInt32 silentFrames = 0;
        if (inputTime < oldest)
            silentFrames = oldest - inputTime < Float64(frames) ? UInt32(std::ceil(oldest - inputTime)) : frames;
        clear(buffer, silentFrames);
        if (silentFrames < frames)
            readRing(ring, slotOf(inputTime + silentFrames), buffer + silentFrames, frames - silentFrames,
                gVolume_Master_Value.load(std::memory_order_relaxed));
        return kAudioHardwareNoError;
    }
    clear(buffer, frames);
    // Silence wipes the ring once, so old audio never comes back later.
    if (isBufferClear.load(std::memory_order_relaxed)) {
        clear(ring, kRingFrames);
        isBufferClear.store(false, std::memory_order_relaxed);
    }
    return kAudioHardwareNoError;
}

} // namespace hushcaster::driver
