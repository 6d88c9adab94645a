// The audio world on a private PipeWire: devices, hot-plug, defaults, who
// records what, and audio units over PipeWire streams, seen through the
// HAL calls as the application sees them.
#include "PipeWireTestSupport.h"

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioUnits.h"
#include "platform/audio/CFString.h"
#include "platform/audio/HostTime.h"
#include "platform/audio/Wav.h"
#include "platform/audio/pipewire/AudioServerProcess.h"
#include "platform/audio/pipewire/PipeWireAudioWorld.h"
#include "platform/audio/pipewire/PipeWireObject.h"
#include "platform/audio/testing/AllocationWatch.h"
#include "platform/dispatch/Executor.h"

#include <gtest/gtest.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::testing;

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// The objects a property of object lists (devices, processes, streams).
std::vector<AudioObjectID> objectsIn(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != noErr)
        return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data());
    return ids;
}

std::optional<AudioObjectID> deviceWithUID(const std::string& uid)
{
    for (AudioObjectID id : objectsIn(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices))) {
        CFStringOwner value;
        UInt32 n = sizeof(CFStringRef);
        const auto address = global(kAudioDevicePropertyDeviceUID);
        if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &n, value.out()) == noErr && value && value.str() == uid)
            return id;
    }
    return std::nullopt;
}

std::string stringOf(AudioObjectID id, AudioObjectPropertySelector selector)
{
    CFStringOwner value;
    UInt32 n = sizeof(CFStringRef);
    const auto address = global(selector);
    if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &n, value.out()) != noErr || !value)
        return {};
    return value.str();
}

UInt32 u32Of(AudioObjectID id, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    UInt32 value = 0;
    UInt32 n = sizeof value;
    const auto address = global(selector, scope);
    AudioObjectGetPropertyData(id, &address, 0, nullptr, &n, &value);
    return value;
}

UInt32 channelsOf(AudioObjectID device, AudioObjectPropertyScope scope)
{
    UInt32 channels = 0;
    for (AudioObjectID stream : objectsIn(device, global(kAudioDevicePropertyStreams, scope))) {
        AudioStreamBasicDescription format{};
        UInt32 n = sizeof format;
        const auto f = global(kAudioStreamPropertyVirtualFormat);
        AudioObjectGetPropertyData(stream, &f, 0, nullptr, &n, &format);
        channels += format.mChannelsPerFrame;
    }
    return channels;
}

// The device of this UID once the world has it (a bounded wait).
std::optional<AudioObjectID> arrived(const std::string& uid)
{
    waitUntil([&] { return deviceWithUID(uid).has_value(); });
    return deviceWithUID(uid);
}

std::optional<AudioObjectID> processWithPID(std::int32_t pid)
{
    for (AudioObjectID id : objectsIn(kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList)))
        if (std::int32_t(u32Of(id, kAudioProcessPropertyPID)) == pid)
            return id;
    return std::nullopt;
}

std::vector<AudioObjectID> inputDevicesOf(AudioObjectID process)
{
    return objectsIn(process, global(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput));
}

AudioObjectID defaultDevice(bool input)
{
    return u32Of(kAudioObjectSystemObject,
        input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice);
}

// Runs listener blocks on the thread that posts them.
struct ImmediateExecutor final : Executor {
    void post(Work fn) override { fn(); }
    bool isCurrent() const override { return false; }
};

// A listener of the device list, counting its calls.
struct DeviceListListener {
    ImmediateExecutor queue;
    std::atomic<int> calls{0};
    AudioObjectPropertyListenerBlock block
        = makePropertyListenerBlock([this](UInt32, const AudioObjectPropertyAddress*) { calls.fetch_add(1); });
    const AudioObjectPropertyAddress address = global(kAudioHardwarePropertyDevices);
    DeviceListListener() { AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address, queue, block); }
    ~DeviceListListener() { AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &address, queue, block); }
};

// What a world says, kept.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> lines;
    PipeWireAudioWorld::Report sink()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    bool contains(const std::string& text)
    {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::string all()
    {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }
};

class PipeWireAudioWorldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // This program stands for the audio server: the nodes it labels are
        // the audio server's device.
        backend = PipeWireAudioWorld::connect("hushcaster-test", error, reports.sink(), fs::read_symlink("/proc/self/exe"));
        ASSERT_TRUE(backend) << error;
        current.emplace(backend->world());
        connection = PipeWireConnection::connect("hushcaster-test-devices", error);
        ASSERT_TRUE(connection) << error;
    }
    void TearDown() override
    {
        current.reset();
        backend.reset();
    }

    Reports reports;
    std::unique_ptr<PipeWireAudioWorld> backend;
    std::optional<ScopedCurrentAudioWorld> current;
    std::unique_ptr<PipeWireConnection> connection;
};

