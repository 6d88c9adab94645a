#pragma once

// The simulated audio world: CoreAudio's HAL and audio server in-process.
//
// A world holds the system object, simulated devices (each with its own IO
// clock), their streams, process objects of simulated client applications,
// listener registrations and fault injection. The HAL calls (AudioHardware.h)
// and the audio units (AudioUnits.h) answer from the current world.
//
// Modes:
//  - Stepped: nothing runs by itself. advance(d) moves the world's clock and
//    runs every device IO cycle due in that span on the calling thread, in
//    order of time and then device id; inside a cycle, capture clients run
//    before playback clients, each in the order their units started.
//  - RealTime: one IO thread per device, paced by the steady clock and the
//    device's rate offset. The per-cycle path takes no lock and allocates
//    nothing.
//
// Threads: the configuration calls are for control threads. Listener blocks
// run on the executors they were registered with.
// Ownership: the world owns devices, processes and units. It must outlive
// every unit, registration and client using it; destroy it only after the
// application objects using it.

#include "platform/audio/CoreAudioTypes.h"
#include "platform/audio/HalObject.h"
#include "platform/audio/SampleStreams.h"
#include "platform/dispatch/Executor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class AudioUnitImpl;
class SimDevice;
struct WorldState;

enum class AudioWorldMode { Stepped, RealTime };

// The IO of a device that a plug-in driver implements (a plug-in host
// publishing the driver's device).
// Control threads: startIO when a client (an audio unit) starts using the
// device, before that client's first cycle; stopIO after its last cycle;
// endIO when the device leaves the world (the IO of every client still
// running ends; later calls change nothing).
// IO thread (or the stepping thread), one call at a time: each cycle with
// clients begins with beginCycle, then readInput (capture: input is
// frames × input channels), then writeOutput (play: the mix, frames ×
// output channels). worldNanos is the world's clock at the cycle.
class DeviceIODriver {
public:
    struct Client {
        UInt32 id;
        std::int32_t pid; // of the process the client belongs to
        // What the client does on this device.
        bool capture = false;
        bool playback = false;
    };
    virtual ~DeviceIODriver() = default;
    virtual void startIO(const Client& client) = 0;
    virtual void stopIO(UInt32 clientID) = 0;
    virtual void endIO() = 0;
    virtual void beginCycle(std::uint64_t worldNanos, UInt32 frames) = 0;
    virtual void readInput(std::uint64_t worldNanos, float* input, UInt32 frames) = 0;
    virtual void writeOutput(std::uint64_t worldNanos, const float* output, UInt32 frames) = 0;
};

struct DeviceConfig {
    std::string uid;
    std::string name;
    Float64 sampleRate = 48000;
    // Clock error of this device in parts per million: +100 runs 100 ppm fast.
    double ratePPM = 0;
    UInt32 bufferFrameSize = 512;
    AudioValueRange bufferFrameSizeRange{15, 4096};
    // Channels of each buffer of the stream configuration, per direction;
    // one stream object per buffer. Empty: no streams in that direction.
    std::vector<UInt32> inputBuffers;
    std::vector<UInt32> outputBuffers;
    bool hidden = false;
    // Frames between the time the output's first frame is presented and the
    // time it is out of the device (kAudioDevicePropertyLatency, output
    // scope).
    UInt32 outputLatencyFrames = 0;
    // Added to it: that many of the device's own IO cycles, in the frames of
    // its latest cycle (before any, its buffer frame size): a server that
    // loops what is played back a graph cycle later, whatever quantum the
    // graph runs at.
    UInt32 outputLatencyCycles = 0;
    // Without it the device lacks kAudioDevicePropertyIsHidden entirely.
    bool hasHiddenProperty = true;
    UInt32 transportType = kAudioDeviceTransportTypeBuiltIn;
    // What the input captures: silence when absent.
    std::shared_ptr<SampleSource> source;
    // Where the output plays: discarded when absent.
    std::shared_ptr<SampleSink> sink;
    // The input returns what was played into the output one cycle earlier
    // (a virtual loop-back device); replaces the source.
    bool loopback = false;
    // A plug-in driver does the device's IO; replaces source, sink and
    // loop-back.
    std::shared_ptr<DeviceIODriver> ioDriver;
    // The device's IO cycles follow a clock outside the world (a real audio
    // server's): no IO thread runs them; the owner of that clock runs each
    // cycle through the world's cycleRunner (real-time mode).
    bool externallyClocked = false;
};

