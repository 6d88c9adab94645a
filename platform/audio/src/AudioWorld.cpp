/*
 * Simulates an audio server inside the process: a map of HAL objects (system, devices, streams,
 * processes) that answer property calls, and devices whose IO cycles feed and drain the running
 * audio units. Property changes are gathered as pending posts under halMutex and handed to
 * listener queues once the lock is dropped. Cycles come from a thread per device in real time,
 * from advance() in a stepped world, or from an outside clock through a cycle runner. In a cycle,
 * samples go from a driver, the loop-back buffer or a source to capturing units, then from playing
 * units through a mix to the driver or sink.
 */
#include "AudioUnitImpl.h"

#include "platform/audio/HostTime.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace platform {

namespace {

std::atomic<AudioWorld*> currentWorld{nullptr};
// The device whose cycle this thread is running now, or null. waitForCycleBoundary() reads it so
// that a wait made from inside a cycle does not wait for that same cycle to end.
thread_local const SimDevice* cycleDeviceOfThread = nullptr;

// Ticks are nanos * denom / numer, rounded down. The product is taken in 128 bits because it can
// exceed 64 bits before the division. With numer 125 and denom 3, 1000 ns gives 3000 / 125 = 24
// ticks.
UInt64 ticksOf(std::uint64_t nanos, HostTimeBase base)
{
    return UInt64((unsigned __int128)nanos * base.denom / base.numer);
}

// Not symmetric: the wildcard counts only in the first argument. Pass the registration's or
// fault's address first and the concrete address second. The two helpers below follow the same
// rule.
bool matches(AudioObjectPropertySelector want, AudioObjectPropertySelector have)
{
    return want == kAudioObjectPropertySelectorWildcard || want == have;
}

bool scopeMatches(AudioObjectPropertyScope want, AudioObjectPropertyScope have)
{
    return want == kAudioObjectPropertyScopeWildcard || want == have;
}

bool elementMatches(AudioObjectPropertyElement want, AudioObjectPropertyElement have)
{
    return want == kAudioObjectPropertyElementWildcard || want == have;
}

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

} // namespace

// A string counts as one pointer whatever its length, and a list counts by its elements: three
// object IDs take 12 bytes, an empty list 0. Any other alternative has its own fixed size.
UInt32 halValueSize(const HalValue& value)
{
    return std::visit(
        [](const auto& v) -> UInt32 {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, HalString>)
                return sizeof(void*);
            else if constexpr (std::is_same_v<T, std::vector<AudioObjectID>>)
                return UInt32(v.size() * sizeof(AudioObjectID));
            else if constexpr (std::is_same_v<T, HalBufferLayout>)
                return UInt32(audioBufferListSize(UInt32(v.channels.size())));
            else
                return sizeof(T);
        },
        value);
}

// Callers gather posts under halMutex and call this after releasing it, so no queue is entered
// with the lock held. Queue, flag and addresses travel with each post, which therefore needs
// nothing from the listener table any more.
void deliver(PendingPosts& posts)
{
    for (auto& post : posts) {
        post.queue->post([block = std::move(post.block), active = std::move(post.active),
                             addresses = std::move(post.addresses)] {
            // Tested when the block is about to run, not when it is posted: a listener switched
            // off in between is skipped. A post without a flag runs regardless.
            if (active && !active->load(std::memory_order_acquire))
                return;
            (*block)(UInt32(addresses.size()), addresses.data());
        });
    }
    posts.clear();
}

// ---- UnitCallGate ------------------------------------------------------------