TEST_F(PipeWireAudioWorldTest, AMicrophonePluggedInAndOutIsADeviceThatComesAndGoesWithADeviceListChange)
{
    DeviceListListener listener;
    auto microphone = std::make_unique<TestMicrophone>(*connection, "test-usb-mic", "Test USB Microphone");
    ASSERT_TRUE(waitUntil([] { return deviceWithUID("test-usb-mic").has_value(); }));
    const AudioObjectID id = *deviceWithUID("test-usb-mic");
    EXPECT_EQ(stringOf(id, kAudioObjectPropertyName), "Test USB Microphone");
    EXPECT_EQ(channelsOf(id, kAudioObjectPropertyScopeInput), 1u);
    EXPECT_EQ(channelsOf(id, kAudioObjectPropertyScopeOutput), 0u);
    EXPECT_EQ(u32Of(id, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeVirtual);
    // The world tells its listeners once it has let go of its lock, a
    // moment after the device shows.
    EXPECT_TRUE(waitUntil([&] { return listener.calls.load() >= 1; })) << "no device-list change for the new device";
    const int added = listener.calls.load();

    microphone.reset();
    EXPECT_TRUE(waitUntil([] { return !deviceWithUID("test-usb-mic").has_value(); }));
    EXPECT_GT(listener.calls.load(), added);
}

// A node of the audio server's device (this program stands for the audio
// server): its sink or its source, labelled with the device's UID.
std::unique_ptr<PipeWireObject> serverNode(PipeWireConnection& connection, bool sink, std::string& error)
{
    return PipeWireObject::createVirtualNode(connection, sink ? "test-server.playback" : "test-server", "Test Server",
        sink ? "Audio/Sink/Internal" : "Audio/Source/Virtual", 1, 48000, {{"hushcaster.device.uid", "test-server-device"}},
        error);
}

// Holds this session's manager (WirePlumber) stopped while it lives: a
// node made meanwhile stays without ports, as the session manager sets
// them up.
class SessionManagerPaused {
public:
    SessionManagerPaused() : pids_(sessionProcessesNamed("wireplumber"))
    {
        for (pid_t pid : pids_)
            ::kill(pid, SIGSTOP);
    }
    ~SessionManagerPaused()
    {
        for (pid_t pid : pids_)
            ::kill(pid, SIGCONT);
    }
    bool paused() const { return !pids_.empty(); }

private:
    std::vector<pid_t> pids_;
};

// The audio server publishes its device's sink, then its source: the
// application waits for both before it reads the devices, and the source's
// arrival is the same device growing its input side, not a restart of the
// audio server (which would rebuild the application's pipeline), even
// while the source's node is listed before its ports. Nodes made anew are
// one.
TEST_F(PipeWireAudioWorldTest, TheAudioServersDeviceIsWaitedForWholeAndRestartsOnlyWhenItsNodesAreMadeAnew)
{
    std::atomic<int> restarts{0};
    ImmediateExecutor queue;
    AudioObjectPropertyListenerBlock block
        = makePropertyListenerBlock([&](UInt32, const AudioObjectPropertyAddress*) { restarts.fetch_add(1); });
    const auto restarted = global(kAudioHardwarePropertyServiceRestarted);
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &restarted, queue, block);

    EXPECT_FALSE(backend->waitForAudioServerDevice(std::chrono::milliseconds(100))) << "no audio server yet";
    std::string error;
    std::unique_ptr<PipeWireObject> sink, source;
    bool portless = false;
    auto publish = [&] {
        sink = serverNode(*connection, true, error);
        // The source once the sink's device shows, its node seen first
        // without ports.
        if (!sink || !waitUntil([] { return deviceWithUID("test-server-device").has_value(); }))
            return;
        SessionManagerPaused paused;
        source = serverNode(*connection, false, error);
        portless = paused.paused() && source && backend->synchronize();
    };
    std::thread server(publish);
    const bool whole = backend->waitForAudioServerDevice(std::chrono::seconds(10));
    const auto device = deviceWithUID("test-server-device");
    server.join();
    ASSERT_TRUE(sink && source) << error;
    ASSERT_TRUE(portless) << "the source's node was not seen before its ports";
    EXPECT_TRUE(whole);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(channelsOf(*device, kAudioObjectPropertyScopeInput), 1u);
    EXPECT_EQ(channelsOf(*device, kAudioObjectPropertyScopeOutput), 1u);
    ASSERT_TRUE(backend->synchronize());
    EXPECT_EQ(restarts.load(), 0) << "the source's arrival was taken for a restart of the audio server";

    // The server restarted: both nodes gone and made anew.
    sink.reset();
    source.reset();
    ASSERT_TRUE(waitUntil([] { return !deviceWithUID("test-server-device").has_value(); }));
    publish();
    ASSERT_TRUE(sink && source) << error;
    EXPECT_TRUE(waitUntil([&] { return restarts.load() > 0; }));
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &restarted, queue, block);
}

TEST_F(PipeWireAudioWorldTest, DefaultsFollowPipeWireAndAChosenDefaultInputBecomesPipeWiresDefaultSource)
{
    // What the metadata says, followed through one binding of it.
    DefaultMetadataWatch metadata(*connection);
    ASSERT_TRUE(metadata.bound());
    TestMicrophone first(*connection, "test-mic-a", "Microphone A");
    TestMicrophone second(*connection, "test-mic-b", "Microphone B");
    ASSERT_TRUE(waitUntil([] { return deviceWithUID("test-mic-a") && deviceWithUID("test-mic-b"); }));
    // The session manager picks a default source among them.
    // (When it does not, what the session manager published and said.)
    ASSERT_TRUE(waitUntil([] { return defaultDevice(true) != kAudioObjectUnknown; }))
        << metadata.all() << commandOutput("tail -c 3000 \"$XDG_RUNTIME_DIR/wireplumber.log\"");
    const AudioObjectID other = defaultDevice(true) == *deviceWithUID("test-mic-a") ? *deviceWithUID("test-mic-b")
                                                                                     : *deviceWithUID("test-mic-a");
    const auto address = global(kAudioHardwarePropertyDefaultInputDevice);
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof other, &other), noErr);
    const std::string node = stringOf(other, kAudioDevicePropertyDeviceUID);
    EXPECT_TRUE(waitUntil([&] {
        return metadata.value("default.audio.source").find("\"" + node + "\"") != std::string::npos;
    })) << metadata.all();
    // The world hears of the new default from the same metadata, a moment later.
    // (When it does not, which device it has for the default and what the
    // metadata says now.)
    EXPECT_TRUE(waitUntil([&] { return defaultDevice(true) == other; }))
        << defaultDevice(true) << " (" << stringOf(defaultDevice(true), kAudioDevicePropertyDeviceUID)
        << ") is the default, not " << other << " (" << node << ", "
        << (deviceWithUID(node) == other ? "still listed" : "no longer listed as that device") << ")\n"
        << metadata.all();
}