// What the clock of an externally clocked device says of one cycle, in
// nanoseconds of the host's monotonic clock (CLOCK_MONOTONIC): when the
// first frame of the captured buffer was captured, and when the first frame
// of the played buffer will be presented. 0: not known; the cycle is then
// stamped as the world stamps its own (one buffer before and after now).
struct DeviceCycleTimes {
    std::uint64_t captureNanos = 0;
    std::uint64_t presentationNanos = 0;
};

// Runs the IO cycles of an externally clocked device on its clock's thread:
// one call per cycle of frames, for its capture side, its playback side or
// both. Real-time safe. Cycles stop running once the device left the world.
class DeviceCycleRunner {
public:
    virtual ~DeviceCycleRunner() = default;
    virtual void run(UInt32 frames, bool capture, bool playback, const DeviceCycleTimes& times) = 0;
};

struct ProcessConfig {
    std::int32_t pid = 0;
    // No value: the process has no bundle (the property reads a null string).
    std::optional<std::string> bundleID;
    std::int64_t startSeconds = 0;
    std::int32_t startMicroseconds = 0;
    bool runningInput = false;
    std::vector<AudioObjectID> inputDevices;
    // errno of the two start-time lookups (0: the lookup works).
    int pidInfoErrno = 0;
    int sysctlErrno = 0;
};

// What the kernel would tell about a process's start.
struct ProcessStartTime {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
};
struct ProcessStartLookup {
    std::optional<ProcessStartTime> pidInfo; // the proc_pidinfo step
    int pidInfoErrno = 0;
    std::optional<ProcessStartTime> sysctl; // the sysctl step
    int sysctlErrno = 0;
};

// ---- Fault injection ---------------------------------------------------------

enum class HalCall { HasProperty, GetPropertyDataSize, GetPropertyData, SetPropertyData, AddListener, RemoveListener };

enum class HalFaultEffect {
    Status, // the call answers `status` and does nothing
    ZeroValue, // the read answers noErr with all-zero bytes (an object id of 0)
    ZeroSize, // the size query answers noErr with size 0
    NullString, // a string read answers noErr with a null string
    ShortRead, // the read answers noErr but only `bytes` bytes
};

struct HalFault {
    AudioObjectID object = kAudioObjectUnknown; // unknown: any object
    AudioObjectPropertySelector selector = kAudioObjectPropertySelectorWildcard;
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeWildcard;
    HalCall call = HalCall::GetPropertyData;
    HalFaultEffect effect = HalFaultEffect::Status;
    OSStatus status = kAudioHardwareUnspecifiedError;
    UInt32 bytes = 0;
    int times = -1; // how many calls it hits; -1: until cleared
};

enum class UnitCall { InstanceNew, SetProperty, GetProperty, Initialize, Uninitialize, Start, Stop, Dispose };