void UnitCallGate::open()
{
    {
        // Set under the mutex so that a waiter cannot test the flag, find it closed and then miss
        // the notification before it sleeps.
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

void UnitCallGate::wait()
{
    std::unique_lock lock(mutex_);
    // Counted under the mutex that the wait releases, so a thread that reads waiting() as 1 knows
    // the other one has reached the gate and sleeps there. If the gate is open already, the count
    // goes up and down within one lock hold and nobody sees it.
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
}

bool UnitCallGate::isOpen() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

int UnitCallGate::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiting_;
}

// ---- System object -----------------------------------------------------------

std::optional<HalValue> SystemObject::value(const AudioObjectPropertyAddress& a) const
{
    // An empty result means that the object lacks the property at this address. set() relies on
    // that to choose between its two error codes.
    if (a.mScope != kAudioObjectPropertyScopeGlobal || a.mElement != kAudioObjectPropertyElementMain)
        return std::nullopt;
    switch (a.mSelector) {
    case kAudioHardwarePropertyDevices:
        return world_.deviceOrder;
    case kAudioHardwarePropertyDefaultInputDevice:
        return UInt32(world_.defaultInput.load());
    case kAudioHardwarePropertyDefaultOutputDevice:
        return UInt32(world_.defaultOutput.load());
    case kAudioHardwarePropertyProcessObjectList:
        return world_.processOrder;
    case kAudioObjectPropertyName:
        return HalString{"Audio System"};
    default:
        return std::nullopt;
    }
}

bool SystemObject::isSettable(const AudioObjectPropertyAddress& a) const
{
    return a.mSelector == kAudioHardwarePropertyDefaultInputDevice || a.mSelector == kAudioHardwarePropertyDefaultOutputDevice;
}

// Appends to `changed` only what really took a new value; the caller turns that into
// notifications. The lookup through deviceLocked() relies on the caller holding halMutex, as
// setSystemDefault() does.
OSStatus SystemObject::set(const AudioObjectPropertyAddress& a, UInt32 size, const void* data,
    std::vector<AudioObjectPropertyAddress>& changed)
{
    const bool input = a.mSelector == kAudioHardwarePropertyDefaultInputDevice;
    // A property that can be read but not written is an illegal operation; one that value() does
    // not know is an unknown property.
    if (!input && a.mSelector != kAudioHardwarePropertyDefaultOutputDevice)
        return value(a) ? kAudioHardwareIllegalOperationError : kAudioHardwareUnknownPropertyError;
    if (size != sizeof(AudioObjectID) || data == nullptr)
        return kAudioHardwareBadPropertySizeError;
    AudioObjectID id;
    std::memcpy(&id, data, sizeof id);
    SimDevice* device = world_.deviceLocked(id);
    if (device == nullptr)
        return kAudioHardwareBadDeviceError;
    // A default must have channels in its own direction: an output-only device is refused as
    // default input and the old default stays.
    if ((input ? device->inputChannels() : device->outputChannels()) == 0)
        return kAudioHardwareIllegalOperationError;
    auto& slot = input ? world_.defaultInput : world_.defaultOutput;
    // exchange() returns the previous id, so choosing the current default again succeeds without a
    // change to report.
    if (slot.exchange(id) != id)
        changed.push_back(globalAddress(a.mSelector));
    // The observer hears of each accepted choice, even of the same device again, but not of those
    // made through setSystemDefault(), which raises the flag for the length of its call.
    if (world_.defaultDeviceObserver && !world_.settingDefaultFromWorld)
        world_.defaultDeviceObserver(input, id);
    return noErr;
}

// This selector is an event without a value: value() has no case for it, and restartService()
// posts it.
bool SystemObject::acceptsListener(const AudioObjectPropertyAddress& a) const
{
    return a.mSelector == kAudioHardwarePropertyServiceRestarted;
}

// ---- Streams -------------------------------------------------------------------

std::optional<HalValue> SimStream::value(const AudioObjectPropertyAddress& a) const
{
    if (a.mElement != kAudioObjectPropertyElementMain)
        return std::nullopt;
    switch (a.mSelector) {
    case kAudioStreamPropertyDirection:
        // Direction is 1 for input and 0 for output, as the HAL defines it.
        return UInt32(input_ ? 1 : 0);
    case kAudioStreamPropertyStartingChannel:
        return startingChannel_;
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
        // Interleaved 32-bit float, with one frame per packet: two channels give 8 bytes per
        // packet and per frame. The virtual and the physical format are the same, since nothing is
        // converted here.
        return AudioStreamBasicDescription{rate_, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
            4 * channels_, 1, 4 * channels_, channels_, 32, 0};
    default:
        return std::nullopt;
    }
}

// ---- Devices -------------------------------------------------------------------

SimDevice::~SimDevice()
{
    // liveDeviceCount() therefore counts objects, not listed devices: one that a cycle runner
    // still holds after removeDevice() stays in the count. The world state must outlive every
    // device because of this access.
    world_.liveDevices.fetch_sub(1);
}

SimDevice::SimDevice(WorldState& world, DeviceConfig config)
    : world_(world)
    , config_(std::move(config))
{
    world_.liveDevices.fetch_add(1);
    // The order matters: the maximum is capped first, the minimum is then held to it, and the
    // frame size is clamped to both last. The cap is the capacity of the sample buffers below. If
    // it is at least 512, a range of 0 to 512 with size 1000 becomes 1 to 512 with size 512.
    config_.bufferFrameSizeRange.mMaximum = std::min<Float64>(config_.bufferFrameSizeRange.mMaximum, kMaxDeviceBufferFrames);
    config_.bufferFrameSizeRange.mMinimum = std::max<Float64>(1, std::min(config_.bufferFrameSizeRange.mMinimum,
                                                                     config_.bufferFrameSizeRange.mMaximum));
    config_.bufferFrameSize = UInt32(std::clamp<Float64>(config_.bufferFrameSize, config_.bufferFrameSizeRange.mMinimum,
        config_.bufferFrameSizeRange.mMaximum));
    bufferFrameSize.store(config_.bufferFrameSize);
    ratePPM.store(config_.ratePPM);
    // Each entry is the channel count of one stream, so {2, 1} makes three channels.
    for (UInt32 c : config_.inputBuffers)
        inputChannels_ += c;
    for (UInt32 c : config_.outputBuffers)
        outputChannels_ += c;
    // Sized once for the largest cycle, so a later change of the buffer size needs no allocation
    // while cycles run. The loop-back buffer starts as zeros, which makes the first looped capture
    // silent.
    inputBuffer_.assign(std::size_t(kMaxDeviceBufferFrames) * inputChannels_, 0.0f);
    mixBuffer_.assign(std::size_t(kMaxDeviceBufferFrames) * outputChannels_, 0.0f);
    if (config_.loopback)
        loopBuffer_.assign(std::size_t(kMaxDeviceBufferFrames) * outputChannels_, 0.0f);
}

// Non-interleaved formats describe a single channel's buffer, so a frame takes 4 bytes however
// many channels there are. Interleaved stereo takes 8.
AudioStreamBasicDescription SimDevice::format(bool input, bool interleaved) const
{
    const UInt32 ch = input ? inputChannels_ : outputChannels_;
    AudioStreamBasicDescription f{config_.sampleRate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
        4, 1, 4, ch, 32, 0};
    if (interleaved) {
        f.mBytesPerFrame = f.mBytesPerPacket = 4 * ch;
    } else {
        f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    }
    return f;
}

std::optional<HalValue> SimDevice::value(const AudioObjectPropertyAddress& a) const
{
    if (a.mElement != kAudioObjectPropertyElementMain)
        return std::nullopt;
    const bool global = a.mScope == kAudioObjectPropertyScopeGlobal;
    const bool in = a.mScope == kAudioObjectPropertyScopeInput;
    const bool out = a.mScope == kAudioObjectPropertyScopeOutput;
    switch (a.mSelector) {
    case kAudioObjectPropertyName:
        return HalString{config_.name};
    case kAudioDevicePropertyDeviceUID:
        return HalString{config_.uid};
    case kAudioDevicePropertyTransportType:
        return config_.transportType;
    case kAudioDevicePropertyIsHidden:
        // A device can lack the property altogether, which a client sees differently from a device
        // that has it and answers 0.
        if (!config_.hasHiddenProperty)
            return std::nullopt;
        return UInt32(config_.hidden ? 1 : 0);
    case kAudioDevicePropertyBufferFrameSize:
        return bufferFrameSize.load();
    case kAudioDevicePropertyBufferFrameSizeRange:
        return config_.bufferFrameSizeRange;
    case kAudioDevicePropertyNominalSampleRate:
        return config_.sampleRate;
    case kAudioDevicePropertyDeviceIsAlive:
        return UInt32(1);
    case kAudioDevicePropertyDeviceIsRunning:
        return UInt32(running.load() ? 1 : 0);
    case kAudioDevicePropertyLatency:
        // A fixed part plus a number of whole cycles. The last cycle's length is used because a
        // cycle runner may ask for other lengths than the set buffer size; before the first cycle
        // the set size stands in. With 100 fixed frames, 2 cycles and 512 frames per cycle the
        // result is 100 + 1024 = 1124.
        if (out && outputChannels_ > 0) {
            const UInt32 cycle = lastCycleFrames.load(std::memory_order_relaxed);
            return config_.outputLatencyFrames
                + config_.outputLatencyCycles * (cycle != 0 ? cycle : bufferFrameSize.load(std::memory_order_relaxed));
        }
        if (in && inputChannels_ > 0)
            return UInt32(0);
        return std::nullopt;
    case kAudioDevicePropertySafetyOffset:
        // A simulated device captures and plays at its cycle's own time.
        if ((in && inputChannels_ > 0) || (out && outputChannels_ > 0))
            return UInt32(0);
        return std::nullopt;
    case kAudioDevicePropertyStreamConfiguration:
        if (in)
            return HalBufferLayout{config_.inputBuffers};
        if (out)
            return HalBufferLayout{config_.outputBuffers};
        return std::nullopt;
    case kAudioDevicePropertyStreams:
        if (in)
            return inputStreams;
        if (out)
            return outputStreams;
        // The global scope lists both directions, inputs first.
        if (global) {
            auto all = inputStreams;
            all.insert(all.end(), outputStreams.begin(), outputStreams.end());
            return all;
        }
        return std::nullopt;
    case kAudioObjectPropertyOwnedObjects: {
        auto all = inputStreams;
        all.insert(all.end(), outputStreams.begin(), outputStreams.end());
        return all;
    }
    default:
        return std::nullopt;
    }
}

bool SimDevice::isSettable(const AudioObjectPropertyAddress& a) const
{
    return a.mSelector == kAudioDevicePropertyBufferFrameSize;
}

// Works like the system object's set(): the caller receives the changed address and posts it. The
// new size is an atomic that the next cycle reads, so a running cycle keeps the length it began
// with.
OSStatus SimDevice::set(const AudioObjectPropertyAddress& a, UInt32 size, const void* data,
    std::vector<AudioObjectPropertyAddress>& changed)
{
    if (a.mSelector != kAudioDevicePropertyBufferFrameSize)
        return value(a) ? kAudioHardwareIllegalOperationError : kAudioHardwareUnknownPropertyError;
    if (size != sizeof(UInt32) || data == nullptr)
        return kAudioHardwareBadPropertySizeError;
    UInt32 frames;
    std::memcpy(&frames, data, sizeof frames);
    // A size outside the range is refused, not clamped, so the stored size stays within what the
    // constructor allowed.
    if (frames < config_.bufferFrameSizeRange.mMinimum || frames > config_.bufferFrameSizeRange.mMaximum)
        return kAudioHardwareIllegalOperationError;
    if (bufferFrameSize.exchange(frames) != frames)
        changed.push_back(globalAddress(kAudioDevicePropertyBufferFrameSize));
    return noErr;
}

// Another event without a value: removeDevice() posts it to the device's listeners.
bool SimDevice::acceptsListener(const AudioObjectPropertyAddress& a) const
{
    return a.mSelector == kAudioDevicePropertyDeviceHasGone;
}

// Real length of one buffer, with the clock error applied to the rate. 480 frames at 48000 Hz take
// 10,000,000 ns; at +100 ppm the rate is 48004.8 Hz and the buffer takes about 9,999,000 ns, so a
// positive error makes cycles come sooner.
double SimDevice::cyclePeriodNanos() const
{
    const double rate = config_.sampleRate * (1.0 + ratePPM.load(std::memory_order_relaxed) * 1e-6);
    return double(bufferFrameSize.load(std::memory_order_relaxed)) * 1e9 / rate;
}

void SimDevice::runCycle()
{
    runCycle(bufferFrameSize.load(std::memory_order_relaxed), true, true, {});
}

// Runs one whole cycle on the calling thread: stamp the times, find out which sides have clients,
// capture, play, then move the sample clock. The buffers and the sample clock have no lock, so
// cycles of one device must not overlap.
void SimDevice::runCycle(UInt32 requestedFrames, bool captureSide, bool playbackSide, const DeviceCycleTimes& times)
{
    // A stalled device leaves before it touches the sequence, the driver or the sample clock; its
    // time stands still until the stall is lifted.
    if (stalled.load(std::memory_order_relaxed)) {
        running.store(false, std::memory_order_relaxed);
        return;
    }
    // The sample buffers hold this many frames per channel, and a cycle runner can ask for more.
    const UInt32 frames = std::min(requestedFrames, kMaxDeviceBufferFrames);
    // The sequence is odd while a cycle runs. Its order against the unit slots matters: code that
    // clears a slot and then reads the sequence either sees the odd value and waits, or this cycle
    // already finds the slot empty.
    cycleSequence_.fetch_add(1, std::memory_order_seq_cst);
    cycleDeviceOfThread = this;

    // Stamped as an audio server stamps a cycle that ends a buffer's capture
    // now: the input with the capture time of its first frame, one buffer
    // ago; the output with the time its first frame will play, one buffer
    // ahead. Both in host ticks, on the device's own sample clock.
    const std::uint64_t now = world_.nowNanos() - runningLateNanos;
    const auto period = std::uint64_t(std::llround(cyclePeriodNanos()));
    // Worked out in signed numbers because a stamp error may be negative, and held at 0 so that it
    // cannot wrap when made unsigned again.
    const auto stamped = std::uint64_t(std::max<std::int64_t>(std::int64_t(now) + runningStampErrorNanos, 0));
    AudioTimeStamp inputTime{};
    inputTime.mSampleTime = sampleTime_;
    // Near the start of the world less than one period has passed, and the plain subtraction would
    // wrap. With a 10 ms period, a cycle stamped at 10 ms has its input at 0 and its output at 20
    // ms.
    inputTime.mHostTime = ticksOf(stamped >= period ? stamped - period : 0, AudioWorld::kHostTimeBase);
    inputTime.mRateScalar = 1.0;
    inputTime.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    AudioTimeStamp outputTime = inputTime;
    // Input lies one buffer back and output one buffer ahead, hence two buffers between them. With
    // a sample time of 960 and 480 frames, the output is stamped 1920.
    outputTime.mSampleTime = sampleTime_ + 2.0 * frames;
    outputTime.mHostTime = ticksOf(stamped + period, AudioWorld::kHostTimeBase);
    // A clock outside the world knows better: its own capture and
    // presentation times.
    if (times.captureNanos != 0)
        inputTime.mHostTime = ticksOf(world_.nanosOfMonotonic(times.captureNanos), AudioWorld::kHostTimeBase);
    if (times.presentationNanos != 0)
        outputTime.mHostTime = ticksOf(world_.nanosOfMonotonic(times.presentationNanos), AudioWorld::kHostTimeBase);

    const AudioObjectID id = objectID;
    // Asked before any sample moves, so that a device without clients leaves its driver and its
    // source alone.
    bool capture = false;
    bool playback = false;
    for (auto& slot : world_.runningUnits) {
        AudioUnitImpl* unit = slot.load(std::memory_order_seq_cst);
        if (unit == nullptr)
            continue;
        capture = capture || (captureSide && inputChannels_ > 0 && unit->capturesFrom(id));
        playback = playback || (playbackSide && outputChannels_ > 0 && unit->playsTo(id));
    }

    // The driver's IO was started for each client before its first cycle.
    const std::shared_ptr<DeviceIODriver>& driver = config_.ioDriver;
    if (driver && (capture || playback))
        driver->beginCycle(now, frames);

    // The input comes from the first of these that is there: driver, loop-back, source, silence.
    // The samples are interleaved and shared by all capturing units.
    if (capture) {
        const std::size_t samples = std::size_t(frames) * inputChannels_;
        if (driver) {
            driver->readInput(now, inputBuffer_.data(), frames);
        } else if (config_.loopback) {
            // The loop-back input carries the previous cycle's output.
            for (UInt32 f = 0; f < frames; ++f)
                for (UInt32 c = 0; c < inputChannels_; ++c)
                    inputBuffer_[std::size_t(f) * inputChannels_ + c] = c < outputChannels_
                        ? loopBuffer_[std::size_t(f) * outputChannels_ + c]
                        : 0.0f;
        } else if (config_.source) {
            config_.source->render(inputBuffer_.data(), frames, inputChannels_);
        } else {
            std::fill_n(inputBuffer_.begin(), samples, 0.0f);
        }
        // The slots are read again because a unit may have left since the first pass. In a lost
        // cycle the input has been taken from its source but reaches no unit, while the sample
        // clock still moves on, so clients see a gap.
        for (auto& slot : world_.runningUnits) {
            AudioUnitImpl* unit = slot.load(std::memory_order_seq_cst);
            if (unit != nullptr && unit->capturesFrom(id) && !runningLost)
                unit->deliverCapture(inputTime, inputBuffer_.data(), frames, inputChannels_, config_.sampleRate);
        }
    }

    // The mix is cleared first so that whatever no unit fills plays as silence instead of the
    // previous cycle's samples.
    if (outputChannels_ > 0 && playbackSide) {
        std::fill_n(mixBuffer_.begin(), std::size_t(frames) * outputChannels_, 0.0f);
        // A lost cycle asks no client for its frames: the device plays
        // silence.
        if (playback && !runningLost) {
            for (auto& slot : world_.runningUnits) {
                AudioUnitImpl* unit = slot.load(std::memory_order_seq_cst);
                if (unit != nullptr && unit->playsTo(id))
                    unit->pullPlayback(outputTime, mixBuffer_.data(), frames, outputChannels_, config_.sampleRate);
            }
            // A driver takes the place of the sink; the sink is written only without one. Neither
            // gets anything in a lost cycle or when no unit plays.
            if (driver)
                driver->writeOutput(now, mixBuffer_.data(), frames);
            else if (config_.sink)
                config_.sink->write(mixBuffer_.data(), frames, outputChannels_);
        }
        // Copied even when the mix is silent; otherwise the next capture would repeat old output.
        if (config_.loopback)
            std::copy_n(mixBuffer_.begin(), std::size_t(frames) * outputChannels_, loopBuffer_.begin());
    }

    running.store(capture || playback, std::memory_order_relaxed);
    // The sample clock and the frame count move only in cycles with a client. An idle device keeps
    // its sample time.
    if (capture || playback) {
        lastCycleFrames.store(frames, std::memory_order_relaxed);
        sampleTime_ += frames;
        framesProcessed.fetch_add(frames, std::memory_order_relaxed);
    }
    cycleDeviceOfThread = nullptr;
    // Even again: this releases the threads in waitForCycleBoundary(), so it must come after the
    // last use of a unit.
    cycleSequence_.fetch_add(1, std::memory_order_seq_cst);
}

// For use once no cycle can run any more: both callers stop the device's thread first, so the
// driver sees no read or write after this.
void SimDevice::endDriverIO()
{
    if (config_.ioDriver)
        config_.ioDriver->endIO();
}

// Returns once no cycle that was running at the call is still running. A caller first makes its
// unit or device unreachable, then waits here, and can then tear it down.
void SimDevice::waitForCycleBoundary() const
{
    // Inside its own cycle the sequence cannot move until this call returns, so waiting would
    // never end.
    if (cycleDeviceOfThread == this)
        return;
    const std::uint64_t seen = cycleSequence_.load(std::memory_order_seq_cst);
    if ((seen & 1) == 0)
        return;
    // Any change is enough; it need not be seen even. If the sequence goes from 7 to 8 and at once
    // to 9, the cycle seen has ended, and the new one began after the caller's change.
    while (cycleSequence_.load(std::memory_order_seq_cst) == seen)
        std::this_thread::yield();
}

// ---- Processes -----------------------------------------------------------------

std::optional<HalValue> SimProcess::value(const AudioObjectPropertyAddress& a) const
{
    if (a.mElement != kAudioObjectPropertyElementMain)
        return std::nullopt;
    const bool global = a.mScope == kAudioObjectPropertyScopeGlobal;
    switch (a.mSelector) {
    case kAudioProcessPropertyPID:
        return global ? std::optional<HalValue>(SInt32(config.pid)) : std::nullopt;
    case kAudioProcessPropertyBundleID:
        return global ? std::optional<HalValue>(HalString{config.bundleID}) : std::nullopt;
    case kAudioProcessPropertyDevices:
        // Simulated processes never play, so the output scope gives an empty list. The input and
        // global scopes both give the input devices.
        if (a.mScope == kAudioObjectPropertyScopeOutput)
            return std::vector<AudioObjectID>{};
        return config.inputDevices;
    // With no playback, running at all and running input are the same thing and share one flag.
    case kAudioProcessPropertyIsRunning:
    case kAudioProcessPropertyIsRunningInput:
        return global ? std::optional<HalValue>(UInt32(config.runningInput ? 1 : 0)) : std::nullopt;
    case kAudioProcessPropertyIsRunningOutput:
        return global ? std::optional<HalValue>(UInt32(0)) : std::nullopt;
    default:
        return std::nullopt;
    }
}

// ---- Recording clients ---------------------------------------------------------

struct RecordingClient {
    AudioObjectID device = kAudioObjectUnknown;
    std::shared_ptr<SampleSink> sink;
    // Doubles as the mark of a started client: startRecordingClient() does nothing while it is
    // set, and stopRecordingClient() takes it out.
    AudioUnitImpl* unit = nullptr;
    UInt32 channels = 0;
    // One block per channel, each kMaxDeviceBufferFrames long whatever the cycle length, so
    // channel c starts at c * kMaxDeviceBufferFrames.
    std::vector<float> planar;
    std::vector<float> interleaved;
    // Raw bytes, because an AudioBufferList has a variable number of buffers and its size depends
    // on the channel count.
    std::vector<unsigned char> list;

    // Called by the unit when input is ready. It pulls the frames with render() into the planar
    // blocks, interleaves them and passes them to the sink. All its storage is allocated before
    // the unit starts.
    static OSStatus inputCallback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus,
        UInt32 frames, AudioBufferList*)
    {
        auto* self = static_cast<RecordingClient*>(refCon);
        frames = std::min(frames, kMaxDeviceBufferFrames);
        auto* abl = reinterpret_cast<AudioBufferList*>(self->list.data());
        // Filled in anew for each call because the byte sizes follow the frame count.
        abl->mNumberBuffers = self->channels;
        for (UInt32 c = 0; c < self->channels; ++c)
            abl->mBuffers[c] = {1, frames * 4, self->planar.data() + std::size_t(c) * kMaxDeviceBufferFrames};
        // A failed render drops this slice: the sink gets nothing for it, and the callback still
        // reports success.
        if (self->unit->render(flags, ts, bus, frames, abl) != noErr)
            return noErr;
        // With two channels, frame 3 of channel 1 is read from kMaxDeviceBufferFrames + 3 and
        // written to 3 * 2 + 1 = 7.
        for (UInt32 f = 0; f < frames; ++f)
            for (UInt32 c = 0; c < self->channels; ++c)
                self->interleaved[std::size_t(f) * self->channels + c] = self->planar[std::size_t(c) * kMaxDeviceBufferFrames + f];
        if (self->sink)
            self->sink->write(self->interleaved.data(), frames, self->channels);
        return noErr;
    }
};

