// The neural gate, the virtual-mic demand and the voice test.

#include "hushcaster/controller/AppState.h"
#include "hushcaster/controller/MetricsFlush.h"

#include "AppStateShared.h"

#include <chrono>

namespace hushcaster {

using namespace std::chrono_literals;
using controller_detail::describe;
using platform::Task;

namespace {
constexpr const char* kSpeakText = "Speak naturally, including a few seconds of background noise.";
constexpr const char* kCompareText = "Switch Before / After during playback to compare at the same position.";
constexpr const char* kTooShortText = "Record at least one second of speech to compare.";
constexpr const char* kIncompleteText = "The microphone did not deliver a complete test. Check permissions and the "
                                        "selected input, then try again.";
constexpr auto kVoiceTestDeadline = 45s;
constexpr auto kVoiceTestPoll = 100ms;
} // namespace

// ---- the neural gate ---------------------------------------------------------------------

void AppState::applyNeuralGate()
{
    const bool active = neuralProcessingActive();
    for (const auto* engine : {&audioEngine_, &pendingAudioEngine_})
        if (*engine)
            if (auto* gate = (*engine)->demandGate())
                gate->store(active ? 1 : 0);
    pipelineLog(std::string("neuralProcessing=") + (active ? "true" : "false") + " activation="
        + std::string(rawValue(processingActivationMode_))
        + " demand=" + VirtualMicDemandReducer::demandName(virtualMicDemand_));
    applyEngineResidency();
}

// ---- parking the path while nobody hears it ------------------------------------------------

bool AppState::microphoneNeeded() const
{
    return processingActivationMode_ == ProcessingActivationMode::alwaysOn || virtualMicDemand_ != Demand::inactive
        || isVoiceTestRecording_ || levelMonitor_->isPopoverVisible();
}

void AppState::applyEngineResidency()
{
    const std::shared_ptr<PipelineEngine> engine = audioEngine_;
    if (!engine || status_ != Status::running() || engine->requiresExternalRetirement())
        return;
    // Parking a voice-processing engine bound through the default input
    // tears it down: it would come back only through a rebuild.
    if (engine->useVoiceProcessing() && !engine->vpioBoundViaCurrentDevice())
        return;
    const bool needed = microphoneNeeded();
    const AudioEngineResidency residency = engine->residency();
    const bool park = !needed && residency == AudioEngineResidency::running;
    const bool resume = needed && residency == AudioEngineResidency::preparedParked;
    if (!park && !resume)
        return;
    try {
        if (park) {
            // The watchdog would take a parked engine for a dead one.
            if (watchdogTask_) {
                watchdogTask_.cancel();
                watchdogTask_ = {};
            }
            // Parking clears the engine's counters: the seconds since the
            // last metrics line (a call's last ones) are logged first.
            if (const auto s = engine->flushMetrics(); s.inputFrames != 0 || s.outputFrames != 0)
                logMetrics(s, kParkedMetrics);
            engine->park();
            pipelineLog("pipeline parked: nobody records the virtual mic, no voice test, no meters shown");
        } else {
            engine->resume();
            startWatchdog(generation_);
            pipelineLog("pipeline resumed");
        }
    } catch (...) {
        pipelineLog(std::string("pipeline could not be ") + (park ? "parked" : "resumed") + ": "
            + describe(std::current_exception()) + ". Reconfiguring pipeline.");
        reconfigurePipeline(false);
    }
}

void AppState::handleVirtualMicDemand(Demand demand)
{
    if (demand == virtualMicDemand_)
        return;
    setVirtualMicDemand(demand);
    // A call application has started to record: the test must not keep the
    // neural stage and the microphone to itself.
    if (demand == Demand::active && isVoiceTestRecording_)
        stopVoiceTestCapture();
    applyNeuralGate();
}

// ---- the voice test ----------------------------------------------------------------------

bool AppState::canStartVoiceTest() const
{
    return status_ == Status::running() && neuralProcessingAllowed() && !isMuted_
        && virtualMicDemand_ == Demand::inactive && !isVoiceTestRecording_ && resolveRealCaptureDevice()
        && resolvePipelineOutputDevice();
}

void AppState::startVoiceTest()
{
    if (!canStartVoiceTest())
        return;
    discardVoiceTest();
    voiceTestCapture_ = std::make_shared<VoiceTestCapture>(kVoiceTestSampleRate, kVoiceTestSeconds);
    setIsVoiceTestRecording(true);
    setVoiceTestSeconds(0);
    setVoiceTestMessage(std::string(kSpeakText));
    // The next generation carries the capture, with the neural gate forced on.
    reconfigurePipeline(true);
    voiceTestTask_ = platform::spawn(services_.main, services_.scheduler,
        [weak = weak_from_this(), g = generation_]() { return finishVoiceTest(weak, g); });
}

// The progress task: holds the state weakly between its polls.
Task<void> AppState::finishVoiceTest(std::weak_ptr<AppState> weak, std::uint64_t generation)
{
    const platform::Clocks* clocks = nullptr;
    if (auto self = weak.lock())
        clocks = &self->services_.clocks;
    else
        co_return;
    // On the continuous clock: time the machine spends asleep counts too.
    const platform::ContinuousTime deadline = clocks->continuous() + kVoiceTestDeadline;
    const platform::CurrentTask task = co_await platform::thisTask();
    while (!task.isCancelled()) {
        if (!co_await platform::sleepFor(kVoiceTestPoll))
            co_return;
        auto self = weak.lock();
        if (!self || !self->voiceTestCapture_)
            co_return;
        if (self->generation_ != generation)
            co_return; // a newer reconfiguration owns the test's fate
        const VoiceTestCapture& capture = *self->voiceTestCapture_;
        const std::int64_t published = self->voiceTestCapture_->published().load();
        self->setVoiceTestSeconds(static_cast<double>(published) / capture.sampleRate());
        if (published >= capture.capacity()) {
            self->stopVoiceTestCapture();
            co_return;
        }
        if (clocks->continuous() >= deadline) {
            self->stopVoiceTestCapture();
            self->setVoiceTestMessage(std::string(kIncompleteText));
            co_return;
        }
    }
}

void AppState::stopVoiceTestCapture()
{
    if (voiceTestTask_) {
        voiceTestTask_.cancel();
        voiceTestTask_ = {};
    }
    std::optional<VoiceTestResult> result;
    if (voiceTestCapture_) {
        voiceTestCapture_->enabled().store(0);
        // 48 samples per millisecond at 48 kHz, truncated toward zero.
        result = voiceTestCapture_->snapshot(static_cast<std::int64_t>(outputDelayMs_ * 48.0));
    }
    const bool usable = result.has_value();
    setVoiceTestResult(std::move(result));
    voiceTestCapture_.reset();
    setIsVoiceTestRecording(false);
    setVoiceTestMessage(std::string(usable ? kCompareText : kTooShortText));
    applyNeuralGate();
}

void AppState::discardVoiceTest()
{
    if (voiceTestTask_) {
        voiceTestTask_.cancel();
        voiceTestTask_ = {};
    }
    if (voiceTestCapture_)
        voiceTestCapture_->enabled().store(0);
    voiceTestCapture_.reset();
    setIsVoiceTestRecording(false);
    setVoiceTestResult(std::nullopt);
    setVoiceTestMessage(std::nullopt);
    applyNeuralGate();
}

} // namespace hushcaster
