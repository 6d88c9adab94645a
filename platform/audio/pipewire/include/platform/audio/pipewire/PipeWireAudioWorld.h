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
//  - The audio server's device: only nodes made by a process that runs the
//    audio server's program (the file the kernel runs for PipeWire's client
//    at the other end of the socket) are its device; a node any other client
//    labels so is left out, and said, as is one named as its device's UID.
//  - Defaults: the default input and output follow PipeWire's "default"
//    metadata; a HAL client that sets one sets PipeWire's configured default.
//  - Processes: every client of PipeWire with a process id whose capture
//    streams are linked from a device is a process object recording it
//    (application.process.binary as its bundle id). Its pid is the one
//    PipeWire's daemon took from the client's socket (pipewire.sec.pid);
//    a client's own word (application.process.id) names a process only when
//    nothing better is known (a client relayed by PipeWire's PulseAudio
//    server), and the world says so. A node made to outlive its client
//    (object.linger) names whichever client it likes: it is no client's.
//  - Everything the graph says is untrusted text from any client of the
//    session: a property that does not read as what it should be is taken
//    as absent.
//  - PipeWire going away: every device and process leaves the world, and
//    the world follows PipeWire again once it is back (it tries every
//    second); the audio server's device coming back is then a restart of
//    the audio server, as after any.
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
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class PipeWireAudioWorld {
public:
    // What the world has to say for the application's log: PipeWire missing,
    // gone or back, a client whose process PipeWire could not confirm. Called
    // on the world's own thread, once per change of state.
    using Report = std::function<void(const std::string& message)>;

    // Null with the reason in error when no PipeWire daemon is reachable now.
    // audioServerProgram: the audio server's program, whose processes alone
    // publish the audio server's device (none when empty).
    static std::unique_ptr<PipeWireAudioWorld> connect(const std::string& applicationName, std::string& error,
        Report report = {}, const std::filesystem::path& audioServerProgram = {});
    // A world that follows PipeWire whenever it runs: empty (and said so)
    // while no daemon answers, filled once one does.
    static std::unique_ptr<PipeWireAudioWorld> follow(
        const std::string& applicationName, Report report, const std::filesystem::path& audioServerProgram = {});
    ~PipeWireAudioWorld();
    PipeWireAudioWorld(const PipeWireAudioWorld&) = delete;
    PipeWireAudioWorld& operator=(const PipeWireAudioWorld&) = delete;

    AudioWorld& world() { return *world_; }
    // Whether it follows a PipeWire daemon now.
    bool connected() const;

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
    static std::unique_ptr<PipeWireAudioWorld> make(
        const std::string& applicationName, Report report, const std::filesystem::path& audioServerProgram);
    std::unique_ptr<AudioWorld> world_;
    std::unique_ptr<Mirror> mirror_;
};

} // namespace platform
