#pragma once

// The controller on virtual time with fake engines whose callbacks move while
// it runs.

#include "ControllerRig.h"

#include <chrono>
#include <functional>

namespace hushcaster::testing {

using namespace std::chrono_literals;

// A Mac with the product's virtual microphone, a built-in microphone (the
// default input) and built-in speakers (the default output, so the automatic
// echo mode uses voice processing). While the controller runs, the active fake
// engine's callbacks move every 100 ms of awake time as the flags say.
struct Scenario : ControllerRig {
    Scenario()
    {
        engines.withDemandGate = true;
        virtualMic = addVirtualMic();
        mic = addInput("BuiltInMic_UID", "MacBook Pro Microphone");
        speakers = addOutput("Speakers_UID", "MacBook Pro Speakers");
        world.setDefaultInputDevice(mic);
        world.setDefaultOutputDevice(speakers);
        defaults.seed(settings::kDidInitialLoginRegistration, true);
    }
    ~Scenario()
    {
        pump.cancel();
        state.reset();
        harness.runFor(1s);
    }
    void launch()
    {
        state = make();
        pump = harness.scheduler().every(100ms, harness.main(), [this] { callbacks(); });
    }
    // A call application that records the virtual microphone: the
    // pipeline has someone to serve and is never parked.
    void addRecordingCall()
    {
        onMain([&] {
            world.addProcess({.pid = 777, .bundleID = "com.example.call", .startSeconds = 1'700'000'000,
                .runningInput = true, .inputDevices = {virtualMic}});
        });
    }
    void callbacks()
    {
        auto* e = active();
        // A parked engine's units are stopped: nothing calls back.
        if (!e || e->residency() != AudioEngineResidency::running)
            return;
        if (inputRuns) {
            ++e->inputCallbacks;
            if (healthy(*e))
                ++e->inputHealthyCallbacks;
        }
        if (outputRuns) {
            ++e->outputCallbacks;
            ++e->outputHealthyCallbacks;
        }
    }
    FakePipelineEngine* active() const
    {
        return state ? dynamic_cast<FakePipelineEngine*>(state->audioEngine().get()) : nullptr;
    }
    std::size_t count(std::string_view prefix) const
    {
        std::size_t n = 0;
        for (const auto& l : lines)
            n += l.message.starts_with(prefix);
        return n;
    }
    // Runs in 100-ms steps until the n-th line beginning with prefix; the
    // awake time it took.
    platform::Duration runUntilLine(std::string_view prefix, std::size_t n = 1, platform::Duration limit = 600s)
    {
        const auto start = harness.clocks().uptime();
        while (count(prefix) < n && harness.clocks().uptime() - start < limit)
            harness.runFor(100ms);
        EXPECT_GE(count(prefix), n) << "never logged: " << prefix;
        return harness.clocks().uptime() - start;
    }
    void post(std::string_view notification, platform::NotificationCenter& center)
    {
        onMain([&] { center.post(notification); });
    }

    std::shared_ptr<AppState> state;
    platform::Cancellation pump;
    bool inputRuns = true, outputRuns = true;
    std::function<bool(const FakePipelineEngine&)> healthy = [](const FakePipelineEngine&) { return true; };
    platform::AudioObjectID virtualMic = 0, mic = 0, speakers = 0;
};

inline void expectNear(platform::Duration measured, platform::Duration expected)
{
    EXPECT_GE(measured, expected - 100ms);
    EXPECT_LE(measured, expected + 100ms);
}

} // namespace hushcaster::testing
