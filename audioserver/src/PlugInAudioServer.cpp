#include "hushcaster/audioserver/PlugInAudioServer.h"

#include "platform/audio/pipewire/PipeWireObject.h"
#include "platform/audio/pipewire/PipeWireStream.h"
#include "platform/audio/plugin/CFValues.h"
#include "platform/audio/plugin/PlugInHost.h"
#include "platform/audio/plugin/PlugInProperties.h"
#include "platform/audio/plugin/PlugInSystem.h"

#include <pipewire/pipewire.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace hushcaster {

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The one client of every device: this server's IO.
constexpr UInt32 kServerClient = 1;

using platform::driverprop::read;
using platform::driverprop::readList;
using platform::driverprop::readString;

UInt32 channels(PlugInHost& host, AudioObjectID device, AudioObjectPropertyScope scope)
{
    UInt32 total = 0;
    for (AudioObjectID stream : readList(host, device, kAudioDevicePropertyStreams, scope))
        if (auto format = read<AudioStreamBasicDescription>(host, stream, kAudioStreamPropertyVirtualFormat))
            total += format->mChannelsPerFrame;
    return total;
}

} // namespace

// One published device: its IO cycles follow PipeWire's graph. The first of
// its nodes to run in a graph cycle begins the device's IO cycle; each node
// then does its own side.
struct PlugInAudioServer::Device {
    PlugInHost* host = nullptr;
    AudioObjectID device = 0;
    PublishedDevice info;
    std::atomic<std::int64_t> cycleNanos{-1};
    std::atomic<std::uint32_t> cycleFrames{0};
    // The nodes others see (virtual nodes in the daemon) and this server's
    // streams behind them: the sink's monitor is recorded, the source is
    // fed through a link.
    std::unique_ptr<PipeWireObject> sinkNode;
    std::unique_ptr<PipeWireObject> sourceNode;
    std::unique_ptr<PipeWireStream> sink;
    std::unique_ptr<PipeWireStream> source;
    std::unique_ptr<PipeWireObject> sourceLink;

    // PipeWire's data thread.
    void begin(std::uint32_t frames, const pw_time& time)
    {
        if (cycleNanos.load(std::memory_order_relaxed) == time.now
            && cycleFrames.load(std::memory_order_relaxed) == frames)
            return;
        cycleNanos.store(time.now, std::memory_order_relaxed);
        cycleFrames.store(frames, std::memory_order_relaxed);
        // The cycle's sample time by the graph's clock (the cycle's time
        // on CLOCK_MONOTONIC, carried to the host's clock), not by when this
        // thread got to run: a late wake-up must not move the device's time
        // line, which would leave a gap in its loop-back.
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const std::int64_t late = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec - time.now;
        const UInt64 now = hostClockNow();
        const UInt64 lateTicks = late > 0 ? hostClockTicksForNanoseconds(UInt64(late)) : 0;
        host->beginIOCycle(device, kServerClient, frames, nullptr,
            time.now > 0 && lateTicks < now ? std::optional<UInt64>(now - lateTicks) : std::nullopt);
    }
    void played(float* samples, std::uint32_t frames, const pw_time& time)
    {
        begin(frames, time);
        host->writeOutput(device, kServerClient, frames, samples);
    }
    void recorded(float* samples, std::uint32_t frames, const pw_time& time)
    {
        begin(frames, time);
        if (host->readInput(device, kServerClient, frames, samples) != noErr)
            std::fill_n(samples, std::size_t(frames) * info.inputChannels, 0.0f);
    }
};

struct PlugInAudioServer::Bundle {
    std::string path;
    HostStorage storage;
    std::unique_ptr<PlugInHost> host;
    std::vector<std::unique_ptr<Device>> devices;

    ~Bundle()
    {
        for (auto& d : devices) {
            // The streams go first: no IO cycle runs after their destruction.
            d->sourceLink.reset();
            d->sink.reset();
            d->source.reset();
            d->sinkNode.reset();
            d->sourceNode.reset();
            host->stopIO(d->device, kServerClient);
            host->removeDeviceClient(d->device, kServerClient);
        }
        devices.clear();
        host.reset();
    }
};

