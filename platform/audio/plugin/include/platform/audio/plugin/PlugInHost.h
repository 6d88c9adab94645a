#pragma once

// The audio server's side of the plug-in interface (the role coreaudiod
// plays): loads a plug-in bundle, keeps host storage, records what the
// driver reports, tells it of clients coming and going, starts and stops
// their IO, performs the configuration changes the driver requests (later,
// from the global queue, with IO paused) and runs IO cycles on the driver's
// devices.
//
// Threads: the IO cycle calls (beginIOCycle, readInput, writeOutput,
// runIOCycle) are for the device's IO thread, one thread at a time per
// device, and are real-time safe: they neither lock, wait nor allocate (a
// cycle that meets the device's IO paused fails at once). Every other member
// is for control threads, never a real-time one: StartIO, StopIO and the
// client calls reach the driver only from there, and pause the device's IO
// while they do (waiting for a cycle under way to end), as configuration
// changes do; property calls may run beside cycles.
// Ownership: the host owns the loaded plug-in; destroying the host stops the
// IO it started, runs the driver's queued global work, and unloads the
// plug-in, which is what a restart of the audio server does to it. The
// storage belongs to the caller and outlives hosts.

#include "platform/audio/plugin/AudioServerPlugIn.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// What the audio server keeps for its plug-ins across its own restarts.
class HostStorage {
public:
    HostStorage() = default;
    ~HostStorage();
    HostStorage(const HostStorage&) = delete;
    HostStorage& operator=(const HostStorage&) = delete;

    // A new reference to the value under key, or null.
    CFPropertyListRef copy(const std::string& key) const;
    // Keeps value (retained) under key; null removes the key.
    void write(const std::string& key, CFPropertyListRef value);

private:
    mutable std::mutex mutex_;
    std::map<std::string, CFPropertyListRef> values_;
};

struct PropertyChangeRecord {
    AudioObjectID object;
    std::vector<AudioObjectPropertyAddress> addresses;
};

struct ConfigurationChangeRequest {
    AudioObjectID device;
    UInt64 action;
    void* info;
    // The driver's answer once the host performed the change.
    std::optional<OSStatus> answer;
};

// The time stamps of one IO cycle as the host computed them.
struct IOCycleTimes {
    Float64 current;
    Float64 input;
    Float64 output;
    UInt64 seed;
};

class PlugInHost {
public:
    explicit PlugInHost(HostStorage& storage);
    ~PlugInHost();
    PlugInHost(const PlugInHost&) = delete;
    PlugInHost& operator=(const PlugInHost&) = delete;

    // Loads <bundle>/Contents/Info.plist, registers the bundle identifier
    // with <bundle>/Contents/Resources, opens the executable
    // <bundle>/Contents/Linux/<CFBundleExecutable>.so, calls the factory
    // registered for the plug-in type and queries the driver interface. An empty result means success;
    // otherwise the text says what failed.
    std::string load(const std::string& bundlePath);
    // Initialises the loaded driver with this host; once per load.
    OSStatus initialize();
    AudioServerPlugInDriverRef driver() const { return driver_; }

    // Called with every property change the driver reports, on the thread
    // that reports it, with no driver lock held; it may call the driver.
    void setPropertyChangeObserver(std::function<void(const PropertyChangeRecord&)> observer);

    // Property changes reported so far, oldest first; clears the record.
    std::vector<PropertyChangeRecord> takePropertyChanges();
    // Keys written through WriteToStorage so far, in order.
    std::vector<std::string> storageWrites() const;

    // Every configuration change the driver requested, oldest first, with
    // the driver's answer once performed. The host performs each one on the
    // global queue after the request: IO of the device is stopped for every
    // client running it, the driver performs the change, and IO is started
    // again.
    std::vector<ConfigurationChangeRequest> configurationChanges() const;

    // A client (pid) starts or stops using device: AddDeviceClient and
    // RemoveDeviceClient.
    OSStatus addDeviceClient(AudioObjectID device, UInt32 clientID, std::int32_t pid);
    OSStatus removeDeviceClient(AudioObjectID device, UInt32 clientID);
    // The clients of device that were added and not removed, by id → pid.
    std::map<UInt32, std::int32_t> deviceClients(AudioObjectID device) const;

    // Starts or stops IO of a client on device.
    OSStatus startIO(AudioObjectID device, UInt32 clientID);
    OSStatus stopIO(AudioObjectID device, UInt32 clientID);

    // Where a cycle writes its output on the device's time line. A server
    // whose output must be ready a buffer before it plays writes it one
    // buffer ahead of the cycle's time: a loop-back device then gives it
    // back two buffers later. A server that runs every cycle of the device
    // in one graph, each cycle's writing done before the next cycle's
    // reading begins, can write it at the cycle's time: the loop-back then
    // takes one buffer. Chosen before IO starts.
    enum class OutputTime { oneBufferAhead, atCycleTime };
    void setOutputTime(OutputTime time) { outputTime_.store(time, std::memory_order_relaxed); }

