// The pipeline's reconfiguration by generation, its build, start and commit.

#include "hushcaster/controller/AppState.h"

#include "AppStateShared.h"

#include "hushcaster/engine/DemandGatedSuppressor.h"

#include <chrono>

namespace hushcaster {

using namespace std::chrono_literals;
using platform::Continuation;
using platform::Task;

using controller_detail::describe;
using controller_detail::kUnsafeRetirementText;

namespace {

// Turns each request for a new audio pipeline into a numbered generation and carries that one
// through to a running engine or an error status. A request cancels the task before it, waits for
// that task's end, retires the old engine, settles permission and devices, then builds, starts and
// commits the new one. The generation counter is the shared guard: code that resumes after a
// suspension compares its own number with it before it publishes state. State changes happen on
// the main actor, while the hardware start runs on a blocking executor. An engine that was started
// but is no longer wanted goes through retirement and is not simply dropped.
constexpr const char* kPermissionDeniedText =
    "Microphone access denied — enable it in System Settings → Privacy & Security → Microphone.";
constexpr const char* kNoMicrophoneText =
    "No physical microphone is available. Connect a microphone and refresh devices.";
constexpr const char* kNoOutputText = "No output device available. Reinstall the Hushcaster audio driver, then refresh.";
constexpr const char* kStartWarningText = "Audio is taking longer than expected to start. Close other microphone apps. "
                                          "If it does not recover, quit and reopen Hushcaster.";

} // namespace

// What one reconfiguration hands to its build, fixed when the build starts.
struct AppState::BuildInputs {
    std::uint64_t generation = 0;
    Engine effectiveEngine = Engine::off;
    // Computed once from the effective engine and channel count, so the lookup before the build
    // and the store after it use the same key.
    std::string cacheKey;
    bool useVoiceProcessing = false;
    int channelCount = 1;
    std::optional<std::vector<int>> channelMap; // absent with voice processing
    platform::AudioObjectID inputDeviceID = 0;
    platform::AudioObjectID outputDeviceID = 0;
    std::shared_ptr<NoiseSuppressor> cachedSuppressor; // already reset
    bool muted = false;
    bool neuralActive = false;
    std::shared_ptr<VoiceTestCapture> voiceTestCapture;
    StatusReporter reportStatus;
};

// The channel count is part of the key because the neural loader is given it: a suppressor loaded
// for one channel ("-ch1") must not be found by a build for two ("-ch2").
std::string AppState::suppressorCacheKey(Engine engine, int channelCount)
{
    return std::string(rawValue(engine)) + "-ch" + std::to_string(channelCount);
}

void AppState::pipelineLog(const std::string& message) const
{
    log(DiagLogger::Level::critical, "Pipeline", message, true);
}

// ---- requesting a reconfiguration ------------------------------------------------------

void AppState::reconfigurePipeline(bool keepVoiceTest)
{
    // Termination clears this flag, so a request that arrives afterwards neither bumps the
    // generation nor starts a task.
    if (!isConfigured_)
        return;
    // A recording made across a settings change would mix two configurations, so it is dropped
    // before the build picks up voiceTestCapture_. A caller that wants the recording carried into
    // the new pipeline passes keepVoiceTest.
    if (isVoiceTestRecording_ && !keepVoiceTest) {
        discardVoiceTest();
        setVoiceTestMessage("Audio settings changed. Record a new test with the current settings.");
    }
    // Compared for equality alone, so wrapping does no harm. From this line on, work of the former
    // generation finds itself stale at its next check.
    const std::uint64_t g = ++generation_; // wraps
    if (pipelineDeadlineTask_) {
        pipelineDeadlineTask_.cancel();
        pipelineDeadlineTask_ = {};
    }
    setPipelineStartWarning(std::nullopt);
    const std::weak_ptr<AppState> weak = weak_from_this();
    // The deadline runs beside the reconfiguration and covers the wait for the predecessor too. It
    // warns and logs but cancels nothing, so a slow start can still commit later and clear the
    // warning. A cancelled sleep returns false and ends the task silently.
    pipelineDeadlineTask_ = platform::spawn(services_.main, services_.scheduler, [weak, g]() -> Task<void> {
        if (!co_await platform::sleepFor(15s))
            co_return;
        auto self = weak.lock();
        if (!self || self->generation_ != g)
            co_return;
        self->reportStartupDeadlineExceeded(g);
    });
    pipelineLog("reconfigurePipeline gen=" + std::to_string(g) + " engine=" + std::string(rawValue(selectedEngine_))
        + " aec=" + std::string(rawValue(selectedAEC_)) + " denoising=" + (isDenoising_ ? "true" : "false")
        + " muted=" + (isMuted_ ? "true" : "false"));

    // Copied before reconfigureTask_ is overwritten, because the new task must join it. With
    // requests 5, 6 and 7 in quick succession, 6 is cancelled by 7 but still joins 5 before it
    // looks at its cancellation; 7 joins 6 and so waits for 5 as well. Checking cancellation
    // before the join would break that chain.
    platform::TaskHandle<void> predecessor = reconfigureTask_;
    if (predecessor)
        predecessor.cancel();
    if (pipelineBuildTask_) {
        pipelineBuildTask_.cancel();
        pipelineBuildTask_ = {};
    }
    reconfigureTask_ = platform::spawn(services_.main, services_.scheduler, [weak, g, predecessor]() -> Task<void> {
        // The predecessor's complete end, whatever this task's own
        // cancellation: two reconfigurations never interleave.
        if (predecessor)
            co_await predecessor.join();
        const platform::CurrentTask task = co_await platform::thisTask();
        if (task.isCancelled())
            co_return;
        auto self = weak.lock();
        if (!self || self->generation_ != g)
            co_return;
        co_await self->reconfigure(g);
        // A newer request has already stored its own deadline in the same member, so a stale task
        // must leave it alone.
        if (self->generation_ == g) {
            if (self->pipelineDeadlineTask_) {
                self->pipelineDeadlineTask_.cancel();
                self->pipelineDeadlineTask_ = {};
            }
            self->setPipelineStartWarning(std::nullopt);
        }
    });
}

void AppState::reportStartupDeadlineExceeded(std::uint64_t generation)
{
    setPipelineStartWarning(std::string(kStartWarningText));
    log(DiagLogger::Level::error, "Pipeline",
        "Pipeline generation " + std::to_string(generation) + " exceeded startup deadline; native owner retained",
        true);
}

// The reporter may be called off the main actor: it posts there and checks the generation on
// delivery, not on the call, so a report overtaken by a newer request is dropped. It holds the
// state weakly, but the main executor by plain address, so that executor must outlive it.
AppState::StatusReporter AppState::statusReporter(std::uint64_t generation)
{
    return [weak = weak_from_this(), main = &services_.main, generation](Status status) {
        main->post([weak, generation, status = std::move(status)] {
            auto self = weak.lock();
            if (self && self->generation_ == generation)
                self->setStatus(status);
        });
    };
}

// ---- one reconfiguration -----------------------------------------------------------------

// Never looks at its own task's cancellation: after each suspension the
// generation decides whether this work is still wanted.
Task<void> AppState::reconfigure(std::uint64_t g)
{
    if (watchdogTask_) {
        watchdogTask_.cancel();
        watchdogTask_ = {};
    }
    // After a teardown without proof the old engine may still hold the hardware, so no replacement
    // is built beside it.
    if (!unsafeRetirementTransactions_.empty()) {
        setStatus(Status::error(kUnsafeRetirementText));
        co_return;
    }
    // A stop begun earlier has to be settled first. Passing true skips the two-second wait: once
    // the output is silent the engine goes to quarantine, and this suspends while two or more are
    // held there. On false the pending stop stays recorded.
    if (auto pending = pendingOutputFirstStop_) {
        if (!co_await beginOutputFirstTeardown(pending, true))
            co_return;
        pendingOutputFirstStop_.reset();
        if (abandoningAudioEngine_ == pending->engine)
            abandoningAudioEngine_.reset();
    }
    // The engine leaves the member before retirement suspends, so main-actor code running
    // meanwhile, such as termination, does not find it and start a second stop.
    std::shared_ptr<PipelineEngine> previous = std::move(audioEngine_);
    audioEngine_.reset();
    suppressor_.reset();
    levelMonitor_->stop();
    setOutputDelayMs(0);
    if (previous) {
        // False means the controller failed closed and has set its own error status. The
        // generation is checked as well because a newer request may have come in during the
        // teardown.
        const bool proceed = co_await retirePipeline(std::move(previous), "reconfigure generation " + std::to_string(g));
        if (!proceed || generation_ != g)
            co_return;
    } else if (generation_ != g) {
        co_return;
    }

    platform::CaptureAuthorization& authorization = services_.captureAuthorization;
    switch (authorization.authorizationStatus()) {
    case platform::AVAuthorizationStatus::restricted:
    case platform::AVAuthorizationStatus::denied:
        setStatus(Status::error(kPermissionDeniedText));
        co_return;
    case platform::AVAuthorizationStatus::notDetermined: {
        setStatus(Status::requestingPermission());
        // Bridges the callback to the coroutine, which stays suspended until the user answers.
        // That can take long, hence the generation check before the answer is used.
        const bool granted = co_await platform::withContinuation<bool>([&authorization](Continuation<bool> done) {
            authorization.requestAccess([done](bool answer) { done.resume(answer); });
        });
        if (generation_ != g)
            co_return;
        if (!granted) {
            setStatus(Status::error(kPermissionDeniedText));
            co_return;
        }
        break;
    }
    case platform::AVAuthorizationStatus::authorized:
        break;
    }

    // The lists are refreshed before the devices are resolved, since the waits above may have
    // outlasted a device change.
    if (runtimeEnabled_) {
        refreshOutputDevices();
        refreshInputDevices();
        enforceDefaultInput();
    }
    const std::optional<Device> capture = resolveRealCaptureDevice();
    // A loopback device is refused even when it is what resolution returns, and reported like a
    // missing microphone.
    if (!capture || isVirtualLoopbackDevice(*capture)) {
        setStatus(Status::error(kNoMicrophoneText));
        co_return;
    }
    const std::optional<Device> output = resolvePipelineOutputDevice();
    if (!output) {
        setStatus(Status::error(kNoOutputText));
        co_return;
    }

    BuildInputs inputs;
    inputs.generation = g;
    // Neural needs both the switch and the selection: with denoising off, a selected neural engine
    // still builds as off and gets the passthrough.
    inputs.effectiveEngine = isDenoising_ && selectedEngine_ == Engine::neural ? Engine::neural : Engine::off;
    inputs.useVoiceProcessing = shouldUseVoiceProcessing();
    const int deviceChannels = AudioDevices::inputChannelCount(capture->id).value_or(1);
    // The map's size, not the device's channel count, sets the channel count: a map of two entries
    // on an eight-channel device gives 2. With voice processing the map stays absent and the count
    // stays 1. An unreadable device count is taken as 1.
    if (!inputs.useVoiceProcessing) {
        inputs.channelMap = inputChannelSelection().channelMap(deviceChannels);
        inputs.channelCount = static_cast<int>(inputs.channelMap->size());
    }
    inputs.inputDeviceID = capture->id;
    inputs.outputDeviceID = output->id;
    // Tagged with the generation so that a failed start marks its own devices and not those of a
    // later request.
    pipelineDevices_ = PipelineDevices{g, capture->id, output->id};
    inputs.muted = isMuted_;
    inputs.neuralActive = neuralProcessingActive();
    inputs.voiceTestCapture = voiceTestCapture_;
    setStatus(Status::starting());
    inputs.reportStatus = statusReporter(g);
    inputs.cacheKey = suppressorCacheKey(inputs.effectiveEngine, inputs.channelCount);
    // The cached object itself is reused, not a copy, so its state from the last run is cleared
    // first. Retirement has by now either seen the old engine's teardown complete or emptied the
    // cache on quarantine, so a hung engine does not share its suppressor with the new one.
    if (auto hit = suppressorCache_.find(inputs.cacheKey); hit != suppressorCache_.end()) {
        hit->second->reset();
        inputs.cachedSuppressor = hit->second;
    }

    // The build is its own task, so that only a newer request (through
    // pipelineBuildTask_) cancels it; its body runs on the main actor.
    auto build = platform::spawn(services_.main, services_.scheduler,
        [weak = weak_from_this(), inputs]() -> Task<std::shared_ptr<Pipeline>> {
            auto self = weak.lock();
            if (!self)
                throw platform::CancellationError();
            co_return co_await self->buildPipeline(inputs);
        });
    pipelineBuildTask_ = build;
    std::shared_ptr<Pipeline> pipeline;
    std::exception_ptr failure;
    try {
        pipeline = co_await build.result();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (generation_ == g)
            pipelineBuildTask_ = {};
        // Rethrown to tell the two cases apart: a cancelled build ends without touching the
        // status, while other failures fall through and are shown if the generation is still
        // current.
        try {
            std::rethrow_exception(failure);
        } catch (const platform::CancellationError&) {
            co_return;
        } catch (...) {
        }
        if (generation_ == g)
            setStatus(Status::error(describe(failure)));
        co_return;
    }
    co_await handleBuiltPipeline(g, inputs, std::move(pipeline));
}

// ---- the build -------------------------------------------------------------------------------

Task<std::shared_ptr<AppState::Pipeline>> AppState::buildPipeline(BuildInputs inputs)
{
    // Cancellation is cooperative: it takes effect at the checks placed around the slow steps, the
    // model load and the engine's construction. A throw there releases what was built so far, and
    // nothing has been started yet.
    const platform::CurrentTask task = co_await platform::thisTask();
    task.checkCancellation();
    std::shared_ptr<NoiseSuppressor> suppressor;
    if (inputs.cachedSuppressor) {
        suppressor = inputs.cachedSuppressor;
    } else if (inputs.effectiveEngine == Engine::off) {
        suppressor = std::make_shared<PassthroughSuppressor>(inputs.channelCount);
    } else {
        // An unset modelPath function counts as a missing model and fails the build rather than
        // falling back to passthrough.
        const std::optional<std::string> path = services_.modelPath ? services_.modelPath() : std::nullopt;
        if (!path)
            throw NoiseSuppressorError(NoiseSuppressorError::modelLoadFailed{"bundled DSP payload", -1});
        inputs.reportStatus(Status::starting());
        task.checkCancellation();
        std::shared_ptr<NoiseSuppressor> neural = co_await services_.loadNeuralSuppressor(*path, inputs.channelCount);
        task.checkCancellation();
        suppressor = std::make_shared<DemandGatedSuppressor>(std::move(neural), inputs.neuralActive);
    }
    // A cached suppressor still carries the gate value of its previous run, so the gate is written
    // for it as for a new one. The cast gives null for the passthrough, which has no gate.
    if (auto* gated = dynamic_cast<DemandGatedSuppressor*>(suppressor.get()))
        gated->enabled().store(inputs.neuralActive ? 1 : 0);
    std::shared_ptr<PipelineEngine> engine = services_.makeEngine({suppressor, inputs.inputDeviceID,
        inputs.channelMap, inputs.outputDeviceID, inputs.useVoiceProcessing, inputs.muted, inputs.voiceTestCapture});
    task.checkCancellation();
    // Samples to milliseconds: 480 samples at 48000 Hz give 480 * 1000 / 48000 = 10 ms. Without
    // delay the division is skipped.
    const double delayMs = suppressor->outputDelaySamples() > 0
        ? static_cast<double>(suppressor->outputDelaySamples()) * 1000.0 / suppressor->sampleRate()
        : 0.0;
    co_return std::make_shared<Pipeline>(Pipeline{std::move(suppressor), std::move(engine), delayMs});
}

void AppState::cacheSuppressor(std::shared_ptr<NoiseSuppressor> suppressor, const std::string& key)
{
    // Entries under other keys go first, so the cache holds at most one loaded model.
    std::erase_if(suppressorCache_, [&key](const auto& entry) { return entry.first != key; });
    suppressorCache_[key] = std::move(suppressor);
}

Task<void> AppState::handleBuiltPipeline(std::uint64_t g, const BuildInputs& inputs, std::shared_ptr<Pipeline> pipeline)
{
    if (generation_ == g)
        pipelineBuildTask_ = {};
    if (generation_ != g) {
        pipeline->engine->stop(); // never started: changes nothing
        co_return;
    }
    if (!unsafeRetirementTransactions_.empty())
        co_return;
    // Stored before the start, so a start that fails but retires in time leaves the model loaded
    // for the next attempt. The passthrough is not cached, as it costs nothing to make.
    if (inputs.effectiveEngine == Engine::neural)
        cacheSuppressor(pipeline->suppressor, inputs.cacheKey);
    // Mute and gate may have changed while the build ran.
    pipeline->engine->muteState().store(isMuted_ ? 1 : 0);
    if (auto* gate = pipeline->engine->demandGate())
        gate->store(neuralProcessingActive() ? 1 : 0);
    // Kept apart from audioEngine_ until the commit, because an engine that is still starting is
    // not yet the published one.
    pendingAudioEngine_ = pipeline->engine;

    // The start blocks on the hardware: a thread of its own, never the main
    // actor.
    auto start = platform::spawn(services_.blocking, services_.scheduler,
        [pipeline]() -> Task<std::shared_ptr<Pipeline>> {
            pipeline->engine->start();
            co_return pipeline;
        });
    // Replaces the finished build's handle. The start body does not look at cancellation, so a
    // newer request does not interrupt it; the commit finds the stale generation and retires the
    // engine.
    pipelineBuildTask_ = start;
    // The exception is carried out of the handler because C++ forbids co_await inside a catch
    // block, and the failure path has to await the teardown.
    std::exception_ptr failure;
    try {
        co_await start.join();
        start.get();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await handleFailedStart(g, describe(failure), std::move(pipeline));
    else
        co_await commitStartedGeneration(std::move(pipeline), g);
}

Task<void> AppState::handleFailedStart(std::uint64_t g, std::string message, std::shared_ptr<Pipeline> pipeline)
{
    // Compared before clearing, so that another engine published here in the meantime is not lost.
    if (pendingAudioEngine_ == pipeline->engine)
        pendingAudioEngine_.reset();
    if (generation_ == g)
        pipelineBuildTask_ = {};
    // A start that threw may have opened part of the hardware, so the engine gets the same full
    // retirement as a running one. The error is shown only if that succeeded, since a failed
    // retirement sets the more serious fail-closed status.
    const bool retired = co_await retirePipeline(pipeline->engine, "failed start generation " + std::to_string(g));
    if (retired && generation_ == g && unsafeRetirementTransactions_.empty()) {
        if (pipelineDevices_ && pipelineDevices_->generation == g)
            pipelineDevices_->startFailed = true;
        setStatus(Status::error(std::move(message)));
    }
}

Task<void> AppState::commitStartedGeneration(std::shared_ptr<Pipeline> pipeline, std::uint64_t g)
{
    if (generation_ == g)
        pipelineBuildTask_ = {};
    // The engine is already running here, so both early exits must await its retirement; releasing
    // the pointer alone would skip the ordered stop.
    if (!unsafeRetirementTransactions_.empty()) {
        if (pendingAudioEngine_ == pipeline->engine)
            pendingAudioEngine_.reset();
        co_await retirePipeline(pipeline->engine,
            "unsafe prior teardown completed during start generation " + std::to_string(g));
        co_return;
    }
    if (generation_ != g) {
        if (pendingAudioEngine_ == pipeline->engine)
            pendingAudioEngine_.reset();
        co_await retirePipeline(pipeline->engine, "stale started generation " + std::to_string(g));
        co_return;
    }
    const std::shared_ptr<PipelineEngine>& engine = pipeline->engine;
    // Written again because mute and demand may have changed while the start blocked. Nothing
    // below suspends, so other main-actor work sees either no new engine or the fully published
    // one; an added co_await would need another generation check.
    engine->muteState().store(isMuted_ ? 1 : 0);
    if (auto* gate = engine->demandGate())
        gate->store(neuralProcessingActive() ? 1 : 0);
    pendingAudioEngine_.reset();
    suppressor_ = pipeline->suppressor;
    audioEngine_ = engine;
    setOutputDelayMs(pipeline->outputDelayMs);
    setStatus(Status::running());
    levelMonitor_->setEngine(engine);
    // One tick at once fills visible meters without waiting for the timer's first firing.
    if (levelMonitor_->isPopoverVisible()) {
        levelMonitor_->tick();
        levelMonitor_->startTimer();
    }
    startWatchdog(g);
    enforceDefaultInput();
    if (engine->useVoiceProcessing())
        probeVPIOHealth(g, 1);
    // Comes after the engine is published in audioEngine_ and the status is set, so the residency
    // decision is made with the new pipeline in place.
    applyEngineResidency();
}

} // namespace hushcaster