// ---- World state ---------------------------------------------------------------

WorldState::WorldState(AudioWorld& w, AudioWorldMode m)
    : world(w)
    , mode(m)
    , realStart(std::chrono::steady_clock::now())
{
    // The system object has a fixed id and restartService() does not renumber it, which is why
    // setSystemDefault() uses the lookup without a null test.
    auto system = std::make_shared<SystemObject>(*this);
    system->objectID = kAudioObjectSystemObject;
    system->owner = kAudioObjectUnknown;
    objects[kAudioObjectSystemObject] = system;
}

WorldState::~WorldState()
{
    // Cycles use the units through the slots, so every device thread has to be joined before the
    // units are destroyed.
    for (auto& device : ioDevices) {
        stopDeviceThread(*device);
        device->endDriverIO();
    }
    // No cycle runs any more: units may go without waiting for one.
    for (auto& slot : runningUnits)
        slot.store(nullptr);
    // Moved out first so that the units are destroyed while `units` is already empty and the rest
    // of the world state still exists.
    auto doomed = std::move(units);
    doomed.clear();
}

std::shared_ptr<HalObject> WorldState::findLocked(AudioObjectID id) const
{
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : it->second;
}

// Null both for an unknown id and for an object of another kind. The plain pointer shares no
// ownership, so it is good only while halMutex keeps the object in the map.
SimDevice* WorldState::deviceLocked(AudioObjectID id) const
{
    return dynamic_cast<SimDevice*>(findLocked(id).get());
}