    // The IO cycle calls run while at least one client runs IO on device;
    // clientID names the client the cycle runs for.
    // One IO cycle of frames on device as the server runs it: the zero time
    // stamp gives the current sample time by the host clock; the input
    // stream is read at current − frames into input (when not null) and the
    // output stream written at current + frames (or at current, see
    // OutputTime) from output (when not null).
    // Cycles follow each other frames apart in sample time, as the server's
    // IO thread schedules them, while each comes within a buffer and a half
    // of one buffer after the last by the host clock (a wake-up's jitter, or
    // a cycle the server skipped); a cycle further off starts over from the
    // host clock.
    // The first failing operation's status is returned.
    OSStatus runIOCycle(AudioObjectID device, UInt32 clientID, UInt32 frames, const Float32* output, Float32* input,
        IOCycleTimes* times = nullptr);

    // The same cycle in three steps, for a server that hands the input to
    // its clients before it mixes their output: begin, then read and/or
    // write with the times begin set. cycleHostTime: when the cycle is due by
    // the server's own clock (host ticks), for a server whose cycles come
    // from a clock of its own; the cycle's sample time is then taken at that
    // time instead of now, so that a cycle that runs late keeps its place.
    OSStatus beginIOCycle(AudioObjectID device, UInt32 clientID, UInt32 frames, IOCycleTimes* times = nullptr,
        std::optional<UInt64> cycleHostTime = std::nullopt);
    OSStatus readInput(AudioObjectID device, UInt32 clientID, UInt32 frames, Float32* input);
    OSStatus writeOutput(AudioObjectID device, UInt32 clientID, UInt32 frames, const Float32* output);

private:
    struct HostRecord;
    static OSStatus propertiesChanged(
        AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses);
    static OSStatus copyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out);
    static OSStatus writeToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
    static OSStatus requestDeviceConfigurationChange(
        AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action, void* info);
    static PlugInHost& self(AudioServerPlugInHostRef host);

    // The IO of one device. Control threads (under ioMutex_) and the
    // device's IO cycles meet at gate: a cycle enters only while it is open
    // and no other cycle is inside; a control thread closes it and waits for
    // a cycle inside to leave before it touches the cycle's state or calls
    // the driver. Made at the device's first StartIO and kept until the host
    // ends, so that a cycle never finds it freed.
    struct DeviceIO {
        explicit DeviceIO(AudioObjectID d) : device(d) { }
        const AudioObjectID device;
        static constexpr std::uint32_t kOpen = 1, kInside = 2;
        std::atomic<std::uint32_t> gate{0};
        std::map<UInt32, int> clients; // client → start count; control threads only
        AudioObjectID inputStream = kAudioObjectUnknown;
        AudioObjectID outputStream = kAudioObjectUnknown;
        UInt64 cycles = 0;
        std::optional<Float64> lastZeroSampleTime;
        std::optional<Float64> nextCycleSampleTime;
        std::optional<Float64> lastCycleMeasuredTime; // by the host clock, unrounded
        AudioServerPlugInIOCycleInfo cycle{};
        bool cycleBegun = false;
        UInt64 lastZeroHostTime = 0;
        Float64 ticksPerFrame = 0;
    };
    AudioObjectID streamOf(AudioObjectID device, AudioObjectPropertyScope scope) const;
    // The IO cycle's side: the running device's IO, entered (null when it
    // does not run or is paused), and left.
    DeviceIO* enter(AudioObjectID device);
    static void leave(DeviceIO& io);
    // The control side, under ioMutex_: the device's IO (made when absent,
    // null when no room is left), paused until resumed.
    DeviceIO* ioOf(AudioObjectID device, bool make);
    static void pause(DeviceIO& io);
    static void resume(DeviceIO& io);
    OSStatus beginLocked(
        DeviceIO& io, AudioObjectID device, UInt32 clientID, UInt32 frames, IOCycleTimes* times, UInt64 now);
    OSStatus operationLocked(DeviceIO& io, AudioObjectID device, UInt32 clientID, UInt32 operation, UInt32 frames,
        void* buffer);
    Float64 nominalTicksPerFrame(AudioObjectID device) const;
    void performConfigurationChanges();

    HostStorage& storage_;
    std::unique_ptr<HostRecord> record_;
    void* library_ = nullptr;
    AudioServerPlugInDriverRef driver_ = nullptr;
    std::atomic<OutputTime> outputTime_{OutputTime::oneBufferAhead};
    bool initialized_ = false;

    std::mutex observerMutex_;
    std::shared_ptr<const std::function<void(const PropertyChangeRecord&)>> observer_;
    mutable std::mutex recordMutex_;
    std::vector<PropertyChangeRecord> changes_;
    std::vector<std::string> storageWrites_;
    std::vector<ConfigurationChangeRequest> configurationChanges_;
    std::map<AudioObjectID, std::map<UInt32, std::int32_t>> deviceClients_;

    // Serialises the control side of IO; never taken by an IO cycle.
    std::mutex ioMutex_;
    static constexpr std::size_t kMaxIODevices = 64;
    // Filled in order, never emptied while the host lives: a cycle finds a
    // device's IO by scanning up to the first empty slot.
    std::array<std::atomic<DeviceIO*>, kMaxIODevices> ioSlots_{};
    std::vector<std::unique_ptr<DeviceIO>> ioStates_; // owns the slots' objects
};

} // namespace platform