// The session manager restarted: the default metadata the world listened to
// is gone with it, and the new one publishes the defaults from then on. The
// world follows the new one: a default source chosen there becomes the
// default input.
TEST_F(PipeWireAudioWorldTest, DefaultsFollowTheDefaultMetadataOfARestartedSessionManager)
{
    TestMicrophone first(*connection, "test-mic-a", "Microphone A");
    TestMicrophone second(*connection, "test-mic-b", "Microphone B");
    ASSERT_TRUE(waitUntil([] { return deviceWithUID("test-mic-a") && deviceWithUID("test-mic-b"); }));
    ASSERT_TRUE(waitUntil([] { return defaultDevice(true) != kAudioObjectUnknown; }))
        << commandOutput("timeout 5 pw-metadata 0 2>&1");
    const AudioObjectID chosen = defaultDevice(true);
    const AudioObjectID other
        = chosen == *deviceWithUID("test-mic-a") ? *deviceWithUID("test-mic-b") : *deviceWithUID("test-mic-a");
    const std::string node = stringOf(other, kAudioDevicePropertyDeviceUID);

    // It runs on for the tests after this one, and ends with the test's
    // process group.
    static std::unique_ptr<ChildProcess> wireplumber;
    wireplumber = restartWirePlumber();
    ASSERT_TRUE(wireplumber) << "WirePlumber did not start again";
    DefaultMetadataWatch metadata(*connection);
    ASSERT_TRUE(metadata.bound());
    // The new session manager's scripts bind its metadata for a while after
    // it published it, and a change made meanwhile reaches only them: the
    // source is chosen away and back until the world has it.
    auto choose = [&](const std::string& name) {
        metadata.set("default.configured.audio.source", "Spa:String:JSON", "{ \"name\": \"" + name + "\" }");
    };
    bool followed = false;
    for (int attempt = 0; attempt < 5 && !followed; ++attempt) {
        choose(stringOf(chosen, kAudioDevicePropertyDeviceUID));
        choose(node);
        followed = waitUntil([&] { return defaultDevice(true) == other; }, std::chrono::seconds(4));
    }
    EXPECT_TRUE(followed) << defaultDevice(true) << " (" << stringOf(defaultDevice(true), kAudioDevicePropertyDeviceUID)
                          << ") is the default, not " << other << " (" << node << ")\n"
                          << metadata.all() << commandOutput("timeout 5 pw-cli ls Metadata 2>&1; timeout 5 pw-metadata -n default 0 2>&1");
}

TEST_F(PipeWireAudioWorldTest, AnApplicationRecordingAMicrophoneIsAProcessRunningInputOnIt)
{
    TestMicrophone microphone(*connection, "test-call-mic", "Call Microphone");
    const auto device = arrived("test-call-mic");
    ASSERT_TRUE(device);
    const fs::path file = fs::temp_directory_path() / ("hushcaster-call-" + std::to_string(::getpid()) + ".wav");
    auto recorder = std::make_unique<ChildProcess>("pw-record", std::vector<std::string>{"--target", "test-call-mic", file.string()});
    const int pid = recorder->pid();

    ASSERT_TRUE(waitUntil([&] {
        auto p = processWithPID(pid);
        return p && u32Of(*p, kAudioProcessPropertyIsRunningInput) == 1 && inputDevicesOf(*p) == std::vector{*device};
    }));
    // pw-record is PipeWire's pw-cat under another name.
    EXPECT_EQ(stringOf(*processWithPID(pid), kAudioProcessPropertyBundleID), "pw-cat");

    recorder.reset();
    EXPECT_TRUE(waitUntil([&] { return !processWithPID(pid).has_value(); }));
    fs::remove(file);
}

// Keeps the frames an input callback renders, in room made beforehand, and
// the capture time of each cycle on the monotonic clock (the graph's): it
// makes no room on the data thread, which would make the unit under test
// late.
struct Recorder {
    AudioUnit unit = nullptr;
    std::vector<float> frames = std::vector<float>(30 * 48000);
    std::atomic<std::size_t> count{0};
    CycleLog log;
    // The monotonic clock less the host clock, in nanoseconds.
    std::int64_t hostToMonotonic = 0;

    Recorder()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        hostToMonotonic = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec
            - std::int64_t(AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()));
    }

    static OSStatus callback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus,
        UInt32 n, AudioBufferList*)
    {
        auto* self = static_cast<Recorder*>(refCon);
        const std::size_t at = self->count.load(std::memory_order_relaxed);
        n = UInt32(std::min<std::size_t>(n, self->frames.size() - at));
        AudioBufferList list{1, {{1, n * 4, self->frames.data() + at}}};
        if (n == 0 || AudioUnitRender(self->unit, flags, ts, bus, n, &list) != noErr)
            return noErr;
        pw_time time{};
        time.now = std::int64_t(AudioConvertHostTimeToNanos(ts->mHostTime)) + self->hostToMonotonic;
        self->log.add(time, n);
        self->count.store(at + n, std::memory_order_release);
        return noErr;
    }
};

