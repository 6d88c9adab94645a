#pragma once

// Inside of the audio world: shared by AudioWorld.cpp, AudioHardware.cpp and
// AudioUnits.cpp. Not a public header.

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioWorld.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

class WorldState;

// The device buffers never exceed this many frames (the top of every
// buffer-size range is clamped to it), so IO memory can be planned once.
constexpr UInt32 kMaxDeviceBufferFrames = 8192;
// Units that can run at the same time in one world.
constexpr std::size_t kMaxRunningUnits = 64;

class SystemObject final : public HalObject {
public:
    explicit SystemObject(WorldState& world) : world_(world) { }
    AudioClassID classID() const override { return kAudioSystemObjectClassID; }
    std::optional<HalValue> value(const AudioObjectPropertyAddress& address) const override;
    bool isSettable(const AudioObjectPropertyAddress& address) const override;
    OSStatus set(const AudioObjectPropertyAddress& address, UInt32 size, const void* data,
        std::vector<AudioObjectPropertyAddress>& changed) override;
    bool acceptsListener(const AudioObjectPropertyAddress& address) const override;

private:
    WorldState& world_;
};

class SimStream final : public HalObject {
public:
    SimStream(bool input, UInt32 startingChannel, UInt32 channels, Float64 rate)
        : input_(input), startingChannel_(startingChannel), channels_(channels), rate_(rate) { }
    AudioClassID classID() const override { return kAudioStreamClassID; }
    std::optional<HalValue> value(const AudioObjectPropertyAddress& address) const override;

private:
    bool input_;
    UInt32 startingChannel_;
    UInt32 channels_;
    Float64 rate_;
};

class SimDevice final : public HalObject {
public:
    SimDevice(WorldState& world, DeviceConfig config);
    ~SimDevice() override;
    AudioClassID classID() const override { return kAudioDeviceClassID; }
    std::optional<HalValue> value(const AudioObjectPropertyAddress& address) const override;
    bool isSettable(const AudioObjectPropertyAddress& address) const override;
    OSStatus set(const AudioObjectPropertyAddress& address, UInt32 size, const void* data,
        std::vector<AudioObjectPropertyAddress>& changed) override;
    bool acceptsListener(const AudioObjectPropertyAddress& address) const override;

    const DeviceConfig& config() const { return config_; }
    UInt32 inputChannels() const { return inputChannels_; }
    UInt32 outputChannels() const { return outputChannels_; }
    AudioStreamBasicDescription format(bool input, bool interleaved) const;

    // One IO cycle; on the IO thread (or the stepping thread). RT-safe.
    void runCycle();
    // One cycle of frames (at most kMaxDeviceBufferFrames) of one or both
    // sides, for a device whose clock is outside the world.
    // times: the stamps the device's clock gives the cycle (Device-
    // CycleTimes).
    void runCycle(UInt32 frames, bool captureSide, bool playbackSide, const DeviceCycleTimes& times);
    // Waits until a cycle running on another thread has finished.
    void waitForCycleBoundary() const;
    // The device leaves: the plug-in driver's IO ends for every client;
    // only once no cycle can run.
    void endDriverIO();
    // The period of the next cycle in nanoseconds of the world's clock.
    double cyclePeriodNanos() const;

    std::vector<AudioObjectID> inputStreams;
    std::vector<AudioObjectID> outputStreams;
    std::atomic<UInt32> bufferFrameSize;
    std::atomic<UInt32> lastCycleFrames{0}; // of the latest cycle with clients
    std::atomic<double> ratePPM;
    std::atomic<std::uint64_t> framesProcessed{0};
    std::atomic<bool> running{false}; // had clients in its last cycle
    std::atomic<bool> stalled{false};

    // Scheduling, owned by the stepping thread or the device's IO thread.
    double nextCycleNanos = 0;
    // The buffer size the next cycle was scheduled for (stepped mode).
    UInt32 scheduledFrames = 0;
    // Stepped mode: how long after it is due each cycle runs, in turn
    // (setDeviceWakeDelays), the cycles run so far, and how late the running
    // cycle is (its stamps say when it was due).
    std::vector<std::int64_t> wakeDelayNanos;
    std::uint64_t steppedCycles = 0;
    std::uint64_t runningLateNanos = 0;
    // Stepped mode: how far each of the next cycles' stamps lie from the
    // device's timeline, in turn, once (setDeviceStampErrors), and the
    // running cycle's.
    std::vector<std::int64_t> stampErrorNanos;
    std::size_t stampErrorsUsed = 0;
    std::int64_t runningStampErrorNanos = 0;
    // Stepped mode: which of the next cycles wake none of their clients, in
    // turn, once (setDeviceLostCycles), and whether the running one does.
    std::vector<bool> lostCycles;
    std::size_t lostCyclesUsed = 0;
    bool runningLost = false;
    std::thread ioThread;
    std::atomic<bool> stopThread{false};

private:
    WorldState& world_;
    DeviceConfig config_;
    UInt32 inputChannels_ = 0;
    UInt32 outputChannels_ = 0;
    // IO memory, planned at creation; touched only inside cycles.
    std::vector<float> inputBuffer_;
    std::vector<float> mixBuffer_;
    std::vector<float> loopBuffer_;
    Float64 sampleTime_ = 0;
    std::atomic<std::uint64_t> cycleSequence_{0}; // odd while a cycle runs
};