SimProcess* WorldState::processLocked(AudioObjectID id) const
{
    return dynamic_cast<SimProcess*>(findLocked(id).get());
}

// Gives the first fault that fits, in the order of injection, and uses up one of its shots. A
// positive `times` counts down, 0 is spent and a negative value never runs out: with times 2 the
// third call falls through to the next fitting fault. An unknown object in the fault stands for
// every object. The result points into the list, so use it under the lock.
const HalFault* WorldState::takeFaultLocked(AudioObjectID object, const AudioObjectPropertyAddress& a, HalCall call)
{
    for (auto& fault : halFaults) {
        if (fault.times == 0 || fault.call != call)
            continue;
        if (fault.object != kAudioObjectUnknown && fault.object != object)
            continue;
        if (!matches(fault.selector, a.mSelector) || !scopeMatches(fault.scope, a.mScope))
            continue;
        if (fault.times > 0)
            --fault.times;
        return &fault;
    }
    return nullptr;
}

// Calls no listener itself; it only collects. Each registration with a match gets one post that
// carries all its matching addresses, so a block runs once for several changes reported together.
void WorldState::notifyLocked(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses,
    PendingPosts& posts) const
{
    for (const auto& reg : listeners) {
        if (reg.object != object)
            continue;
        std::vector<AudioObjectPropertyAddress> hit;
        for (const auto& a : addresses)
            if (matches(reg.address.mSelector, a.mSelector) && scopeMatches(reg.address.mScope, a.mScope)
                && elementMatches(reg.address.mElement, a.mElement))
                hit.push_back(a);
        if (!hit.empty())
            posts.push_back({reg.queue, reg.retainedQueue, reg.block, reg.active, std::move(hit)});
    }
}

// The copies keep the devices alive after the lock is released, so callers can run or wait on them
// without holding halMutex.
std::vector<std::shared_ptr<SimDevice>> WorldState::ioDevicesSnapshot() const
{
    std::lock_guard lock(halMutex);
    return ioDevices;
}

// The thread holds a plain pointer, so the device must not be released before stopDeviceThread()
// has joined it.
void WorldState::startDeviceThread(const std::shared_ptr<SimDevice>& device)
{
    SimDevice* d = device.get();
    d->ioThread = std::thread([this, d] {
        const auto start = std::chrono::steady_clock::now();
        // Due times add up from one fixed start instead of from each wake-up, so lateness does not
        // build up. With a 10 ms period, a cycle that wakes at 10.3 ms is still followed by one
        // due at 20 ms.
        double next = d->cyclePeriodNanos();
        while (!d->stopThread.load(std::memory_order_acquire)) {
            const auto due = start + std::chrono::nanoseconds(std::int64_t(next));
            // Sleep in short steps so that removal never waits a whole buffer.
            while (!d->stopThread.load(std::memory_order_acquire)) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= due)
                    break;
                std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(due - now, std::chrono::milliseconds(2)));
            }
            if (d->stopThread.load(std::memory_order_acquire))
                break;
            d->runCycle();
            // The period is read again after each cycle, so a new buffer size or clock error takes
            // effect from the next one.
            next += d->cyclePeriodNanos();
        }
    });
}

