#pragma once

// What the tests beside a private PipeWire share: programs run as child
// processes (ended when the test ends), polling for a condition with a
// bound, PipeWire's node list as its tools print it, a noise signal and
// where it lies in a recording.

#include "platform/audio/pipewire/PipeWireObject.h"
#include "platform/audio/pipewire/PipeWireStream.h"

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

private:
    std::vector<float> samples_;
    bool loop_;
    std::atomic<std::size_t> fed_{0};
    std::unique_ptr<PipeWireObject> node_;
    std::unique_ptr<PipeWireStream> feed_;
    std::unique_ptr<PipeWireObject> link_;
};

} // namespace platform::testing