// Makes the device's nodes and streams; empty on success, else what failed
// (the device then serves what it could make).
std::string PlugInAudioServer::publish(Device& device)
{
    PublishedDevice& info = device.info;
    // The device's nodes and streams ask for the application's quantum
    // too (512 frames, see the application's PipeWire streams): the graph
    // runs at the least its clients ask, and the device's loop-back costs
    // one of its cycles.
    const std::string latency = "512/48000";
    const PipeWireObject::Properties uid{{kDeviceUIDProperty, info.uid}, {PW_KEY_NODE_LATENCY, latency}};
    // Both nodes can drive the graph. The sink always drives the device's
    // part of it: were the two equal, PipeWire could hand the driving over
    // to the source when a call links to it, and the cycles stop for a
    // moment while it does (a silent gap at the call's start).
    auto withDriverPriority = [&uid](const char* priority) {
        auto properties = uid;
        properties.emplace_back(PW_KEY_PRIORITY_DRIVER, priority);
        return properties;
    };
    // Both streams run in one graph cycle: one IO cycle of the device.
    // Passive: the server's own streams never keep the device's nodes
    // running. The nodes run while the application plays into the sink or
    // a call records the source, and otherwise PipeWire leaves them, and
    // these streams, asleep: nothing here wakes at the graph's rate.
    const PipeWireObject::Properties streamProperties{
        {PW_KEY_NODE_PASSIVE, "true"},
        {PW_KEY_NODE_GROUP, "hushcaster.device." + info.uid},
        {PW_KEY_NODE_DONT_RECONNECT, "true"},
        {PW_KEY_MEDIA_ROLE, "Production"},
        {kDeviceUIDProperty, info.uid},
        {PW_KEY_NODE_LATENCY, latency},
    };
    Device* d = &device;
    std::string error;
    if (info.outputChannels > 0) {
        const std::string name = info.name + kSinkNameSuffix;
        device.sinkNode = PipeWireObject::createVirtualNode(
            connection_, name, info.name, "Audio/Sink/Internal", info.outputChannels, info.sampleRate,
            withDriverPriority("2000"), error);
        if (!device.sinkNode)
            return "no sink node: " + error;
        auto properties = streamProperties;
        properties.emplace_back(PW_KEY_STREAM_CAPTURE_SINK, "true");
        device.sink = PipeWireStream::create(connection_,
            {.name = name + ".io",
                .description = info.name,
                .capture = true,
                .target = name,
                .autoconnect = true,
                .rate = info.sampleRate,
                .channels = info.outputChannels,
                .properties = properties},
            [d](float* s, std::uint32_t f, const pw_time& t) { d->played(s, f, t); }, error);
        if (!device.sink)
            return "no sink stream: " + error;
        info.sinkNodeName = name;
    }
    if (info.inputChannels > 0) {
        device.sourceNode = PipeWireObject::createVirtualNode(connection_, info.name, info.name, "Audio/Source/Virtual",
            info.inputChannels, info.sampleRate, withDriverPriority("1000"), error);
        if (!device.sourceNode)
            return "no source node: " + error;
        device.source = PipeWireStream::create(connection_,
            {.name = info.name + ".io",
                .description = info.name,
                .capture = false,
                .autoconnect = false,
                .rate = info.sampleRate,
                .channels = info.inputChannels,
                .properties = streamProperties},
            [d](float* s, std::uint32_t f, const pw_time& t) { d->recorded(s, f, t); }, error);
        if (!device.source)
            return "no source stream: " + error;
        for (int i = 0; i < 50 && device.source->nodeID() == 0 && connection_.roundTrip(); ++i) {
        }
        if (device.source->nodeID() == 0)
            return "the source stream got no node";
        // Linked only once the session manager has set up the source's
        // ports: setting them up anew would drop the link.
        if (!waitForPipeWirePorts(connection_, device.sourceNode->globalID(), "in", info.inputChannels)
            || !waitForPipeWirePorts(connection_, device.source->nodeID(), "out", info.inputChannels))
            return "the source's ports did not appear";
        device.sourceLink
            = PipeWireObject::createLink(connection_, device.source->nodeID(), device.sourceNode->globalID(), error,
                /*passive=*/true);
        if (!device.sourceLink)
            return "the source stream could not be linked: " + error;
        info.sourceNodeName = info.name;
    }
    return {};
}

PlugInAudioServer::PlugInAudioServer(PipeWireConnection& connection, std::string plugInFolder)
    : connection_(connection), folder_(std::move(plugInFolder))
{
}

PlugInAudioServer::~PlugInAudioServer() = default;