// May be called more than once, and for devices without a thread of their own: only a joinable
// thread is joined. It must not be called on the device's own IO thread, which cannot join itself.
void WorldState::stopDeviceThread(SimDevice& device)
{
    device.stopThread.store(true, std::memory_order_release);
    if (device.ioThread.joinable())
        device.ioThread.join();
}

// Waits on a snapshot without halMutex, so a cycle that needs that lock can still finish.
void WorldState::waitForCycles()
{
    for (const auto& device : ioDevicesSnapshot())
        device->waitForCycleBoundary();
}

std::uint64_t WorldState::nanosOfMonotonic(std::uint64_t monotonicNanos) const
{
    // The real-time clock is the steady clock, CLOCK_MONOTONIC on Linux.
    const auto start = std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(realStart.time_since_epoch()).count());
    // A time before the world began becomes 0 instead of wrapping. If the world started at 5.0 s,
    // 5.2 s becomes 200 ms.
    return monotonicNanos > start ? monotonicNanos - start : 0;
}

// In a stepped world, time stands still between the steps that advance() makes. In real time it
// counts from the world's creation.
std::uint64_t WorldState::nowNanos() const
{
    if (mode == AudioWorldMode::Stepped)
        return steppedNanos.load(std::memory_order_acquire);
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - realStart).count());
}

namespace {

// Without a current world one tick is one nanosecond, which matches the plain clock reading in
// AudioGetCurrentHostTime().
HostTimeBase currentHostTimeBase()
{
    return AudioWorld::current() ? AudioWorld::kHostTimeBase : HostTimeBase{1, 1};
}

} // namespace

UInt64 AudioGetCurrentHostTime()
{
    if (const AudioWorld* world = AudioWorld::current())
        return world->nowHostTicks();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return UInt64(ts.tv_sec) * 1'000'000'000ull + UInt64(ts.tv_nsec);
}

// The inverse of ticksOf(), also rounded down, so a round trip can lose a little: at 125/3, 1010
// ns becomes 24 ticks and comes back as 1000 ns.
UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime)
{
    const HostTimeBase base = currentHostTimeBase();
    return UInt64((unsigned __int128)hostTime * base.numer / base.denom);
}

UInt64 AudioConvertNanosToHostTime(UInt64 nanos)
{
    return ticksOf(nanos, currentHostTimeBase());
}

// ---- AudioWorld ----------------------------------------------------------------

AudioWorld::AudioWorld(AudioWorldMode mode)
    : state_(std::make_unique<WorldState>(*this, mode))
{
}

AudioWorld::~AudioWorld()
{
    // Clears the global pointer only if it still names this world; another world made current in
    // the meantime stays.
    AudioWorld* self = this;
    currentWorld.compare_exchange_strong(self, nullptr);
}

AudioWorldMode AudioWorld::mode() const
{
    return state_->mode;
}

std::int32_t AudioWorld::ownProcessID() const
{
    return state_->ownProcessID.load(std::memory_order_relaxed);
}

void AudioWorld::setOwnProcessID(std::int32_t pid)
{
    state_->ownProcessID.store(pid, std::memory_order_relaxed);
}

AudioWorld* AudioWorld::current()
{
    return currentWorld.load(std::memory_order_acquire);
}

void AudioWorld::setCurrent(AudioWorld* world)
{
    currentWorld.store(world, std::memory_order_release);
}

// Registers the device and its streams in one hold of halMutex, so nobody can find a device whose
// streams are missing. The thread starts and the listeners hear of it only afterwards.
AudioObjectID AudioWorld::addDevice(DeviceConfig config)
{
    auto& s = *state_;
    std::shared_ptr<SimDevice> device;
    PendingPosts posts;
    {
        std::lock_guard lock(s.halMutex);
        device = std::make_shared<SimDevice>(s, std::move(config));
        const AudioObjectID id = s.newObjectIDLocked();
        device->objectID = id;
        // Channels count from 1 within a direction. Buffers {2, 1} make streams that start at
        // channels 1 and 3, and the outputs start again at 1.
        UInt32 channel = 1;
        for (UInt32 ch : device->config().inputBuffers) {
            auto stream = std::make_shared<SimStream>(true, channel, ch, device->config().sampleRate);
            stream->objectID = s.newObjectIDLocked();
            stream->owner = id;
            s.objects[stream->objectID] = stream;
            device->inputStreams.push_back(stream->objectID);
            channel += ch;
        }
        channel = 1;
        for (UInt32 ch : device->config().outputBuffers) {
            auto stream = std::make_shared<SimStream>(false, channel, ch, device->config().sampleRate);
            stream->objectID = s.newObjectIDLocked();
            stream->owner = id;
            s.objects[stream->objectID] = stream;
            device->outputStreams.push_back(stream->objectID);
            channel += ch;
        }
        s.objects[id] = device;
        s.deviceOrder.push_back(id);
        // The first stepped cycle ends one full buffer from now. scheduledFrames records the
        // length this time was based on, so that advance() can notice a change.
        device->nextCycleNanos = double(s.nowNanos()) + device->cyclePeriodNanos();
        device->scheduledFrames = device->bufferFrameSize.load();
        s.ioDevices.push_back(device);
        // Tells a running advance() to fetch the device list again.
        s.ioDevicesVersion.fetch_add(1);
        s.notifyLocked(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyDevices)}, posts);
    }
    // An externally clocked device gets no thread; its cycles come only through cycleRunner().
    if (s.mode == AudioWorldMode::RealTime && !device->config().externallyClocked)
        s.startDeviceThread(device);
    deliver(posts);
    return device->objectID;
}

// Takes the device out of every table under the lock, then waits out its last cycle, ends the
// driver's IO and only then notifies. The local shared pointer keeps the device alive through
// this. An unknown id does nothing.
void AudioWorld::removeDevice(AudioObjectID id)
{
    auto& s = *state_;
    std::shared_ptr<SimDevice> device;
    PendingPosts posts;
    {
        std::lock_guard lock(s.halMutex);
        auto found = std::dynamic_pointer_cast<SimDevice>(s.findLocked(id));
        if (!found)
            return;
        device = found;
        s.notifyLocked(id, {globalAddress(kAudioDevicePropertyDeviceHasGone)}, posts);
        for (AudioObjectID stream : device->inputStreams)
            s.objects.erase(stream);
        for (AudioObjectID stream : device->outputStreams)
            s.objects.erase(stream);
        s.objects.erase(id);
        std::erase(s.deviceOrder, id);
        std::erase(s.ioDevices, device);
        s.ioDevicesVersion.fetch_add(1);
        std::vector<AudioObjectPropertyAddress> changed{globalAddress(kAudioHardwarePropertyDevices)};
        // The exchange clears a default only if it is this device. A failed exchange overwrites
        // `expected` with the current default, which is why it is set again before the second one.
        AudioObjectID expected = id;
        if (s.defaultInput.compare_exchange_strong(expected, kAudioObjectUnknown))
            changed.push_back(globalAddress(kAudioHardwarePropertyDefaultInputDevice));
        expected = id;
        if (s.defaultOutput.compare_exchange_strong(expected, kAudioObjectUnknown))
            changed.push_back(globalAddress(kAudioHardwarePropertyDefaultOutputDevice));
        s.notifyLocked(kAudioObjectSystemObject, changed, posts);
    }
    // Done without halMutex, so that a cycle which needs the lock can end and the thread can be
    // joined.
    s.stopDeviceThread(*device);
    // Covers cycles that the device's own thread does not run, such as one driven by a cycle
    // runner.
    device->waitForCycleBoundary();
    device->endDriverIO();
    deliver(posts);
}

std::vector<AudioObjectID> AudioWorld::deviceIDs() const
{
    std::lock_guard lock(state_->halMutex);
    return state_->deviceOrder;
}