class SimProcess final : public HalObject {
public:
    explicit SimProcess(ProcessConfig config) : config(std::move(config)) { }
    AudioClassID classID() const override { return kAudioProcessClassID; }
    std::optional<HalValue> value(const AudioObjectPropertyAddress& address) const override;

    ProcessConfig config;
};

struct ListenerRegistration {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    Executor* queue;
    std::shared_ptr<Executor> retainedQueue; // the queue, when a shared_ptr owns it
    AudioObjectPropertyListenerBlock block;
    std::shared_ptr<std::atomic<bool>> active;
};

// Listener callbacks to post once the HAL lock is released.
struct PendingPost {
    Executor* queue;
    std::shared_ptr<Executor> retainedQueue;
    AudioObjectPropertyListenerBlock block;
    std::shared_ptr<std::atomic<bool>> active; // null: deliver regardless (late callback)
    std::vector<AudioObjectPropertyAddress> addresses;
};
using PendingPosts = std::vector<PendingPost>;
void deliver(PendingPosts& posts);

struct RecordingClient;

class WorldState {
public:
    WorldState(AudioWorld& world, AudioWorldMode mode);
    ~WorldState();

    // Devices not yet destroyed, in the world or not (first: the last of
    // them may go while the other members are destroyed).
    std::atomic<std::size_t> liveDevices{0};
    AudioWorld& world;
    const AudioWorldMode mode;

    // ---- HAL (objects, listeners, faults), guarded by halMutex
    mutable std::mutex halMutex;
    std::map<AudioObjectID, std::shared_ptr<HalObject>> objects;
    std::vector<AudioObjectID> deviceOrder;
    std::vector<AudioObjectID> processOrder;
    AudioObjectID nextObjectID = 2;
    std::vector<ListenerRegistration> listeners;
    std::vector<HalFault> halFaults;
    bool lateCallbackAfterRemoval = false;
    std::atomic<std::int32_t> ownProcessID{AudioWorld::kSimulatedOwnProcessID};
    std::atomic<AudioObjectID> defaultInput{kAudioObjectUnknown};
    std::atomic<AudioObjectID> defaultOutput{kAudioObjectUnknown};
    std::function<void(bool, AudioObjectID)> defaultDeviceObserver;
    bool settingDefaultFromWorld = false; // the world itself sets it: not a HAL client

    AudioObjectID newObjectIDLocked() { return nextObjectID++; }
    std::shared_ptr<HalObject> findLocked(AudioObjectID id) const;
    SimDevice* deviceLocked(AudioObjectID id) const;
    SimProcess* processLocked(AudioObjectID id) const;
    // The first matching fault with calls left, consumed; or null.
    const HalFault* takeFaultLocked(AudioObjectID object, const AudioObjectPropertyAddress& address, HalCall call);
    void notifyLocked(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses, PendingPosts& posts) const;

    // ---- devices for IO, guarded by halMutex; the shared pointers keep a
    // device alive while a cycle runs on it.
    std::vector<std::shared_ptr<SimDevice>> ioDevices;
    std::atomic<std::uint64_t> ioDevicesVersion{0};
    std::vector<std::shared_ptr<SimDevice>> ioDevicesSnapshot() const;
    void startDeviceThread(const std::shared_ptr<SimDevice>& device);
    void stopDeviceThread(SimDevice& device);

    // ---- units, guarded by unitMutex (never held with halMutex inside it
    // the other way round: unitMutex may be taken first, then halMutex)
    mutable std::mutex unitMutex;
    std::map<const AudioUnitImpl*, std::unique_ptr<AudioUnitImpl>> units;
    std::vector<UnitFault> unitFaults;
    std::map<OSType, UnitTraits> unitTraits;
    std::vector<UnitCallRecord> unitCalls;
    std::uint64_t nextUnitSerial = 1;
    std::size_t liveUnits = 0; // units created through AudioComponentInstanceNew
    // Injected AudioUnitRender statuses, read on the IO threads.
    std::atomic<OSStatus> halRenderStatus{noErr};
    std::atomic<OSStatus> voiceProcessingRenderStatus{noErr};
    // The units whose IO runs, read lock-free by the IO cycles.
    std::array<std::atomic<AudioUnitImpl*>, kMaxRunningUnits> runningUnits{};

    // Waits until no IO cycle can still be using a unit unpublished before
    // the call.
    void waitForCycles();

    // ---- recording clients, guarded by halMutex
    std::map<AudioObjectID, std::unique_ptr<RecordingClient>> recordingClients;

    // ---- time
    std::mutex advanceMutex;
    std::atomic<std::uint64_t> steppedNanos{0};
    std::chrono::steady_clock::time_point realStart;
    std::uint64_t nowNanos() const;
    // A time of the host's monotonic clock (nanoseconds) on the world's
    // clock; real-time mode only.
    std::uint64_t nanosOfMonotonic(std::uint64_t monotonicNanos) const;
};

} // namespace platform
