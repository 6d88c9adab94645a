#include "hushcaster/entry/ApplicationAudio.h"

#include "hushcaster/entry/ApplicationFiles.h"

#include <chrono>

namespace hushcaster {

AudioBackEnd audioBackEndFor(bool scenarioGiven, bool passive)
{
    if (scenarioGiven)
        return AudioBackEnd::scenario;
    return passive ? AudioBackEnd::none : AudioBackEnd::pipeWire;
}

std::unique_ptr<ApplicationAudio> ApplicationAudio::make(const AudioSetup& setup)
{
    std::unique_ptr<ApplicationAudio> audio(new ApplicationAudio);
    audio->backEnd_ = audioBackEndFor(setup.scenarioFile.has_value(), setup.passive);
    switch (audio->backEnd_) {
    case AudioBackEnd::scenario:
        try {
            audio->scenario_ = platform::loadScenario(*setup.scenarioFile, platform::AudioWorldMode::Stepped);
        } catch (const std::exception& e) {
            throw AudioSetupRefused("scenario " + *setup.scenarioFile + ": " + e.what());
        }
        break;
    case AudioBackEnd::pipeWire: {
        // A desktop's audio: PipeWire, with the audio server process serving
        // the virtual microphone (started here when none runs). Without
        // PipeWire the world is empty until PipeWire starts; after PipeWire
        // restarted it follows the new one.
        const auto say = [warn = setup.warn, log = setup.log](const std::string& text) {
            if (warn)
                warn(text);
            if (log)
                log(text);
        };
        audio->pipeWire_ = platform::PipeWireAudioWorld::follow("Hushcaster", say, setup.audioServerProgram);
        audio->keeper_ = std::make_unique<platform::AudioServerKeeper>(
            setup.audioServerProgram, audioServerArguments(setup.plugIn, setup.systemRoot), say);
        // The controller reads the devices when it starts and builds its
        // pipeline a moment later. A desktop's audio server has published its
        // device long before; one started just now publishes it a moment
        // later, and a device that arrives between the two has the pipeline
        // built on its arrival and built again at the controller's first
        // build, which silences the output for a quarter of a second.
        if (audio->pipeWire_->connected() && holdsADriver(audioServerFolder(setup.plugIn, setup.systemRoot)))
            audio->pipeWire_->waitForAudioServerDevice(std::chrono::seconds(3));
        break;
    }
    case AudioBackEnd::none:
        break;
    }
    if (audio->backEnd_ == AudioBackEnd::none)
        audio->emptyWorld_ = std::make_unique<platform::AudioWorld>(platform::AudioWorldMode::RealTime);
    audio->current_.emplace(audio->world());
    // The audio server of a simulated world is this process: it loads the
    // plug-in into the world itself.
    if (setup.plugIn && !audio->pipeWire_) {
        std::string error;
        audio->plugIn_ = platform::PublishedPlugIn::load(audio->world(), *setup.plugIn, error);
        if (!audio->plugIn_)
            throw AudioSetupRefused("the audio server could not load " + *setup.plugIn + ": " + error);
    }
    if (audio->scenario_) {
        if (auto missing = audio->scenario_->missingDevices(); !missing.empty())
            throw AudioSetupRefused("scenario " + *setup.scenarioFile + ": no device with UID \"" + missing.front()
                + "\" (neither in the file nor published by a plug-in)");
    }
    return audio;
}

ApplicationAudio::~ApplicationAudio() { stopPacingAndUnpublish(); }

platform::AudioWorld& ApplicationAudio::world()
{
    if (scenario_)
        return *scenario_->world;
    if (pipeWire_)
        return pipeWire_->world();
    return *emptyWorld_;
}

void ApplicationAudio::startPacing()
{
    if (scenario_ && !pacer_)
        pacer_.emplace(*scenario_);
}

void ApplicationAudio::stopPacingAndUnpublish()
{
    pacer_.reset();
    plugIn_.reset();
}

void ApplicationAudio::endAudioServer() { keeper_.reset(); }

} // namespace hushcaster