// deviceOrder holds only ids of registered devices, so the lookup cannot give null. If two devices
// share a uid, the one added first wins.
std::optional<AudioObjectID> AudioWorld::deviceID(const std::string& uid) const
{
    std::lock_guard lock(state_->halMutex);
    for (AudioObjectID id : state_->deviceOrder)
        if (state_->deviceLocked(id)->config().uid == uid)
            return id;
    return std::nullopt;
}

// Goes through the same set() as a client's write. A size out of range therefore changes nothing
// and notifies nobody.
void AudioWorld::setBufferFrameSize(AudioObjectID device, UInt32 frames)
{
    const AudioObjectPropertyAddress a = globalAddress(kAudioDevicePropertyBufferFrameSize);
    auto& s = *state_;
    PendingPosts posts;
    {
        std::lock_guard lock(s.halMutex);
        SimDevice* d = s.deviceLocked(device);
        if (d == nullptr)
            return;
        std::vector<AudioObjectPropertyAddress> changed;
        d->set(a, sizeof frames, &frames, changed);
        s.notifyLocked(device, changed, posts);
    }
    deliver(posts);
}

void AudioWorld::setRatePPM(AudioObjectID device, double ppm)
{
    std::lock_guard lock(state_->halMutex);
    if (SimDevice* d = state_->deviceLocked(device))
        d->ratePPM.store(ppm);
}

namespace {

void setSystemDefault(WorldState& s, AudioObjectPropertySelector selector, AudioObjectID device)
{
    PendingPosts posts;
    {
        std::lock_guard lock(s.halMutex);
        std::vector<AudioObjectPropertyAddress> changed;
        // Raised only around the set() call and under halMutex, so that the observer is not told
        // of a choice the world itself made.
        s.settingDefaultFromWorld = true;
        // A device that is missing or lacks channels in this direction is refused by set(), which
        // leaves `changed` empty and the old default in place.
        s.findLocked(kAudioObjectSystemObject)->set(globalAddress(selector), sizeof device, &device, changed);
        s.settingDefaultFromWorld = false;
        s.notifyLocked(kAudioObjectSystemObject, changed, posts);
    }
    deliver(posts);
}

} // namespace

void AudioWorld::setDefaultInputDevice(AudioObjectID device)
{
    setSystemDefault(*state_, kAudioHardwarePropertyDefaultInputDevice, device);
}

void AudioWorld::setDefaultOutputDevice(AudioObjectID device)
{
    setSystemDefault(*state_, kAudioHardwarePropertyDefaultOutputDevice, device);
}

AudioObjectID AudioWorld::defaultInputDevice() const
{
    return state_->defaultInput.load();
}

AudioObjectID AudioWorld::defaultOutputDevice() const
{
    return state_->defaultOutput.load();
}

namespace {

// Shares ownership of the device, so a runner kept past removeDevice() still has a live object to
// call. The world must still exist, since each cycle reads its clock and its units.
class SimDeviceCycleRunner final : public DeviceCycleRunner {
public:
    explicit SimDeviceCycleRunner(std::shared_ptr<SimDevice> device) : device_(std::move(device)) { }
    void run(UInt32 frames, bool capture, bool playback, const DeviceCycleTimes& times) override
    {
        device_->runCycle(frames, capture, playback, times);
    }

private:
    std::shared_ptr<SimDevice> device_;
};

} // namespace

std::shared_ptr<DeviceCycleRunner> AudioWorld::cycleRunner(AudioObjectID id)
{
    std::lock_guard lock(state_->halMutex);
    auto device = std::dynamic_pointer_cast<SimDevice>(state_->findLocked(id));
    if (!device)
        return nullptr;
    return std::make_shared<SimDeviceCycleRunner>(std::move(device));
}

void AudioWorld::setDefaultDeviceObserver(std::function<void(bool input, AudioObjectID device)> observer)
{
    std::lock_guard lock(state_->halMutex);
    state_->defaultDeviceObserver = std::move(observer);
}

void AudioWorld::setDeviceStalled(AudioObjectID device, bool stalled)
{
    std::lock_guard lock(state_->halMutex);
    if (SimDevice* d = state_->deviceLocked(device))
        d->stalled.store(stalled);
}

// The delays repeat for as long as the device runs. With a 10 ms period and delays of 0 and 3 ms,
// cycles due at 10, 20, 30 and 40 ms run at 10, 23, 30 and 43 ms.
void AudioWorld::setDeviceWakeDelays(AudioObjectID device, const std::vector<std::chrono::nanoseconds>& delays)
{
    if (state_->mode != AudioWorldMode::Stepped)
        throw std::logic_error("setDeviceWakeDelays() needs a stepped world");
    // advanceMutex comes before halMutex, the order advance() also takes them in; the reverse
    // could deadlock. Holding it also means that no stepped cycle reads the list while it is
    // replaced.
    std::lock_guard advancing(state_->advanceMutex);
    std::lock_guard lock(state_->halMutex);
    if (SimDevice* d = state_->deviceLocked(device)) {
        std::vector<std::int64_t> nanos;
        for (const auto delay : delays) {
            // A delay of a full period or more would put a cycle at or past the time the next one
            // is due. The check fills a separate list, so a throw leaves the old delays in force.
            if (delay.count() < 0 || double(delay.count()) >= d->cyclePeriodNanos())
                throw std::invalid_argument("a wake delay lies within the device's buffer period");
            nanos.push_back(delay.count());
        }
        d->wakeDelayNanos = std::move(nanos);
        d->steppedCycles = 0;
    }
}

// Unlike the wake delays, each error is used for one cycle only, in order, and later cycles are
// stamped without error. Errors may be negative.
void AudioWorld::setDeviceStampErrors(AudioObjectID device, const std::vector<std::chrono::nanoseconds>& errors)
{
    if (state_->mode != AudioWorldMode::Stepped)
        throw std::logic_error("setDeviceStampErrors() needs a stepped world");
    std::lock_guard advancing(state_->advanceMutex);
    std::lock_guard lock(state_->halMutex);
    if (SimDevice* d = state_->deviceLocked(device)) {
        d->stampErrorNanos.clear();
        for (const auto error : errors)
            d->stampErrorNanos.push_back(error.count());
        d->stampErrorsUsed = 0;
    }
}

// Each entry decides one cycle, in order; once they are used up no cycle is lost.
void AudioWorld::setDeviceLostCycles(AudioObjectID device, const std::vector<bool>& lost)
{
    if (state_->mode != AudioWorldMode::Stepped)
        throw std::logic_error("setDeviceLostCycles() needs a stepped world");
    std::lock_guard advancing(state_->advanceMutex);
    std::lock_guard lock(state_->halMutex);
    if (SimDevice* d = state_->deviceLocked(device)) {
        d->lostCycles = lost;
        d->lostCyclesUsed = 0;
    }
}

void AudioWorld::setRenderStatus(OSType subType, OSStatus status)
{
    (subType == kAudioUnitSubType_VoiceProcessingIO ? state_->voiceProcessingRenderStatus : state_->halRenderStatus).store(status);
}

std::uint64_t AudioWorld::deviceFramesProcessed(AudioObjectID device) const
{
    std::lock_guard lock(state_->halMutex);
    SimDevice* d = state_->deviceLocked(device);
    return d == nullptr ? 0 : d->framesProcessed.load();
}

AudioObjectID AudioWorld::addProcess(ProcessConfig config)
{
    auto& s = *state_;
    PendingPosts posts;
    AudioObjectID id;
    {
        std::lock_guard lock(s.halMutex);
        auto process = std::make_shared<SimProcess>(std::move(config));
        id = s.newObjectIDLocked();
        process->objectID = id;
        s.objects[id] = process;
        s.processOrder.push_back(id);
        s.notifyLocked(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyProcessObjectList)}, posts);
    }
    deliver(posts);
    return id;
}

