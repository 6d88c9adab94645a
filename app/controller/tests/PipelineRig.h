#pragma once

// The controller with a product virtual microphone, one physical microphone
// and fake engines, on virtual time.

#include "ControllerRig.h"

#include <chrono>

namespace hushcaster::testing {

using namespace std::chrono_literals;

struct PipelineRig : ControllerRig {
    // commitFirst: choose the microphone at once, which commits engine 0 for
    // generation 1.
    explicit PipelineRig(bool commitFirst = true, platform::UInt32 micChannels = 1)
    {
        engines.withDemandGate = true;
        product = addVirtualMic();
        mic = addInput("Mic", "MacBook Pro Microphone", micChannels);
        defaults.seed(settings::kDidInitialLoginRegistration, true);
        defaults.seed(settings::kSelectedAECMode, std::string("off"));
        state = make();
        if (commitFirst)
            chooseMicrophone();
    }
    ~PipelineRig()
    {
        blocking.release();
        teardown.release();
        harness.runFor(60s);
        state.reset();
        harness.runUntilIdle();
    }

    void chooseMicrophone()
    {
        onMain([&] { state->resolveCaptureMic(); });
    }
    void request(bool keepVoiceTest = false)
    {
        onMain([&] { state->reconfigurePipeline(keepVoiceTest); });
    }
    // A request whose old engine retires at once and whose new engine's
    // start then hangs on the blocking threads until blocking.release().
    void requestWithStartHeld()
    {
        blocking.hold();
        request();
        blocking.releaseOne(); // the old engine's output stop
        harness.runUntilIdle();
    }

    FakePipelineEngine& engine(std::size_t i) { return *engines.made.at(i); }
    std::size_t madeEngines() const { return engines.made.size(); }
    bool isActive(std::size_t i) const { return state->audioEngine() == engines.made.at(i); }
    // Pipeline lines beginning with prefix.
    std::vector<std::string> pipelineLines(std::string_view prefix) const
    {
        std::vector<std::string> out;
        for (const auto& m : messages("Pipeline"))
            if (m.starts_with(prefix))
                out.push_back(m);
        return out;
    }

    std::shared_ptr<AppState> state;
    platform::AudioObjectID product = 0, mic = 0;
};

inline const std::string kUnsafeText = "CoreAudio could not retire the previous audio pipeline safely. Restart "
                                       "Hushcaster before changing audio configuration.";
inline const std::string kStartWarning = "Audio is taking longer than expected to start. Close other microphone "
                                         "apps. If it does not recover, quit and reopen Hushcaster.";

} // namespace hushcaster::testing