std::vector<std::string> PlugInAudioServer::start()
{
    std::vector<std::string> problems;
    std::error_code ec;
    std::vector<fs::path> bundles;
    for (const auto& entry : fs::directory_iterator(folder_, ec))
        if (entry.path().extension() == ".driver" && entry.path().filename().string().front() != '.'
            && entry.is_directory(ec))
            bundles.push_back(entry.path());
    if (ec)
        problems.push_back("the plug-in folder " + folder_ + " cannot be read: " + ec.message());
    std::sort(bundles.begin(), bundles.end());

    for (const fs::path& path : bundles) {
        auto bundle = std::make_unique<Bundle>();
        bundle->path = path.string();
        bundle->host = std::make_unique<PlugInHost>(bundle->storage);
        // A device's sink and source streams run in one graph (one node
        // group), so a cycle's writing is done before the next cycle's
        // reading: what the application plays in one graph cycle reaches
        // the call in the next, not the one after.
        bundle->host->setOutputTime(PlugInHost::OutputTime::atCycleTime);
        if (std::string error = bundle->host->load(bundle->path); !error.empty()) {
            problems.push_back(bundle->path + ": " + error);
            continue;
        }
        if (OSStatus status = bundle->host->initialize(); status != noErr) {
            problems.push_back(bundle->path + ": the plug-in failed to initialise (" + std::to_string(status) + ")");
            continue;
        }
        PlugInHost& host = *bundle->host;
        for (AudioObjectID id : readList(host, 1, kAudioPlugInPropertyDeviceList)) {
            // Hidden devices are the driver's own business: no node shows them.
            if (read<UInt32>(host, id, kAudioDevicePropertyIsHidden).value_or(0) != 0)
                continue;
            auto device = std::make_unique<Device>();
            device->host = &host;
            device->device = id;
            PublishedDevice& info = device->info;
            info.bundle = bundle->path;
            info.uid = readString(host, id, kAudioDevicePropertyDeviceUID);
            info.name = readString(host, id, kAudioObjectPropertyName);
            info.sampleRate = UInt32(read<Float64>(host, id, kAudioDevicePropertyNominalSampleRate).value_or(48000.0));
            info.inputChannels = channels(host, id, kAudioObjectPropertyScopeInput);
            info.outputChannels = channels(host, id, kAudioObjectPropertyScopeOutput);
            if (info.uid.empty() || info.name.empty()) {
                problems.push_back(bundle->path + ": a device without a name or UID is not published");
                continue;
            }
            host.addDeviceClient(id, kServerClient, std::int32_t(::getpid()));
            if (OSStatus status = host.startIO(id, kServerClient); status != noErr) {
                host.removeDeviceClient(id, kServerClient);
                problems.push_back(info.name + ": the driver did not start IO (" + std::to_string(status) + ")");
                continue;
            }
            if (std::string problem = publish(*device); !problem.empty())
                problems.push_back(info.name + ": " + problem);
            bundle->devices.push_back(std::move(device));
        }
        bundles_.push_back(std::move(bundle));
    }
    return problems;
}

std::vector<PlugInAudioServer::StreamCycles> PlugInAudioServer::streamCycles() const
{
    std::vector<StreamCycles> out;
    for (const auto& bundle : bundles_)
        for (const auto& device : bundle->devices)
            for (const PipeWireStream* stream : {device->sink.get(), device->source.get()})
                if (stream)
                    out.push_back({stream->config().name, stream->cycles(), stream->slowCycles(),
                        stream->slowCyclesOnProcessor()});
    return out;
}

std::string PlugInAudioServer::slowCyclesSince(const std::vector<StreamCycles>& now,
    const std::vector<StreamCycles>& before)
{
    std::string line;
    bool ran = false;
    for (const StreamCycles& stream : now) {
        StreamCycles earlier;
        for (const StreamCycles& b : before)
            if (b.node == stream.node)
                earlier = b;
        ran = ran || stream.cycles > earlier.cycles;
        line += (line.empty() ? "" : " ") + stream.node + " slow=" + std::to_string(stream.slow - earlier.slow)
            + "(own " + std::to_string(stream.slowOnProcessor - earlier.slowOnProcessor) + ")";
    }
    return ran ? line : std::string();
}

std::vector<PlugInAudioServer::PublishedDevice> PlugInAudioServer::devices() const
{
    std::vector<PublishedDevice> out;
    for (const auto& bundle : bundles_)
        for (const auto& device : bundle->devices)
            out.push_back(device->info);
    return out;
}

} // namespace hushcaster