// The recording client is stopped first and without the lock, because stopping takes the locks
// itself. For a process without a client that step does nothing.
void AudioWorld::removeProcess(AudioObjectID process)
{
    auto& s = *state_;
    stopRecordingClient(process);
    PendingPosts posts;
    {
        std::lock_guard lock(s.halMutex);
        if (!s.processLocked(process))
            return;
        s.recordingClients.erase(process);
        s.objects.erase(process);
        std::erase(s.processOrder, process);
        s.notifyLocked(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyProcessObjectList)}, posts);
    }
    deliver(posts);
}

void AudioWorld::setProcessRunningInput(AudioObjectID process, bool runningInput)
{
    auto& s = *state_;
    PendingPosts posts;
    {
        std::lock_guard lock(s.halMutex);
        SimProcess* p = s.processLocked(process);
        // An unchanged flag sends no notice. A changed one names two properties, because value()
        // answers both from this flag.
        if (p == nullptr || p->config.runningInput == runningInput)
            return;
        p->config.runningInput = runningInput;
        s.notifyLocked(process, {globalAddress(kAudioProcessPropertyIsRunningInput), globalAddress(kAudioProcessPropertyIsRunning)}, posts);
    }
    deliver(posts);
}

void AudioWorld::setProcessInputDevices(AudioObjectID process, std::vector<AudioObjectID> devices)
{
    auto& s = *state_;
    PendingPosts posts;
    {
        std::lock_guard lock(s.halMutex);
        SimProcess* p = s.processLocked(process);
        if (p == nullptr || p->config.inputDevices == devices)
            return;
        p->config.inputDevices = std::move(devices);
        // value() gives this list for the input and for the global scope, so listeners on either
        // one must hear of it.
        s.notifyLocked(process,
            {{kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain},
                globalAddress(kAudioProcessPropertyDevices)},
            posts);
    }
    deliver(posts);
}

std::vector<AudioObjectID> AudioWorld::processObjectIDs() const
{
    std::lock_guard lock(state_->halMutex);
    return state_->processOrder;
}

// Two lookups are answered separately, each with either the start time or its own error, so a
// process can fail one and pass the other. A pid that no process has gives ESRCH for both.
ProcessStartLookup AudioWorld::lookupProcessStart(std::int32_t pid) const
{
    std::lock_guard lock(state_->halMutex);
    for (AudioObjectID id : state_->processOrder) {
        const auto& c = state_->processLocked(id)->config;
        if (c.pid != pid)
            continue;
        ProcessStartLookup result;
        const ProcessStartTime start{c.startSeconds, c.startMicroseconds};
        if (c.pidInfoErrno == 0)
            result.pidInfo = start;
        else
            result.pidInfoErrno = c.pidInfoErrno;
        if (c.sysctlErrno == 0)
            result.sysctl = start;
        else
            result.sysctlErrno = c.sysctlErrno;
        return result;
    }
    return {std::nullopt, ESRCH, std::nullopt, ESRCH};
}

AudioObjectID AudioWorld::addRecordingClient(ProcessConfig process, AudioObjectID device, std::shared_ptr<SampleSink> sink)
{
    // The process appears idle until startRecordingClient() marks it as running.
    process.runningInput = false;
    process.inputDevices.clear();
    // addProcess() takes halMutex itself, so it runs before the lock below.
    const AudioObjectID id = addProcess(std::move(process));
    auto client = std::make_unique<RecordingClient>();
    client->device = device;
    client->sink = std::move(sink);
    std::lock_guard lock(state_->halMutex);
    state_->recordingClients[id] = std::move(client);
    return id;
}

// Builds an input-only unit on the client's device and starts it. Does nothing for an unknown or
// already started client, or for a device that is gone or has no input.
void AudioWorld::startRecordingClient(AudioObjectID process)
{
    auto& s = *state_;
    RecordingClient* client;
    UInt32 channels = 0;
    Float64 rate = 0;
    std::int32_t pid = 0;
    {
        std::lock_guard lock(s.halMutex);
        auto it = s.recordingClients.find(process);
        if (it == s.recordingClients.end() || it->second->unit != nullptr)
            return;
        client = it->second.get();
        if (const SimProcess* p = s.processLocked(process))
            pid = p->config.pid;
        SimDevice* d = s.deviceLocked(client->device);
        if (d == nullptr || d->inputChannels() == 0)
            return;
        channels = d->inputChannels();
        rate = d->config().sampleRate;
    }
    // The buffers must have their full size before the unit starts, since the callback writes to
    // them without any check.
    client->channels = channels;
    client->planar.assign(std::size_t(channels) * kMaxDeviceBufferFrames, 0.0f);
    client->interleaved.assign(std::size_t(channels) * kMaxDeviceBufferFrames, 0.0f);
    client->list.assign(audioBufferListSize(channels), 0);

    AudioUnitImpl* unit;
    {
        std::lock_guard lock(s.unitMutex);
        auto owned = std::make_unique<AudioUnitImpl>(s, kAudioUnitSubType_HALOutput, s.nextUnitSerial++, true);
        unit = owned.get();
        s.units[unit] = std::move(owned);
    }
    const UInt32 one = 1;
    const UInt32 zero = 0;
    const UInt32 maxFrames = kMaxDeviceBufferFrames;
    // One buffer per channel, to match the planar blocks that the callback passes to render().
    const AudioStreamBasicDescription format{rate, kAudioFormatLinearPCM,
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved, 4, 1, 4, channels, 32, 0};
    const AURenderCallbackStruct callback{&RecordingClient::inputCallback, client};
    // On a HAL output unit, element 1 is the input side and element 0 the output side. Input is
    // switched on and output off, and the format on the output scope of element 1 is the one the
    // unit hands to its client.
    unit->setProperty(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &one, 4);
    unit->setProperty(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &zero, 4);
    unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &client->device, 4);
    unit->setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, sizeof format);
    unit->setProperty(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &maxFrames, 4);
    unit->setProperty(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &callback, sizeof callback);
    unit->clientPID = pid;
    // Set before start() because the callback renders through this pointer.
    client->unit = unit;
    if (unit->initialize() != noErr || unit->start() != noErr)
        return;
    // Reached only after a successful start, so a process does not appear to record when its unit
    // failed.
    setProcessInputDevices(process, {client->device});
    setProcessRunningInput(process, true);
}

// The reverse of starting: stop the unit, uninitialize it, destroy it, then show the process as
// idle.
void AudioWorld::stopRecordingClient(AudioObjectID process)
{
    auto& s = *state_;
    AudioUnitImpl* unit = nullptr;
    {
        std::lock_guard lock(s.halMutex);
        auto it = s.recordingClients.find(process);
        if (it == s.recordingClients.end())
            return;
        // Taken out under the lock, so of two callers at once only one gets the unit and tears it
        // down.
        unit = std::exchange(it->second->unit, nullptr);
    }
    if (unit == nullptr)
        return;
    unit->stop();
    unit->uninitialize();
    {
        std::lock_guard lock(s.unitMutex);
        s.units.erase(unit);
    }
    setProcessRunningInput(process, false);
    setProcessInputDevices(process, {});
}