// Blocks the calls it is attached to until opened (a teardown that hangs).
class UnitCallGate {
public:
    void open();
    void wait();
    bool isOpen() const;
    // Calls currently blocked in wait().
    int waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

struct UnitFault {
    OSType subType = 0; // 0: any unit
    UnitCall call = UnitCall::Start;
    AudioUnitPropertyID property = 0; // for Set/GetProperty; 0: any
    std::optional<AudioUnitScope> scope;
    std::optional<AudioUnitElement> element;
    OSStatus status = noErr; // noErr: the call goes through (after the delay)
    std::chrono::nanoseconds delay{0}; // real time, before the call acts
    std::shared_ptr<UnitCallGate> gate; // waited on before the call acts
    // InstanceNew only: answer noErr without an instance.
    bool noInstance = false;
    int times = -1;
};

struct UnitTraits {
    bool available = true; // AudioComponentFindNext finds the component
    // MaximumFramesPerSlice requests above this are clamped to it.
    UInt32 maximumFramesPerSliceCeiling = 65536;
    // When set, reads of MaximumFramesPerSlice report this value.
    std::optional<UInt32> reportedMaximumFramesPerSlice;
};

// One call an application made on a unit, for tests that check the order.
struct UnitCallRecord {
    std::uint64_t unitSerial;
    OSType subType;
    UnitCall call;
    AudioUnitPropertyID property;
    AudioUnitScope scope;
    AudioUnitElement element;
    OSStatus status;
};

// ---- The world ---------------------------------------------------------------

class AudioWorld {
public:
    explicit AudioWorld(AudioWorldMode mode);
    ~AudioWorld();
    AudioWorld(const AudioWorld&) = delete;
    AudioWorld& operator=(const AudioWorld&) = delete;

    AudioWorldMode mode() const;

    // The pid this program has among the world's processes (its audio units'
    // client pid; the process a demand monitor never counts). A simulated
    // world's processes carry made-up pids, so by default this program's is
    // one no Linux process can have: a made-up pid that happens to be the
    // real one is never taken for this program. A world mirroring the real
    // system sets the real pid.
    static constexpr std::int32_t kSimulatedOwnProcessID = 4'194'305; // past PID_MAX_LIMIT
    std::int32_t ownProcessID() const;
    void setOwnProcessID(std::int32_t pid);

    // The world the HAL calls and audio units of this process use.
    static AudioWorld* current();
    static void setCurrent(AudioWorld* world);

    // ---- devices
    AudioObjectID addDevice(DeviceConfig config);
    // The device leaves: 'gone' listeners of the device fire, then the
    // device list changes; units bound to it get no more IO.
    void removeDevice(AudioObjectID device);
    std::vector<AudioObjectID> deviceIDs() const;
    std::optional<AudioObjectID> deviceID(const std::string& uid) const;
    // Acting as the user or another application: changes that notify
    // listeners like the HAL calls do.
    void setBufferFrameSize(AudioObjectID device, UInt32 frames);
    void setRatePPM(AudioObjectID device, double ppm);
    void setDefaultInputDevice(AudioObjectID device);
    void setDefaultOutputDevice(AudioObjectID device);
    AudioObjectID defaultInputDevice() const;
    AudioObjectID defaultOutputDevice() const;
    // Null for an unknown device.
    std::shared_ptr<DeviceCycleRunner> cycleRunner(AudioObjectID device);
    // Called (under the world's lock: it must not call the world) whenever a
    // HAL client sets the default input or output device, with the device.
    void setDefaultDeviceObserver(std::function<void(bool input, AudioObjectID device)> observer);
    // A stalled device keeps its clock but runs no IO: no capture, no
    // playback, no callbacks (a vanished or hung device, a paused server).
    void setDeviceStalled(AudioObjectID device, bool stalled);
    // Stepped mode: the device's IO cycles run, in turn, each delay after
    // they are due (an audio server that wakes its clients late), stamped
    // still as when they were due; from its next cycle on, repeating.
    void setDeviceWakeDelays(AudioObjectID device, const std::vector<std::chrono::nanoseconds>& delays);
    // Stepped mode: the stamps of the device's next cycles lie each error
    // later than their time (earlier when negative), in turn, once; the
    // cycles themselves run on time (a server whose clock reading slipped).
    void setDeviceStampErrors(AudioObjectID device, const std::vector<std::chrono::nanoseconds>& errors);
    // Stepped mode: of the device's next cycles, in turn, once, those marked
    // lost run but wake none of the device's clients (a graph cycle a
    // client's node missed): the captured buffer never reaches them, and the
    // device plays silence in place of their output. The next cycle's stamps
    // say how much time went by.
    void setDeviceLostCycles(AudioObjectID device, const std::vector<bool>& lost);
    // Frames each device has cycled through its IO (capture or playback
    // clients present) since it was added.
    std::uint64_t deviceFramesProcessed(AudioObjectID device) const;

