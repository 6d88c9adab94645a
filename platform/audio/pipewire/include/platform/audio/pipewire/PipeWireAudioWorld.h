#pragma once

// The platform's audio layer on a Linux desktop: an audio world (real-time
// mode) that mirrors the PipeWire graph, so that the HAL calls and audio
// units answer from PipeWire as they answer from the simulated world.
//
//  - Devices: every audio source and sink node is a device with its name
//    (node.description), UID (node.name, or the device UID a node carries,
//    which joins the source and sink of one device, "Hushcaster"), rate and
//    channels (its ports), transport (bus and api); nodes that come and go
//    are devices added and removed (hot-plug).
//  - Defaults: the default input and output follow PipeWire's "default"
//    metadata; a HAL client that sets one sets PipeWire's configured default.
//  - Processes: every client of PipeWire with a process id whose capture
//    streams are linked from a device is a process object recording it
//    (application.process.id, application.process.binary as its bundle id).
//  - IO: an audio unit that starts on a device opens a stream of this
//    process on the device's node (capture from the source, playback into
//    the sink); PipeWire's graph cycles run the device's IO cycles.
//
// Threads: control threads; PipeWire's events are handled on its loop
// thread, the world brought in line with them on a thread of its own.
// Ownership: destroy it after the application objects that use its world.

#include "platform/audio/AudioWorld.h"
#include "platform/audio/pipewire/PipeWireConnection.h"

#include <chrono>
#include <memory>
#include <string>

namespace platform {

class PipeWireAudioWorld {
public:
    // Null with the reason in error when no PipeWire daemon is reachable.
    static std::unique_ptr<PipeWireAudioWorld> connect(const std::string& applicationName, std::string& error);
    ~PipeWireAudioWorld();
    PipeWireAudioWorld(const PipeWireAudioWorld&) = delete;
    PipeWireAudioWorld& operator=(const PipeWireAudioWorld&) = delete;

    AudioWorld& world() { return *world_; }
    PipeWireConnection& connection() { return *connection_; }

    // Waits (bounded, for tests and start-up) until the world reflects the
    // graph as PipeWire has it now.
    bool synchronize();

    // Waits, at most timeout, until a device of the audio server is in the
    // world with both its sides (true), as a desktop's audio server has it
    // before applications start; one that was started a moment ago
    // publishes its nodes one after the other.
    bool waitForAudioServerDevice(std::chrono::milliseconds timeout);

    struct Mirror;

private:
    PipeWireAudioWorld() = default;
    std::unique_ptr<PipeWireConnection> connection_;
    std::unique_ptr<AudioWorld> world_;
    std::unique_ptr<Mirror> mirror_;
};

} // namespace platform