// A HAL output unit on a device, mono float at 48 kHz, started once made:
// capturing (its input callback is told of each cycle's input; the unit is
// in *unitFor before it starts) or playing (its render callback fills each
// cycle). Stopped and disposed of when destroyed.
class RunningUnit {
public:
    enum class Side { capture, playback };
    RunningUnit(Side side, AudioObjectID device, AURenderCallbackStruct callback, AudioUnit* unitFor = nullptr)
    {
        AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
        check(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &desc), &unit_));
        if (unitFor)
            *unitFor = unit_;
        AudioStreamBasicDescription format{48000, kAudioFormatLinearPCM,
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved, 4, 1, 4, 1, 32, 0};
        if (side == Side::capture) {
            set(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1));
            set(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0));
            set(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device);
            set(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, format);
            set(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, callback);
        } else {
            format.mFormatFlags &= ~kAudioFormatFlagIsNonInterleaved;
            set(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(1));
            set(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device);
            set(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, format);
            set(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, callback);
        }
        check(AudioUnitInitialize(unit_));
        check(AudioOutputUnitStart(unit_));
    }
    ~RunningUnit() { stop(); }
    RunningUnit(const RunningUnit&) = delete;
    RunningUnit& operator=(const RunningUnit&) = delete;

    // The first call that failed while it was made and started (noErr: none).
    OSStatus status() const { return status_; }
    // Stops it (no callback runs after) and disposes of it: the stop's status.
    OSStatus stop()
    {
        if (!unit_)
            return noErr;
        const OSStatus stopped = AudioOutputUnitStop(unit_);
        AudioComponentInstanceDispose(unit_);
        unit_ = nullptr;
        return stopped;
    }

private:
    template <class T>
    void set(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const T& value)
    {
        check(AudioUnitSetProperty(unit_, id, scope, element, &value, sizeof value));
    }
    void check(OSStatus status)
    {
        if (status_ == noErr)
            status_ = status;
    }
    AudioUnit unit_ = nullptr;
    OSStatus status_ = noErr;
};

TEST_F(PipeWireAudioWorldTest, ACaptureUnitOnAMicrophoneGetsItsSamplesOverAPipeWireStream)
{
    // A quarter of a second of noise, looped: a busy virtual machine may
    // stall a data thread every second or two, and the test needs two
    // loops of it that no stall touched.
    const std::vector<float> signal = noise(12000, 0.5f, 11);
    TestMicrophone microphone(*connection, "test-unit-mic", "Unit Microphone", signal);
    const auto device = arrived("test-unit-mic");
    ASSERT_TRUE(device);
    Recorder recorder;
    RunningUnit unit(RunningUnit::Side::capture, *device, {&Recorder::callback, &recorder}, &recorder.unit);
    ASSERT_EQ(unit.status(), noErr);

    // Once the graph has settled (the first half second, while PipeWire
    // links the streams, is left out) the looped noise arrives whole: from
    // where it is found, two full loops are the microphone's, sample for
    // sample. The microphone's feed is the test's own stream, and a busy
    // machine may wake it too late for a graph cycle (the microphone then
    // gives a block it was not fed): a difference within a tenth of a
    // second of a cycle the feed missed is looked past, and two loops
    // further on are judged; so is one near a cycle the unit's own stream
    // missed, which only the machine holding its thread up does. One where
    // both ran in every cycle is the unit's. The unit runs on while it is
    // judged, for as long as the recorder has room.
    const std::vector<float>& recorded = recorder.frames;
    std::size_t from = 24000;
    const std::int64_t margin = 100'000'000;
    int lookedPast = 0;
    for (;;) {
        // A second to find the noise's start in (on a busy machine the
        // feed may reach the unit only late in the first) and two loops
        // from there.
        ASSERT_TRUE(waitUntil([&] { return recorder.count.load() >= from + 6 * signal.size(); }))
            << "no two loops of the microphone's noise that its feed ran through (" << lookedPast
            << " stretch(es) where it or the unit missed cycles)";
        const std::vector<float> rest(
            recorded.begin() + std::ptrdiff_t(from), recorded.begin() + std::ptrdiff_t(from + 4 * signal.size()));
        const auto lag = findSignal(rest, signal);
        ASSERT_TRUE(lag) << "the microphone's noise is not in what the unit captured";
        const std::size_t at = from + *lag;
        const std::size_t broken = firstMismatch(recorded, at, signal, 2);
        if (broken == at + 2 * signal.size()) {
            if (lookedPast > 0)
                std::cout << "looked past " << lookedPast
                          << " break(s) where the microphone's feed or the unit's stream missed a cycle\n";
            break; // two loops arrived unchanged
        }
        const std::int64_t when = recorder.log.nanosAt(broken);
        const CycleLog& fed = microphone.cycles();
        ASSERT_TRUE(waitUntil([&] {
            const std::size_t n = fed.count.load();
            return n == fed.cycles.size() || (n > 0 && fed.cycles[n - 1].nanos > when + margin);
        }));
        ASSERT_FALSE(microphone.cycles().ranThroughout(when - margin, when + margin)
                     && recorder.log.ranThroughout(when - margin, when + margin))
            << "the unit broke the noise " << (broken - at) << " frames into two loops while the microphone's "
            << "feed and the unit's own stream ran in every cycle";
        ++lookedPast;
        from = broken + 1;
    }
    EXPECT_EQ(unit.stop(), noErr);
}

