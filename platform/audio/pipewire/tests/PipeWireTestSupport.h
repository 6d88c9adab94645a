#pragma once

// What the tests beside a private PipeWire share: programs run as child
// processes (ended when the test ends), polling for a condition with a
// bound, PipeWire's node list as its tools print it, a noise signal and
// where it lies in a recording.

#include "platform/audio/pipewire/PipeWireObject.h"
#include "platform/audio/pipewire/PipeWireStream.h"

#include <pipewire/stream.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// A program started with posix_spawn; ended (TERM, then KILL after a bound)
// and reaped when destroyed, unless it ended before.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
        const std::filesystem::path& output = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    bool running();
    // Sends the signal and waits (bounded) for the end; the exit status, or
    // 128 + signal when a signal ended it; nullopt when it did not end.
    std::optional<int> stop(int signal, std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    int pid_ = -1;
    std::optional<int> status_;
};

// For a test program that runs until it is ended (SIGTERM, SIGINT): the
// signals blocked while it lives (make it first, before any thread starts)
// and waited for.
class EndSignals {
public:
    EndSignals();
    void wait();

private:
    sigset_t signals_;
};

// Polls condition every few milliseconds until it holds or bound passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(20));

// Runs a shell command and returns what it printed.
std::string commandOutput(const std::string& command);

// Whether PipeWire lists a node of this node.name.
bool pipeWireNodeExists(const std::string& name);

// Deterministic white noise at the given peak, seeded.
std::vector<float> noise(std::size_t frames, float peak, std::uint32_t seed);

// Where signal's first frames start in recording (by normalised
// cross-correlation over the first probe frames), when they are there.
std::optional<std::size_t> findSignal(
    const std::vector<float>& recording, const std::vector<float>& signal, std::size_t probe = 4800);

// The first frame of recording from `at` on that is not signal played
// `loops` times over (exactly, within 1e-6), or at + loops * signal.size()
// when every frame is. The recording must hold that many frames from `at`.
std::size_t firstMismatch(
    const std::vector<float>& recording, std::size_t at, const std::vector<float>& signal, std::size_t loops);

// The test's private PipeWire restarted, as a desktop's is: the daemon and
// its session manager ended (stopPipeWire waits until they are gone), and
// started again (the returned processes, which end with the test; null when
// they did not start within seconds).
struct PipeWireDaemons {
    std::unique_ptr<ChildProcess> pipewire;
    std::unique_ptr<ChildProcess> wireplumber;
};
bool stopPipeWire();
std::optional<PipeWireDaemons> startPipeWire();
// The session manager alone restarted, as a desktop's may be: the session's
// WirePlumber ended (with it the default metadata it published), and a new
// one started, at work once it has published its own (null when it did not
// within seconds).
std::unique_ptr<ChildProcess> restartWirePlumber();

// The graph cycles a client of the test's own ran in: the cycle's time on
// the graph's clock (pw_time.now) and its frames, kept in room made
// beforehand (the data thread makes none).
struct CycleLog {
    struct Cycle {
        std::int64_t nanos = 0;
        std::uint32_t frames = 0;
    };
    std::vector<Cycle> cycles = std::vector<Cycle>(4096);
    std::atomic<std::size_t> count{0};

    void add(const pw_time& time, std::uint32_t frames)
    {
        const std::size_t n = count.load(std::memory_order_relaxed);
        if (n < cycles.size()) {
            cycles[n] = {time.now, frames};
            count.store(n + 1, std::memory_order_release);
        }
    }
    // The time of the client's frame at, counting frames from its first
    // logged cycle (the last cycle's time past the log's end).
    std::int64_t nanosAt(std::size_t at) const
    {
        std::size_t frame = 0;
        const std::size_t n = count.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < n; ++i) {
            if (at < frame + cycles[i].frames)
                return cycles[i].nanos + std::int64_t(at - frame) * 1'000'000'000 / 48000;
            frame += cycles[i].frames;
        }
        return n ? cycles[n - 1].nanos : 0;
    }
    // Whether the client ran in every graph cycle from one of its cycles
    // before from to one after to (by the graph's clock): a cycle it
    // missed leaves a gap of more than one period between its cycles.
    bool ranThroughout(std::int64_t from, std::int64_t to) const
    {
        const std::size_t n = count.load(std::memory_order_acquire);
        bool before = false, after = false;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const Cycle& c = cycles[i];
            const std::int64_t next = cycles[i + 1].nanos;
            if (next < from || c.nanos > to)
                continue;
            before = before || c.nanos <= from;
            after = after || next >= to;
            const std::int64_t period = std::int64_t(c.frames) * 1'000'000'000 / 48000;
            if (next - c.nanos > period * 3 / 2)
                return false;
        }
        return before && after;
    }
};

// The session manager's default metadata, bound once and followed: what it
// says of the core now (subject 0), and a way to say something in it. One
// binding for a whole test: while a client's binding of the metadata waits
// for the session manager's answer, PipeWire hands what the metadata says
// only to that client, so the clients bound already never hear of a change
// made then. Polling the metadata with pw-metadata (a binding each time)
// can hide a change from the world under test.
class DefaultMetadataWatch {
public:
    // Binds the "default" metadata PipeWire lists now (bound() says
    // whether it did, within seconds).
    explicit DefaultMetadataWatch(PipeWireConnection& connection);
    ~DefaultMetadataWatch();
    DefaultMetadataWatch(const DefaultMetadataWatch&) = delete;
    DefaultMetadataWatch& operator=(const DefaultMetadataWatch&) = delete;

    bool bound() const;
    // The value of key, as it stands (empty when unset).
    std::string value(const std::string& key) const;
    // Every key and value, one a line (for a failure's message).
    std::string all() const;
    void set(const std::string& key, const std::string& type, const std::string& value);

private:
    struct Listening;
    PipeWireConnection& connection_;
    std::unique_ptr<Listening> listening_;
};

// A microphone plugged into PipeWire: a virtual source node (as a USB
// microphone shows up, media.class Audio/Source/Virtual) fed by a stream of
// this process with samples, looped, or silence when none. Unplugged when
// destroyed.
class TestMicrophone {
public:
    TestMicrophone(PipeWireConnection& connection, const std::string& name, const std::string& description,
        std::vector<float> samples = {}, bool loop = true);
    ~TestMicrophone();
    // Frames fed so far.
    std::size_t fed() const { return fed_.load(); }
    // The graph cycles its feed ran in.
    const CycleLog& cycles() const { return cycles_; }

private:
    std::vector<float> samples_;
    bool loop_;
    std::atomic<std::size_t> fed_{0};
    CycleLog cycles_;
    std::unique_ptr<PipeWireObject> node_;
    std::unique_ptr<PipeWireStream> feed_;
    std::unique_ptr<PipeWireObject> link_;
};

} // namespace platform::testing
