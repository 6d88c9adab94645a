#pragma once

// An object this process asks the PipeWire daemon to make with one of its
// factories (an "adapter" node around support.null-audio-sink, a link from
// "link-factory"). It belongs to this client: it goes when this object is
// destroyed or the connection ends, unless made with object.linger.
//
// Threads: control threads, never the connection's loop thread.
// Ownership: the connection outlives the object.

#include "platform/audio/pipewire/PipeWireConnection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct pw_registry_events;

namespace platform {

class PipeWireObject {
public:
    using Properties = std::vector<std::pair<std::string, std::string>>;

    // Null with the reason in error when the daemon refuses it or does not
    // publish it within a few seconds.
    static std::unique_ptr<PipeWireObject> create(PipeWireConnection& connection, const std::string& factory,
        const char* type, std::uint32_t version, const Properties& properties, std::string& error);
    // A node of the adapter factory around PipeWire's null sink: a virtual
    // sink (Audio/Sink) or a virtual source (Audio/Source/Virtual) that
    // passes what is played into it on to what records it.
    static std::unique_ptr<PipeWireObject> createVirtualNode(PipeWireConnection& connection, const std::string& name,
        const std::string& description, const std::string& mediaClass, std::uint32_t channels, std::uint32_t rate,
        Properties extra, std::string& error);
    // A link from an output node to an input node (the daemon picks their
    // free ports, channel by channel). A passive link keeps neither node
    // running: the two run only while some other link, active, runs them.
    static std::unique_ptr<PipeWireObject> createLink(PipeWireConnection& connection, std::uint32_t outputNode,
        std::uint32_t inputNode, std::string& error, bool passive = false);
    ~PipeWireObject();
    PipeWireObject(const PipeWireObject&) = delete;
    PipeWireObject& operator=(const PipeWireObject&) = delete;

    // The global id the daemon gave it.
    std::uint32_t globalID() const { return id_.load(); }

private:
    explicit PipeWireObject(PipeWireConnection& connection);
    struct Native;
    PipeWireConnection& connection_;
    std::unique_ptr<Native> native_;
    std::atomic<std::uint32_t> id_{0};
};

// Lists every global the daemon has now, once: binds a registry, hands
// each global to events' handlers with data, and returns after a round
// trip. False when the daemon does not answer.
bool readPipeWireRegistry(PipeWireConnection& connection, const pw_registry_events& events, void* data);

// Waits (a few seconds at most) until node has at least count ports in
// that direction ("in" or "out"), as a session manager configures them.
bool waitForPipeWirePorts(PipeWireConnection& connection, std::uint32_t node, const std::string& direction,
    std::uint32_t count);

// The audio channel positions PipeWire names for a channel count ("MONO",
// "FL,FR", else "AUX0,AUX1,…").
std::string pipeWireChannelPositions(std::uint32_t channels);

} // namespace platform