// Acts as a server that came back: the same devices, streams and processes stay, but each gets a
// new id, and every stored reference to an old id found here is translated through `renamed`.
void AudioWorld::restartService(bool dropListeners)
{
    auto& s = *state_;
    PendingPosts posts;
    {
        std::lock_guard lock(s.halMutex);
        // New ids for devices (with their streams) and processes.
        std::map<AudioObjectID, AudioObjectID> renamed;
        auto renumber = [&](AudioObjectID old) {
            auto object = s.objects[old];
            s.objects.erase(old);
            const AudioObjectID id = s.newObjectIDLocked();
            object->objectID = id;
            s.objects[id] = object;
            renamed[old] = id;
            return id;
        };
        for (auto& id : s.deviceOrder) {
            // Fetched before the renumbering, because `id` is overwritten on the next line. The
            // object itself stays the same, so the pointer remains good.
            auto* device = s.deviceLocked(id);
            id = renumber(id);
            for (auto& stream : device->inputStreams) {
                stream = renumber(stream);
                s.objects[stream]->owner = id;
            }
            for (auto& stream : device->outputStreams) {
                stream = renumber(stream);
                s.objects[stream]->owner = id;
            }
        }
        std::map<AudioObjectID, std::unique_ptr<RecordingClient>> clients;
        for (auto& id : s.processOrder) {
            const AudioObjectID old = id;
            id = renumber(id);
            if (auto it = s.recordingClients.find(old); it != s.recordingClients.end())
                clients[id] = std::move(it->second);
        }
        s.recordingClients = std::move(clients);
        // A second pass, made when every device has its new id. If device 5 has become 12, a
        // process that listed 5 now lists 12; ids that were not renamed stay as they are.
        for (auto& [old, id] : renamed) {
            if (auto* process = dynamic_cast<SimProcess*>(s.objects[id].get()))
                for (auto& device : process->config.inputDevices)
                    if (auto r = renamed.find(device); r != renamed.end())
                        device = r->second;
        }
        // An unset default is not among the renamed ids and so stays unset.
        for (auto* slot : {&s.defaultInput, &s.defaultOutput}) {
            if (auto r = renamed.find(slot->load()); r != renamed.end())
                slot->store(r->second);
        }
        if (dropListeners) {
            // Erasing a registration does not recall posts already queued for it. Clearing the
            // flag does, since deliver() tests it just before the block runs.
            for (auto& reg : s.listeners)
                if (reg.address.mSelector != kAudioHardwarePropertyServiceRestarted)
                    reg.active->store(false);
            std::erase_if(s.listeners, [](const ListenerRegistration& reg) {
                return reg.address.mSelector != kAudioHardwarePropertyServiceRestarted;
            });
        }
        // Sent last, so that a listener that reacts finds the new ids in place. Registrations for
        // this selector survive the drop above for that reason.
        s.notifyLocked(kAudioObjectSystemObject, {globalAddress(kAudioHardwarePropertyServiceRestarted)}, posts);
    }
    deliver(posts);
}

AudioObjectID AudioWorld::addObject(std::shared_ptr<HalObject> object)
{
    std::lock_guard lock(state_->halMutex);
    const AudioObjectID id = state_->newObjectIDLocked();
    object->objectID = id;
    state_->objects[id] = std::move(object);
    return id;
}

void AudioWorld::notify(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses)
{
    PendingPosts posts;
    {
        std::lock_guard lock(state_->halMutex);
        state_->notifyLocked(object, addresses, posts);
    }
    deliver(posts);
}

void AudioWorld::injectHalFault(HalFault fault)
{
    std::lock_guard lock(state_->halMutex);
    state_->halFaults.push_back(fault);
}

void AudioWorld::injectUnitFault(UnitFault fault)
{
    std::lock_guard lock(state_->unitMutex);
    state_->unitFaults.push_back(std::move(fault));
}

// The two mutexes are taken one after the other, never nested, so no lock order arises between
// them.
void AudioWorld::clearFaults()
{
    {
        std::lock_guard lock(state_->halMutex);
        state_->halFaults.clear();
    }
    std::lock_guard lock(state_->unitMutex);
    state_->unitFaults.clear();
}

// A subtype asked for the first time gets an entry with default traits.
UnitTraits& AudioWorld::unitTraits(OSType subType)
{
    std::lock_guard lock(state_->unitMutex);
    return state_->unitTraits[subType];
}

void AudioWorld::setLateCallbackAfterRemoval(bool on)
{
    std::lock_guard lock(state_->halMutex);
    state_->lateCallbackAfterRemoval = on;
}

std::size_t AudioWorld::liveDeviceCount() const
{
    return state_->liveDevices.load();
}

std::size_t AudioWorld::liveUnitCount() const
{
    std::lock_guard lock(state_->unitMutex);
    return state_->liveUnits;
}

std::vector<UnitCallRecord> AudioWorld::unitCalls() const
{
    std::lock_guard lock(state_->unitMutex);
    return state_->unitCalls;
}

void AudioWorld::clearUnitCalls()
{
    std::lock_guard lock(state_->unitMutex);
    state_->unitCalls.clear();
}

// Runs all cycles that fall due in the given span, earliest first, and sets the clock to each
// one's time before it runs. Two devices with periods of 10 and 4 ms, advanced by 10 ms from the
// start, run at 4, 8 and 10 ms.
void AudioWorld::advance(std::chrono::nanoseconds d)
{
    auto& s = *state_;
    // In real time the IO threads own the cycles.
    if (s.mode != AudioWorldMode::Stepped)
        return;
    std::lock_guard advancing(s.advanceMutex);
    const double target = double(s.steppedNanos.load()) + double(d.count());
    std::vector<std::shared_ptr<SimDevice>> devices;
    // A value the counter does not hold in practice, so the first pass loads the list.
    std::uint64_t version = ~std::uint64_t(0);
    for (;;) {
        // Checked before each cycle, since devices can be added or removed while cycles run. The
        // shared pointers keep a removed device alive until the list is replaced.
        if (version != s.ioDevicesVersion.load()) {
            version = s.ioDevicesVersion.load();
            devices = s.ioDevicesSnapshot();
        }
        // A device that wakes late runs its cycle that much after it is due.
        auto runsAt = [](const SimDevice& d) {
            const auto& delays = d.wakeDelayNanos;
            return d.nextCycleNanos + (delays.empty() ? 0.0 : double(delays[d.steppedCycles % delays.size()]));
        };
        // A running device whose buffer changed ends the cycle in progress
        // one new buffer after the last (its sample clock runs on); an idle
        // one keeps its time.
        for (auto& device : devices) {
            const UInt32 frames = device->bufferFrameSize.load(std::memory_order_relaxed);
            if (frames == device->scheduledFrames)
                continue;
            // This adds the new period less the old one. Going from 480 to 960 frames at 48000 Hz
            // adds 20 ms * (1 - 0.5) = 10 ms: after a cycle at 20 ms the next moves from 30 to 40
            // ms.
            if (device->running.load(std::memory_order_relaxed) && device->scheduledFrames != 0)
                device->nextCycleNanos += device->cyclePeriodNanos() * (1.0 - double(device->scheduledFrames) / double(frames));
            device->scheduledFrames = frames;
        }
        // Picks the device that runs earliest within the span. The comparison is strict, so on a
        // tie the device added first goes first, which keeps the order repeatable.
        SimDevice* next = nullptr;
        for (auto& device : devices)
            if (!device->config().externallyClocked && runsAt(*device) <= target
                && (next == nullptr || runsAt(*device) < runsAt(*next)))
                next = device.get();
        if (next == nullptr)
            break;
        const auto due = std::uint64_t(std::llround(next->nextCycleNanos));
        // The clock shows the late time, while runCycle() subtracts the lateness again and so
        // stamps its buffers with the time the cycle was due.
        const auto at = std::uint64_t(std::llround(runsAt(*next)));
        s.steppedNanos.store(at, std::memory_order_release);
        next->runningLateNanos = at - due;
        next->runningStampErrorNanos = next->stampErrorsUsed < next->stampErrorNanos.size()
            ? next->stampErrorNanos[next->stampErrorsUsed++]
            : 0;
        next->runningLost = next->lostCyclesUsed < next->lostCycles.size() && next->lostCycles[next->lostCyclesUsed++];
        next->runCycle();
        // Cleared so that a cycle started in another way carries none of these settings.
        next->runningLateNanos = 0;
        next->runningStampErrorNanos = 0;
        next->runningLost = false;
        ++next->steppedCycles;
        // Counted from the due time, not from the late one, so wake delays do not add up.
        next->nextCycleNanos += next->cyclePeriodNanos();
    }
    // The clock ends exactly at the target, even if the last cycle ran earlier or none ran at all.
    s.steppedNanos.store(std::uint64_t(std::llround(target)), std::memory_order_release);
}

std::uint64_t AudioWorld::nowNanos() const
{
    return state_->nowNanos();
}

std::uint64_t AudioWorld::nowHostTicks() const
{
    return ticksOf(state_->nowNanos(), kHostTimeBase);
}

} // namespace platform
