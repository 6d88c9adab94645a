#pragma once

// The audio server of a Linux desktop: it loads every driver bundle
// (*.driver) in the plug-in folder, hosts each with the plug-in host, and
// publishes each device the driver lists on PipeWire under the device's
// name. A device's input side becomes a virtual source node (media.class
// Audio/Source/Virtual) that call applications record; its output side a
// sink node (Audio/Sink, named with kSinkNameSuffix) that applications play
// into. Both are PipeWire's own virtual nodes; this server's two streams
// record the sink's monitor and feed the source through a link. The two
// streams belong to one node group, so that PipeWire schedules them in the
// same graph cycle; each cycle is one IO cycle of the device: the sink's
// samples are written to the driver, the source's read from it.
//
// Threads: control threads; IO runs on PipeWire's data thread.
// Ownership: the connection outlives the server.

#include "platform/audio/pipewire/PipeWireConnection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hushcaster {

class PlugInAudioServer {
public:
    struct PublishedDevice {
        std::string bundle;
        std::string uid;
        std::string name;
        std::uint32_t inputChannels = 0;
        std::uint32_t outputChannels = 0;
        std::uint32_t sampleRate = 48000;
        std::string sourceNodeName; // empty without an input side
        std::string sinkNodeName; // empty without an output side
    };

    // The node property that carries the device's UID on both its nodes.
    static constexpr const char* kDeviceUIDProperty = "hushcaster.device.uid";
    // The sink node's name: the device's name with this suffix.
    static constexpr const char* kSinkNameSuffix = ".playback";

    PlugInAudioServer(platform::PipeWireConnection& connection, std::string plugInFolder);
    ~PlugInAudioServer();
    PlugInAudioServer(const PlugInAudioServer&) = delete;
    PlugInAudioServer& operator=(const PlugInAudioServer&) = delete;

    // Each of the devices' streams on PipeWire's data thread, by its node
    // name: the cycles it ran so far, those whose IO took half the cycle's
    // period or more, and of these the ones its thread was on the
    // processor for that long (a long run that was not, the machine held
    // up).
    struct StreamCycles {
        std::string node;
        std::uint64_t cycles = 0;
        std::int64_t slow = 0;
        std::int64_t slowOnProcessor = 0;
    };

    // Loads and publishes; returns one line per bundle or device that
    // could not be served (the others are served all the same).
    std::vector<std::string> start();
    std::vector<PublishedDevice> devices() const;
    // Any thread; reads counters the data thread writes.
    std::vector<StreamCycles> streamCycles() const;
    // What the streams did since `before` (an earlier streamCycles(), each
    // stream matched by its node name; one not in it counts from its
    // start): "NODE slow=N(own M)" for each stream, with a space between;
    // empty when none ran a cycle since.
    static std::string slowCyclesSince(const std::vector<StreamCycles>& now, const std::vector<StreamCycles>& before);

private:
    struct Bundle;
    struct Device;
    std::string publish(Device& device);
    platform::PipeWireConnection& connection_;
    const std::string folder_;
    std::vector<std::unique_ptr<Bundle>> bundles_;
};

} // namespace hushcaster