TEST_F(PipeWireAudioWorldTest, APlaybackUnitOnASpeakerPlaysIntoItsPipeWireSink)
{
    std::string error;
    auto speaker = PipeWireObject::createVirtualNode(*connection, "test-speaker", "Test Speaker", "Audio/Sink", 1, 48000, {}, error);
    ASSERT_TRUE(speaker) << error;
    const auto device = arrived("test-speaker");
    ASSERT_TRUE(device);
    EXPECT_EQ(channelsOf(*device, kAudioObjectPropertyScopeOutput), 1u);
    const fs::path file = fs::temp_directory_path() / ("hushcaster-speaker-" + std::to_string(::getpid()) + ".wav");
    ChildProcess monitor("pw-record", {"-P", "{ stream.capture.sink = true }", "--target", "test-speaker", "--rate", "48000",
                                          "--channels", "1", "--format", "f32", file.string()});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(file) && fs::file_size(file) > 4096; }));

    struct Tone {
        std::atomic<std::size_t> played{0};
        static OSStatus render(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 n,
            AudioBufferList* data)
        {
            auto* self = static_cast<Tone*>(refCon);
            auto* out = static_cast<float*>(data->mBuffers[0].mData);
            const std::size_t at = self->played.load();
            for (UInt32 i = 0; i < n; ++i)
                out[i] = 0.25f * float(std::sin(2 * 3.14159265358979 * 1000.0 * double(at + i) / 48000.0));
            self->played.store(at + n);
            return noErr;
        }
    } tone;
    RunningUnit unit(RunningUnit::Side::playback, *device, {&Tone::render, &tone});
    ASSERT_EQ(unit.status(), noErr);
    ASSERT_TRUE(waitUntil([&] { return tone.played.load() > 48000; }));
    ASSERT_EQ(unit.stop(), noErr);
    ASSERT_TRUE(monitor.stop(SIGINT).has_value());

    const WavAudio heard = readWav(file);
    fs::remove(file);
    float peak = 0;
    for (float s : heard.samples)
        peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.25f, 0.01f);
}

// The audio server's device plays back what is played into it in the next
// graph cycle, the period the player's own buffer counts: it adds no output
// latency of its own, whatever quantum the graph runs at (the small one the
// application's stream asks for, or one a client forces).
TEST_F(PipeWireAudioWorldTest, TheAudioServersDeviceAddsNoLatencyAtAnyQuantum)
{
    std::string error;
    auto sink = serverNode(*connection, true, error);
    auto source = serverNode(*connection, false, error);
    ASSERT_TRUE(sink && source) << error;
    ASSERT_TRUE(backend->waitForAudioServerDevice(std::chrono::seconds(10)));
    const AudioObjectID device = *deviceWithUID("test-server-device");

    struct Silence {
        std::atomic<UInt32> lastFrames{0};
        static OSStatus render(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 n,
            AudioBufferList* data)
        {
            std::fill_n(static_cast<float*>(data->mBuffers[0].mData), n, 0.0f);
            static_cast<Silence*>(refCon)->lastFrames.store(n);
            return noErr;
        }
    } silence;
    RunningUnit unit(RunningUnit::Side::playback, device, {&Silence::render, &silence});
    ASSERT_EQ(unit.status(), noErr);

    auto latency = [&] {
        UInt32 frames = 0;
        UInt32 size = sizeof frames;
        const auto address = global(kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput);
        return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &frames) == noErr ? frames : 0u;
    };
    // The application's stream asks for a 512-frame quantum, and nothing
    // else in the graph asks for another.
    EXPECT_TRUE(waitUntil([&] { return silence.lastFrames.load() == 512; }));
    EXPECT_EQ(latency(), 0u);
    for (const UInt32 quantum : {2048u, 1024u, 256u}) {
        SCOPED_TRACE(quantum);
        const std::string force = "pw-metadata -n settings 0 clock.force-quantum " + std::to_string(quantum) + " >/dev/null";
        ASSERT_EQ(std::system(force.c_str()), 0);
        EXPECT_TRUE(waitUntil([&] { return silence.lastFrames.load() == quantum; }))
            << "cycles of " << silence.lastFrames.load() << " frames";
        EXPECT_EQ(latency(), 0u);
    }
    ASSERT_EQ(std::system("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null"), 0);
    ASSERT_EQ(unit.stop(), noErr);
}

// ---- What the graph says is any client's word ----------------------------------


// A client of PipeWire that says of itself what it likes (as any program
// of the session may), recording a node: its own loop, context and core.
class SelfNamedClient {
public:
    SelfNamedClient(const std::vector<std::pair<std::string, std::string>>& saying, const std::string& target)
    {
        auto properties = [&] {
            pw_properties* p = pw_properties_new(nullptr, nullptr);
            for (const auto& [key, value] : saying)
                pw_properties_set(p, key.c_str(), value.c_str());
            return p;
        };
        loop_ = pw_thread_loop_new("self-named", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), properties(), 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, properties(), 0);
        if (core_) {
            stream_ = pw_stream_new(core_, "self-named",
                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT,
                    target.c_str(), nullptr));
            std::uint8_t buffer[512];
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            spa_audio_info_raw info{};
            info.format = SPA_AUDIO_FORMAT_F32;
            info.rate = 48000;
            info.channels = 1;
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
            const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
            pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        }
        pw_thread_loop_unlock(loop_);
    }
    ~SelfNamedClient()
    {
        pw_thread_loop_lock(loop_);
        if (stream_)
            pw_stream_destroy(stream_);
        if (core_)
            pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    bool connected() const { return core_ && stream_; }

private:
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
};

