#pragma once

#include "platform/audio/CoreAudioTypes.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/Task.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace hushcaster {

class AudioEngine;

enum class AudioEngineResidency { stopped, preparedParked, running };
std::string_view rawValue(AudioEngineResidency residency);
std::optional<AudioEngineResidency> audioEngineResidency(std::string_view rawValue);

enum class AudioEngineResidencyOperation { prepare, startOutput, startInput, stopInput, stopOutput, resetBoundary };
std::string_view rawValue(AudioEngineResidencyOperation operation);

// What a teardown achieved. Complete when both hold; only a complete proof
// lets an engine free what its render callbacks can reach.
struct AudioEngineTeardownProof {
    bool outputSilenced = false; // the output unit is stopped, never started, uninitialized or disposed
    bool inputQuiesced = false; // the same for the capture unit

    bool complete() const { return outputSilenced && inputQuiesced; }
    friend bool operator==(const AudioEngineTeardownProof&, const AudioEngineTeardownProof&) = default;
};

// Thrown by a transition whose teardown was incomplete.
struct AudioEngineResidencyTeardownError : std::exception {
    AudioEngineTeardownProof proof;
    explicit AudioEngineResidencyTeardownError(AudioEngineTeardownProof p) : proof(p) { }
    const char* what() const noexcept override { return "AudioEngine teardown incomplete"; }
    friend bool operator==(const AudioEngineResidencyTeardownError& a, const AudioEngineResidencyTeardownError& b)
    {
        return a.proof == b.proof;
    }
};

// The way from the residency controller back to its engine; does not own it
// (the engine owns the controller).
struct AudioEngineResidencyAdapter {
    AudioEngine* engine;
};
using ResidencyAdapter = AudioEngineResidencyAdapter;

// Moves one engine between stopped, prepared-but-parked and running by fixed
// lists of operations. A failure marks the engine as requiring external
// retirement; after that no transition may be asked for (a programming
// error).
//
// Threads: the controller's tasks, one at a time per engine (no lock of its
// own); never a render thread.
class AudioEngineResidencyController {
public:
    explicit AudioEngineResidencyController(AudioEngineResidencyAdapter adapter) : adapter_(adapter) { }

    AudioEngineResidency residency() const { return residency_; }
    bool requiresExternalRetirement() const { return requiresExternalRetirement_; }

    // Throws AudioEngineError, or AudioEngineResidencyTeardownError when a
    // teardown inside the transition was incomplete.
    AudioEngineResidency transition(AudioEngineResidency target);
    // Runs the operations in order, then sets the residency to target; on a
    // failure skips the rest, marks the engine and rethrows.
    AudioEngineResidency perform(const std::vector<AudioEngineResidencyOperation>& operations, AudioEngineResidency target);

    // The retirement path records the proof of a teardown it ran itself.
    void recordExternalTeardown(AudioEngineTeardownProof proof);

private:
    AudioEngineResidency teardown();

    AudioEngineResidencyAdapter adapter_;
    AudioEngineResidency residency_ = AudioEngineResidency::stopped;
    bool requiresExternalRetirement_ = false;
};

enum class AudioEngineStopDeadlineOutcome { completed, timedOut };

// The first of "the teardown completed" and "the deadline passed" wins;
// later resolutions change nothing. Thread-safe.
class AudioEngineStopDeadlineGate {
public:
    // True when this call recorded the outcome.
    bool resolve(AudioEngineStopDeadlineOutcome outcome);
    // The recorded outcome, at once or when the first resolution happens.
    // One waiter at a time (a second is a programming error).
    platform::Task<AudioEngineStopDeadlineOutcome> wait();
    std::optional<AudioEngineStopDeadlineOutcome> outcome() const;

private:
    mutable std::mutex lock_;
    std::optional<AudioEngineStopDeadlineOutcome> outcome_;
    std::optional<platform::Continuation<AudioEngineStopDeadlineOutcome>> waiter_;
};

// The two retirement tasks of one engine and their deadline gate.
struct AudioEngineStopTasks {
    platform::TaskHandle<platform::OSStatus> outputStopTask;
    platform::TaskHandle<AudioEngineTeardownProof> fullStopTask;
    std::shared_ptr<AudioEngineStopDeadlineGate> deadlineGate;

    using OutputStop = std::function<platform::Task<platform::OSStatus>()>;
    using FullStop = std::function<platform::Task<AudioEngineTeardownProof>(platform::OSStatus)>;

    // Starts the output stop on userInitiated and the full stop on utility;
    // the full stop waits for the output stop's status, runs, resolves the
    // gate with `completed` and yields the proof.
    static AudioEngineStopTasks make(platform::Executor& userInitiated, platform::Executor& utility,
        platform::Scheduler& scheduler, OutputStop outputStop, FullStop fullStop);
};

} // namespace hushcaster
