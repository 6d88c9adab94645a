#pragma once

// The audio world the application runs on, and what keeps it: a scenario's
// simulated world, the desktop's PipeWire with the audio server the
// application keeps running beside it, or an empty world.

#include "platform/audio/AudioWorld.h"
#include "platform/audio/Scenario.h"
#include "platform/audio/pipewire/AudioServerProcess.h"
#include "platform/audio/pipewire/PipeWireAudioWorld.h"
#include "platform/audio/plugin/PlugInDevicePublisher.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace hushcaster {

// Which world a launch runs on.
enum class AudioBackEnd {
    scenario, // the simulated world a scenario file describes
    pipeWire, // the desktop's PipeWire (an empty world while no daemon answers)
    none,     // an empty world: no devices
};

// A scenario file gives its simulated world, whatever the mode. Otherwise a
// passive launch never touches the desktop's audio: no PipeWire connection
// and no audio server started; a normal one runs on PipeWire.
AudioBackEnd audioBackEndFor(bool scenarioGiven, bool passive);

// A launch the audio setup refuses (a scenario or plug-in that cannot be
// loaded); what() says why. The program ends with status 2.
class AudioSetupRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AudioSetup {
    std::optional<std::string> scenarioFile; // --scenario
    std::optional<std::string> plugIn;       // --plug-in
    bool passive = false;
    // The system the audio server serves (its plug-in folder) and the
    // program kept running on PipeWire.
    std::filesystem::path systemRoot = "/";
    std::string audioServerProgram;
    // Where to say what happens to the audio on PipeWire (PipeWire missing,
    // gone or back; an audio server that cannot start): the standard error
    // (warn) and the application's log (log).
    std::function<void(const std::string&)> warn;
    std::function<void(const std::string&)> log;
};

// Threads: make and destroy on the main thread. Destruction order: the
// published plug-in and the pacer first, then the PipeWire world, and the
// audio server this application started last.
class ApplicationAudio {
public:
    // Throws AudioSetupRefused.
    static std::unique_ptr<ApplicationAudio> make(const AudioSetup& setup);
    ~ApplicationAudio();
    ApplicationAudio(const ApplicationAudio&) = delete;
    ApplicationAudio& operator=(const ApplicationAudio&) = delete;

    AudioBackEnd backEnd() const { return backEnd_; }
    platform::AudioWorld& world();
    // The scenario run, on the scenario back end; nullptr otherwise.
    platform::ScenarioWorld* scenario() { return scenario_.get(); }
    // Whether an audio server keeper runs (normal launches on PipeWire).
    bool keepsAnAudioServer() const { return keeper_ != nullptr; }

    // The world's time runs from here (a scenario's), with the application's.
    void startPacing();
    // Ends the pacing and takes the published plug-in out of the world while
    // the application's objects still stand (its removal reaches their
    // listeners' queues).
    void stopPacingAndUnpublish();
    // Ends the audio server this application started, if any (before a
    // forced exit, which runs no destructor).
    void endAudioServer();

private:
    ApplicationAudio() = default;

    AudioBackEnd backEnd_ = AudioBackEnd::none;
    std::unique_ptr<platform::ScenarioWorld> scenario_;
    std::unique_ptr<platform::AudioWorld> emptyWorld_; // a passive launch's
    // The keeper ends the server it started after the world stopped
    // following PipeWire.
    std::unique_ptr<platform::AudioServerKeeper> keeper_;
    std::unique_ptr<platform::PipeWireAudioWorld> pipeWire_;
    // The world the HAL calls reach while this lives.
    std::optional<platform::ScopedCurrentAudioWorld> current_;
    std::unique_ptr<platform::PublishedPlugIn> plugIn_;
    std::optional<platform::ScenarioPacer> pacer_;
};

} // namespace hushcaster
