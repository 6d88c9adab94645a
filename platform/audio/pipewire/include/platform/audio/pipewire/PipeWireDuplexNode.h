#pragma once

// One PipeWire node of this process with both sides: input ports that
// capture from one node and output ports that play into another, processed
// together. Its process function runs once per graph cycle on PipeWire's
// real-time data thread with the samples its input ports got in that cycle
// and the buffers its output ports hand on in that same cycle, so what it
// writes from an input reaches the next node without a cycle's delay.
//
// Each port carries one channel of 32-bit float samples at the graph's rate
// (PipeWire's own format between nodes: the node converts nothing); the
// node asks the graph for the configured rate and quantum. The session
// manager links no port of such a node: link() makes its links and unlink()
// removes them. Unlinked, the node is not scheduled and its process
// function is not called (pw_filter_set_active(false) leaves it scheduled in
// PipeWire 0.3.65).
//
// Threads: create, link, unlink and destroy on control threads (one at a
// time), never on the connection's loop thread. Ownership: the connection
// outlives the node; after destruction returns, process is never called
// again.

#include "platform/audio/pipewire/PipeWireConnection.h"
#include "platform/audio/pipewire/PipeWireObject.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct spa_io_position;

namespace platform {

struct PipeWireDuplexNodeConfig {
    std::string name; // node.name
    std::string description; // node.description
    std::uint32_t rate = 48000;
    // Input ports, and as many output ports.
    std::uint32_t channels = 1;
    // node.latency as frames at rate (0: PipeWire's choice).
    std::uint32_t latencyFrames = 0;
};

class PipeWireDuplexNode {
public:
    // in, out: one buffer of frames samples per channel (planar). in holds
    // what the input ports captured this cycle (silence on a port no link
    // feeds); out is what the output ports play this cycle, and process
    // writes every sample of it. position: the graph's clock at this cycle
    // (clock.nsec, the cycle's start on CLOCK_MONOTONIC; clock.duration,
    // its frames). Real-time: process must not allocate, lock or block.
    using Process = std::function<void(const float* const* in, float* const* out, std::uint32_t frames,
        const spa_io_position& position)>;

    // The most frames one cycle hands over (PipeWire's largest quantum, the
    // size of its filters' port buffers).
    static constexpr std::uint32_t maxFrames = 8192;

    // Null with the reason in error when the node cannot be made.
    static std::unique_ptr<PipeWireDuplexNode> create(PipeWireConnection& connection, PipeWireDuplexNodeConfig config,
        Process process, std::string& error);
    ~PipeWireDuplexNode();
    PipeWireDuplexNode(const PipeWireDuplexNode&) = delete;
    PipeWireDuplexNode& operator=(const PipeWireDuplexNode&) = delete;

    const PipeWireDuplexNodeConfig& config() const { return config_; }

    // Links the output ports of the node named sourceNode (node.name) to
    // this node's input ports, and this node's output ports to the input
    // ports of the node named sinkNode, port by port in their order (a side
    // with fewer ports leaves the rest of the other side unlinked). Links
    // made before are removed first. False with the reason in error, and
    // no link left, when a node is not there, has no such ports, or the
    // daemon refuses a link. Waits (a few seconds at most) for this node's
    // ports to be published.
    bool link(const std::string& sourceNode, const std::string& sinkNode, std::string& error);
    // Removes the links; returns once the daemon has removed them.
    void unlink();

private:
    PipeWireDuplexNode(PipeWireConnection& connection, PipeWireDuplexNodeConfig config, Process process);
    struct Native;

    PipeWireConnection& connection_;
    const PipeWireDuplexNodeConfig config_;
    const Process process_;
    std::unique_ptr<Native> native_;
    std::vector<std::unique_ptr<PipeWireObject>> links_;
};

} // namespace platform
