#pragma once

// One audio stream of this process on PipeWire: 32-bit float samples,
// interleaved, at a fixed rate and channel count (PipeWire converts to and
// from the nodes it links the stream with).
//
// A capturing stream consumes audio (a recorder, or a sink node that others
// play into); a playing stream produces it (a player, or a source node that
// others record). Its process function runs once per graph cycle on
// PipeWire's real-time data thread with the cycle's samples: a capturing
// stream reads them, a playing stream writes all of them.
//
// Threads: create and destroy on control threads, never on the
// connection's loop thread. Ownership: the connection outlives the stream;
// after destruction returns, process is never called again.

#include "platform/audio/RTCounter.h"
#include "platform/audio/pipewire/PipeWireConnection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct pw_time;

namespace platform {

struct PipeWireStreamConfig {
    std::string name; // node.name
    std::string description; // node.description
    bool capture = true;
    // media.class: empty means a plain application stream.
    std::string mediaClass;
    // target.object (a node name or serial) for the session manager to link
    // to; empty: its default choice, when autoconnect is on.
    std::string target;
    bool autoconnect = true;
    std::uint32_t rate = 48000;
    std::uint32_t channels = 1;
    // node.latency as frames at rate (0: PipeWire's choice).
    std::uint32_t latencyFrames = 0;
    std::vector<std::pair<std::string, std::string>> properties;
};

class PipeWireStream {
public:
    // samples: frames × channels interleaved; time: the stream's clock at
    // this cycle (pw_time).
    using Process = std::function<void(float* samples, std::uint32_t frames, const pw_time& time)>;

    // Null with the reason in error when the stream cannot be made.
    static std::unique_ptr<PipeWireStream> create(PipeWireConnection& connection, PipeWireStreamConfig config,
        Process process, std::string& error);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    const PipeWireStreamConfig& config() const { return config_; }
    // The node's global id once PipeWire published it (0 before).
    std::uint32_t nodeID() const { return nodeID_.load(); }
    // Cycles processed so far.
    std::uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }
    // Of those, the ones whose process function took half the cycle's
    // period or more (its frames at the stream's rate), and of these the
    // ones its thread was on the processor for that long: the rest the
    // machine held up (another thread had the processor). Any thread.
    std::int64_t slowCycles() const { return slowCycles_.load(); }
    std::int64_t slowCyclesOnProcessor() const { return slowCyclesOnProcessor_.load(); }
    // Whether the stream is linked and running.
    bool streaming() const { return streaming_.load(); }
    // An inactive stream stays linked but is not scheduled: its process
    // function is not called and it keeps no node of the graph running.
    // Control threads.
    void setActive(bool active);

private:
    PipeWireStream(PipeWireConnection& connection, PipeWireStreamConfig config, Process process);
    struct Native;

    PipeWireConnection& connection_;
    const PipeWireStreamConfig config_;
    const Process process_;
    std::unique_ptr<Native> native_;
    std::atomic<std::uint32_t> nodeID_{0};
    std::atomic<std::uint64_t> cycles_{0};
    RTCounter<std::int64_t> slowCycles_;
    RTCounter<std::int64_t> slowCyclesOnProcessor_;
    std::atomic<bool> streaming_{false};
};

} // namespace platform