// A client that names itself another process (init, one that is no number,
// one no pid can be; or init as a client of PipeWire's PulseAudio server,
// which it is not) is the process at the other end of its socket: this one.
// The world neither stops nor counts the named process as recording.
TEST_F(PipeWireAudioWorldTest, AClientsOwnWordNamesNoOtherProcess)
{
    TestMicrophone microphone(*connection, "test-named-mic", "Named Microphone");
    const auto device = arrived("test-named-mic");
    ASSERT_TRUE(device);
    const std::int32_t self = std::int32_t(::getpid());
    struct Case {
        const char* declared;
        std::int32_t named; // the process it names (0: none)
        const char* api = "";
    };
    for (const Case& c : {Case{"1", 1}, Case{"abc", 0}, Case{"-5", 0}, Case{"99999999999", 0}, Case{"12 ", 12},
             Case{"1", 1, "pipewire-pulse"}}) {
        SCOPED_TRACE(std::string(c.declared) + " " + c.api);
        auto client = std::make_unique<SelfNamedClient>(
            std::vector<std::pair<std::string, std::string>>{
                {PW_KEY_APP_PROCESS_ID, c.declared}, {PW_KEY_APP_NAME, "self-named"}, {PW_KEY_CLIENT_API, c.api}},
            "test-named-mic");
        ASSERT_TRUE(client->connected());
        EXPECT_TRUE(waitUntil([&] {
            auto p = processWithPID(self);
            return p && inputDevicesOf(*p) == std::vector{*device};
        })) << "the client is not this process recording the microphone";
        if (c.named != 0) {
            const auto named = processWithPID(c.named);
            EXPECT_TRUE(!named || inputDevicesOf(*named).empty()) << "the named process counts as recording";
        }
        EXPECT_TRUE(waitUntil([&] {
            return reports.contains(
                std::string("names itself process \"") + c.declared + "\" but is process " + std::to_string(self));
        })) << reports.all();
        client.reset();
        ASSERT_TRUE(waitUntil([&] {
            auto p = processWithPID(self);
            return !p || inputDevicesOf(*p).empty();
        }));
    }
}

