/*
 * Turns the shared AppState into a plain layout for the voice test panel and plays back the two
 * takes of a finished test. describe() reads the state afresh on each call and keeps nothing,
 * while recording and discarding are passed on to the state. The model itself owns just the
 * current player and the last playback error, and a new recording clears both before capture
 * starts.
 */
#include "hushcaster/ui/VoiceTestPanel.h"

#include <algorithm>
#include <cmath>

namespace hushcaster {

// The state must not be null, because describe() and the recording calls dereference it unchecked.
VoiceTestPanelModel::VoiceTestPanelModel(std::shared_ptr<AppState> state, platform::AudioPlayerFactory makePlayer)
    : state_(std::move(state)), makePlayer_(std::move(makePlayer))
{
}

VoiceTestPanelModel::~VoiceTestPanelModel()
{
    if (player_)
        player_->stop();
}

VoiceTestPanelLayout VoiceTestPanelModel::describe() const
{
    const AppState& s = *state_;
    VoiceTestPanelLayout desc;
    desc.microphone = s.resolveRealCaptureDevice() ? ReadinessLabel{"Physical mic selected", "checkmark.circle"}
                                                   : ReadinessLabel{"Choose a physical mic", "circle"};
    desc.driver = s.resolvePipelineOutputDevice() ? ReadinessLabel{"Driver found", "checkmark.circle"}
                                                  : ReadinessLabel{"Install driver", "circle"};
    switch (s.virtualMicDemand()) {
    case AppState::Demand::unknown:
        desc.demandLine = "Checking microphone use. A test becomes available when no call is detected.";
        break;
    case AppState::Demand::active:
        desc.demandLine = "An app is using Hushcaster. Close the call before recording a test.";
        break;
    case AppState::Demand::inactive:
        desc.demandLine =
            "No app is using Hushcaster. After testing, select Hushcaster as the microphone in your call app.";
        break;
    }
    desc.recording = s.isVoiceTestRecording();
    if (desc.recording) {
        desc.progress = std::clamp(s.voiceTestSeconds(), 0.0, double(AppState::kVoiceTestSeconds));
        // The finite check comes first because converting NaN or infinity to long long is
        // undefined. Fractions are cut, so 7.9 seconds reads "7 / 15 sec".
        const double seconds = std::isfinite(s.voiceTestSeconds()) ? std::trunc(std::max(0.0, s.voiceTestSeconds())) : 0;
        desc.counter = std::to_string(static_cast<long long>(seconds)) + " / 15 sec";
    } else {
        desc.recordTitle = s.voiceTestResult() ? "Record again" : "Record a voice test";
        desc.recordEnabled = s.canStartVoiceTest();
    }
    desc.showsPlayback = s.voiceTestResult().has_value();
    // A playback failure is what the user needs to see after pressing play;
    // the test's own message would otherwise hide it for as long as a result
    // exists.
    if (playbackError_)
        desc.message = playbackError_;
    else if (s.voiceTestMessage())
        desc.message = s.voiceTestMessage();
    desc.showsDenoisingOff = !s.isDenoising();
    return desc;
}

void VoiceTestPanelModel::startRecording()
{
    if (player_)
        player_->stop();
    // Dropping the player also drops its position, so the next playback starts from 0.
    player_.reset();
    playbackError_.reset();
    state_->startVoiceTest();
}

void VoiceTestPanelModel::stopRecording() { state_->stopVoiceTestCapture(); }

void VoiceTestPanelModel::play(const std::vector<std::uint8_t>& wav)
{
    // Read the position before the old player is stopped. Switching from one take to the other at
    // 4.2 seconds then continues at 4.2, while a stopped or absent player gives 0.
    const double position = player_ && player_->isPlaying() ? player_->currentTime() : 0;
    if (player_)
        player_->stop();
    // The new player stays local until play() succeeds, so a failure leaves player_ pointing at
    // the old, already stopped one.
    std::unique_ptr<platform::AVAudioPlayer> next;
    try {
        next = makePlayer_(wav);
    } catch (const std::exception& e) {
        playbackError_ = std::string(kPlaybackErrorPrefix) + e.what();
        return;
    }
    if (!next) {
        playbackError_ = std::string(kPlaybackErrorPrefix) + std::string(platform::kUnsupportedAudioDataDescription);
        return;
    }
    // Keeps the start at least 0.05 seconds before the end: position 4 in a 3 second take becomes
    // 2.95. The inner max stops a take shorter than 0.05 from giving a negative time.
    next->setCurrentTime(std::min(std::max(next->duration() - 0.05, 0.0), position));
    next->prepareToPlay();
    if (next->play()) {
        player_ = std::move(next);
        playbackError_.reset();
    } else {
        playbackError_ = std::string(kPlaybackErrorPrefix) + std::string(platform::kFileReadUnknownDescription);
    }
}

void VoiceTestPanelModel::playBefore()
{
    if (const auto& result = state_->voiceTestResult()) {
        const auto bytes = result->before; // the result may be replaced while playing
        play(bytes);
    }
}

void VoiceTestPanelModel::playAfter()
{
    if (const auto& result = state_->voiceTestResult()) {
        const auto bytes = result->after;
        play(bytes);
    }
}

void VoiceTestPanelModel::stopPlayback()
{
    if (player_)
        player_->stop();
}

void VoiceTestPanelModel::discardResult()
{
    if (player_)
        player_->stop();
    state_->discardVoiceTest();
}

} // namespace hushcaster