    // ---- processes (simulated client applications)
    AudioObjectID addProcess(ProcessConfig config);
    void removeProcess(AudioObjectID process);
    void setProcessRunningInput(AudioObjectID process, bool running);
    void setProcessInputDevices(AudioObjectID process, std::vector<AudioObjectID> devices);
    std::vector<AudioObjectID> processObjectIDs() const;
    ProcessStartLookup lookupProcessStart(std::int32_t pid) const;

    // A client application recording from a device: a process object whose
    // input devices and running-input state follow its IO, and whose
    // captured audio goes to sink. start/stop notify like the HAL does.
    AudioObjectID addRecordingClient(ProcessConfig process, AudioObjectID device, std::shared_ptr<SampleSink> sink);
    void startRecordingClient(AudioObjectID process);
    void stopRecordingClient(AudioObjectID process);

    // The audio service restarts: process and device objects get new ids
    // (UIDs stay), listeners other than service-restart ones are dropped
    // when dropListeners, and 'srst' fires.
    void restartService(bool dropListeners = true);

    // A HAL object from elsewhere (a plug-in host). Returns its id.
    AudioObjectID addObject(std::shared_ptr<HalObject> object);
    // Notifies listeners of object about the addresses (as the HAL does when
    // an object reports a change).
    void notify(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses);

    // ---- faults
    void injectHalFault(HalFault fault);
    void injectUnitFault(UnitFault fault);
    void clearFaults();
    // The traits of one unit type, to change in place; change them only while
    // no other thread creates or configures units.
    UnitTraits& unitTraits(OSType subType);
    // When on, removing a listener posts one more (late) callback of it to
    // its queue; otherwise no callback of a removed listener runs, even one
    // already posted.
    void setLateCallbackAfterRemoval(bool on);
    // AudioUnitRender of units of this subtype answers status (noErr: works).
    void setRenderStatus(OSType subType, OSStatus status);

    // Devices made and not yet destroyed: the world's own, and removed ones
    // something still holds.
    std::size_t liveDeviceCount() const;

    // ---- units
    std::size_t liveUnitCount() const;
    std::vector<UnitCallRecord> unitCalls() const;
    void clearUnitCalls();

    // ---- time
    // Stepped mode: runs the IO cycles due within d on the calling thread.
    // Does nothing in real time.
    void advance(std::chrono::nanoseconds d);
    // Nanoseconds of the world's clock (virtual in stepped mode).
    std::uint64_t nowNanos() const;
    // The host clock that time stamps and the plug-in host count in: the
    // world's clock in ticks of 125/3 ns (a 24 MHz clock), as a real audio
    // server counts host time, never plain nanoseconds.
    static constexpr HostTimeBase kHostTimeBase{125, 3};
    std::uint64_t nowHostTicks() const;

    // Used by the HAL calls and audio units.
    WorldState& state() { return *state_; }

private:
    std::unique_ptr<WorldState> state_;
};

// Makes a world current for a scope (tests), restoring the previous one.
class ScopedCurrentAudioWorld {
public:
    explicit ScopedCurrentAudioWorld(AudioWorld& world) : previous_(AudioWorld::current()) { AudioWorld::setCurrent(&world); }
    ~ScopedCurrentAudioWorld() { AudioWorld::setCurrent(previous_); }
    ScopedCurrentAudioWorld(const ScopedCurrentAudioWorld&) = delete;
    ScopedCurrentAudioWorld& operator=(const ScopedCurrentAudioWorld&) = delete;

private:
    AudioWorld* previous_;
};

} // namespace platform