// A node another program of the session makes, with the properties it
// likes; ended with the test (a node made to linger stays).
class OtherProgramsNode {
public:
    OtherProgramsNode(const std::string& name, const std::string& mediaClass, int channels,
        const std::vector<std::string>& properties)
        : output_(fs::temp_directory_path() / ("hushcaster-node-" + std::to_string(::getpid()) + "-" + name))
    {
        std::vector<std::string> arguments{name, mediaClass, std::to_string(channels)};
        arguments.insert(arguments.end(), properties.begin(), properties.end());
        process_ = std::make_unique<ChildProcess>(PIPEWIRE_TEST_NODE, arguments, output_);
        waitUntil([&] { return said().rfind("ready ", 0) == 0 || !process_->running(); });
        id = std::uint32_t(std::strtoul(said().c_str() + std::min<std::size_t>(6, said().size()), nullptr, 10));
    }
    ~OtherProgramsNode() { fs::remove(output_); }
    std::string said() const
    {
        std::ifstream in(output_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::uint32_t id = 0; // its global id (0: it could not make it)

private:
    fs::path output_;
    std::unique_ptr<ChildProcess> process_;
};

// A PipeWire client of this process, by its id.
std::string clientOfThisProcess()
{
    std::istringstream clients(commandOutput("pw-cli ls Client"));
    std::string id;
    for (std::string line; std::getline(clients, line);) {
        if (const auto at = line.find("id "); at != std::string::npos && line.find("type ") != std::string::npos)
            id = line.substr(at + 3, line.find(',') - at - 3);
        else if (line.find("pipewire.sec.pid = \"" + std::to_string(::getpid()) + "\"") != std::string::npos)
            return id;
    }
    return {};
}

// Any program of the session may label its nodes as the audio server's
// device, even name the audio server's client as their maker on a node made
// to outlive its own client, or name a node as the device's UID. None is
// taken for the device or joins it: the application would play the cleaned
// voice into it. The nodes the audio server's program makes still are.
TEST_F(PipeWireAudioWorldTest, OnlyTheAudioServersProgramMakesItsDevice)
{
    const std::string label = "hushcaster.device.uid=test-server-device";
    const std::string server = clientOfThisProcess();
    ASSERT_FALSE(server.empty()) << commandOutput("pw-cli ls Client");
    struct Case {
        const char* how;
        const char* name;
        const char* mediaClass;
        std::vector<std::string> properties;
    };
    std::vector<std::unique_ptr<OtherProgramsNode>> impostors;
    std::vector<std::uint32_t> lingering;
    for (const Case& c : {Case{"labelled", "impostor.playback", "Audio/Sink", {label}},
             Case{"labelled, naming the audio server's client, lingering", "impostor-left", "Audio/Source/Virtual",
                 {label, "client.id=" + server, "object.linger=true"}}}) {
        SCOPED_TRACE(c.how);
        impostors.push_back(std::make_unique<OtherProgramsNode>(c.name, c.mediaClass, 1, c.properties));
        ASSERT_NE(impostors.back()->id, 0u) << impostors.back()->said();
        if (c.properties.size() > 2)
            lingering.push_back(impostors.back()->id);
        EXPECT_TRUE(waitUntil([&] {
            return reports.contains(std::string("(\"") + c.name + "\") calls itself a device of the audio server");
        })) << reports.all();
        ASSERT_TRUE(backend->synchronize());
        EXPECT_FALSE(deviceWithUID("test-server-device").has_value()) << "taken for the audio server's device";
        EXPECT_FALSE(deviceWithUID(c.name).has_value());
        EXPECT_FALSE(backend->waitForAudioServerDevice(std::chrono::milliseconds(0)));
    }
    // A two-channel sink named as the device's UID, there before the audio
    // server's nodes (a device of its own until then).
    impostors.push_back(std::make_unique<OtherProgramsNode>("test-server-device", "Audio/Sink", 2, std::vector<std::string>{}));
    ASSERT_TRUE(waitUntil([] { return deviceWithUID("test-server-device").has_value(); }));

    std::string error;
    auto sink = serverNode(*connection, true, error);
    auto source = serverNode(*connection, false, error);
    ASSERT_TRUE(sink && source) << error;
    EXPECT_TRUE(backend->waitForAudioServerDevice(std::chrono::seconds(10)));
    ASSERT_TRUE(backend->synchronize());
    const auto device = deviceWithUID("test-server-device");
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(stringOf(*device, kAudioObjectPropertyName), "Test Server");
    EXPECT_EQ(channelsOf(*device, kAudioObjectPropertyScopeInput), 1u);
    EXPECT_EQ(channelsOf(*device, kAudioObjectPropertyScopeOutput), 1u) << "the two-channel impostor joined the device";
    for (std::uint32_t id : lingering)
        commandOutput("pw-cli destroy " + std::to_string(id) + " 2>&1");
}

// A node left behind by another program (made to outlive its client) keeps
// whatever client it names as its maker: a capture stream that names this
// process's client is no recording of this process.
TEST_F(PipeWireAudioWorldTest, ALingeringStreamNamesNoRecordingProcess)
{
    const std::string self = clientOfThisProcess();
    ASSERT_FALSE(self.empty()) << commandOutput("pw-cli ls Client");
    OtherProgramsNode microphone("test-linger-mic", "Audio/Source/Virtual", 1, {});
    ASSERT_NE(microphone.id, 0u) << microphone.said();
    const auto device = arrived("test-linger-mic");
    ASSERT_TRUE(device);
    OtherProgramsNode stream("test-linger-stream", "Stream/Input/Audio", 1, {"client.id=" + self, "object.linger=true"});
    ASSERT_NE(stream.id, 0u) << stream.said();
    ASSERT_TRUE(waitForPipeWirePorts(*connection, stream.id, "in", 1));
    std::string error;
    auto link = PipeWireObject::createLink(*connection, microphone.id, stream.id, error);
    ASSERT_TRUE(link) << error;
    ASSERT_TRUE(backend->synchronize());
    const auto process = processWithPID(std::int32_t(::getpid()));
    EXPECT_TRUE(!process || inputDevicesOf(*process).empty()) << "this process counts as recording the microphone";
    link.reset();
    commandOutput("pw-cli destroy " + std::to_string(stream.id) + " 2>&1");
}

// A node's rate that is no rate (any client may make a node) is taken as
// none: the device is there at PipeWire's rate, and the world stands.
TEST_F(PipeWireAudioWorldTest, ANodesRateThatIsNoRateLeavesTheDeviceAtTheDefaultRate)
{
    struct Case {
        const char* rate;
        Float64 seen;
    };
    int n = 0;
    for (const Case& c : {Case{"fast", 48000}, Case{"-1", 48000}, Case{"48000abc", 48000}, Case{"99999999999999999999", 48000},
             Case{"0", 48000}, Case{"44100", 44100}}) {
        SCOPED_TRACE(c.rate);
        const std::string name = "test-rate-" + std::to_string(n++);
        std::string error;
        auto node = PipeWireObject::createVirtualNode(
            *connection, name, "Rate Microphone", "Audio/Source/Virtual", 1, 48000, {{"audio.rate", c.rate}}, error);
        ASSERT_TRUE(node) << error;
        ASSERT_TRUE(waitUntil([&] { return deviceWithUID(name).has_value(); }));
        Float64 rate = 0;
        UInt32 size = sizeof rate;
        const auto address = global(kAudioDevicePropertyNominalSampleRate);
        ASSERT_EQ(AudioObjectGetPropertyData(*deviceWithUID(name), &address, 0, nullptr, &size, &rate), noErr);
        EXPECT_EQ(rate, c.seen);
    }
}

// A device that leaves the world leaves memory too: nothing it ran with
// keeps it.
TEST_F(PipeWireAudioWorldTest, AnUnpluggedMicrophonesDeviceIsDestroyed)
{
    const std::size_t before = backend->world().liveDeviceCount();
    for (int i = 0; i < 3; ++i) {
        auto microphone = std::make_unique<TestMicrophone>(*connection, "test-leaving-mic", "Leaving Microphone");
        ASSERT_TRUE(waitUntil([] { return deviceWithUID("test-leaving-mic").has_value(); }));
        microphone.reset();
        ASSERT_TRUE(waitUntil([] { return !deviceWithUID("test-leaving-mic").has_value(); }));
    }
    EXPECT_TRUE(waitUntil([&] { return backend->world().liveDeviceCount() == before; }, std::chrono::seconds(5)))
        << backend->world().liveDeviceCount() - before << " removed devices are still alive";
}

// The IO of a capturing and a playing unit over PipeWire's streams, on
// its data thread: no cycle allocates.
TEST_F(PipeWireAudioWorldTest, TheStreamsCyclesOnPipeWiresDataThreadDoNotAllocate)
{
    TestMicrophone microphone(*connection, "test-rt-mic", "Real-time Microphone", noise(48000, 0.3f, 5));
    std::string error;
    auto speaker = PipeWireObject::createVirtualNode(*connection, "test-rt-speaker", "Real-time Speaker", "Audio/Sink", 1, 48000, {}, error);
    ASSERT_TRUE(speaker) << error;
    const auto mic = arrived("test-rt-mic"), speakerDevice = arrived("test-rt-speaker");
    ASSERT_TRUE(mic && speakerDevice);

    // Callbacks that do not allocate themselves.
    struct Counter {
        AudioUnit unit = nullptr;
        std::atomic<std::size_t> frames{0};
        static OSStatus captured(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus,
            UInt32 n, AudioBufferList*)
        {
            markThisThread();
            auto* self = static_cast<Counter*>(refCon);
            float buffer[8192];
            n = std::min<UInt32>(n, 8192);
            AudioBufferList list{1, {{1, n * 4, buffer}}};
            AudioUnitRender(self->unit, flags, ts, bus, n, &list);
            self->frames.fetch_add(n);
            return noErr;
        }
        static OSStatus played(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 n,
            AudioBufferList* data)
        {
            markThisThread();
            std::fill_n(static_cast<float*>(data->mBuffers[0].mData), n, 0.1f);
            static_cast<Counter*>(refCon)->frames.fetch_add(n);
            return noErr;
        }
    } capture, playback;
    RunningUnit capturing(RunningUnit::Side::capture, *mic, {&Counter::captured, &capture}, &capture.unit);
    RunningUnit playing(RunningUnit::Side::playback, *speakerDevice, {&Counter::played, &playback});
    ASSERT_EQ(capturing.status(), noErr);
    ASSERT_EQ(playing.status(), noErr);
    // Past the start (which may allocate once), a second of cycles counted.
    ASSERT_TRUE(waitUntil([&] { return capture.frames.load() > 24000 && playback.frames.load() > 24000; }));
    const std::size_t captured = capture.frames.load(), played = playback.frames.load();
    std::optional<AllocationWatch> watch;
    watch.emplace();
    const bool ran = waitUntil([&] { return capture.frames.load() > captured + 48000 && playback.frames.load() > played + 48000; });
    const long allocations = watch->allocations();
    watch.reset();
    capturing.stop();
    playing.stop();
    ASSERT_TRUE(ran);
    EXPECT_EQ(allocations, 0) << "a cycle on PipeWire's data thread allocated";
}

// PipeWire restarted: its devices leave the world, which says so, and come
// back once it is there again; a world started while no PipeWire runs says
// so, and follows it once it starts. (Last: it restarts the test's PipeWire.)
TEST_F(PipeWireAudioWorldTest, PipeWireRestartedIsFollowedAgainAndAWorldStartedWithoutItFollowsItOnceItStarts)
{
    auto microphone = std::make_unique<TestMicrophone>(*connection, "test-restart-mic", "Restart Microphone");
    ASSERT_TRUE(waitUntil([] { return deviceWithUID("test-restart-mic").has_value(); }));
    EXPECT_TRUE(backend->connected());

    ASSERT_TRUE(stopPipeWire());
    EXPECT_TRUE(waitUntil([] { return !deviceWithUID("test-restart-mic").has_value(); }));
    EXPECT_TRUE(waitUntil([&] { return reports.contains("PipeWire went away"); })) << reports.all();
    EXPECT_FALSE(backend->connected());
    microphone.reset();
    connection.reset();

    Reports lateReports;
    auto late = PipeWireAudioWorld::follow("hushcaster-test-late", lateReports.sink());
    EXPECT_FALSE(late->connected());
    EXPECT_TRUE(late->world().deviceIDs().empty());
    EXPECT_TRUE(waitUntil([&] { return lateReports.contains("no PipeWire daemon listens in this session"); }))
        << lateReports.all();

    // They run on for the tests after this one, and end with the test's
    // process group.
    static std::optional<PipeWireDaemons> daemons;
    daemons = startPipeWire();
    ASSERT_TRUE(daemons) << "PipeWire did not start again";
    std::string error;
    connection = PipeWireConnection::connect("hushcaster-test-devices", error);
    ASSERT_TRUE(connection) << error;
    microphone = std::make_unique<TestMicrophone>(*connection, "test-restart-mic", "Restart Microphone");
    EXPECT_TRUE(waitUntil([] { return deviceWithUID("test-restart-mic").has_value(); }))
        << "the world does not follow PipeWire after its restart";
    EXPECT_TRUE(backend->connected());
    EXPECT_TRUE(reports.contains("PipeWire answers")) << reports.all();
    EXPECT_TRUE(waitUntil([&] { return late->world().deviceID("test-restart-mic").has_value(); }))
        << "the world started without PipeWire does not follow it";
    EXPECT_TRUE(lateReports.contains("PipeWire answers")) << lateReports.all();
}

} // namespace
