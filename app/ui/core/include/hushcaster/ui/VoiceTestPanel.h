#pragma once

// The voice-test panel's decisions: what it shows for the application
// state and its own playback state, and its actions (record, stop, play a
// clip at the other clip's position, discard). The recording itself belongs
// to AppState. Threads: main actor.

#include "hushcaster/controller/AppState.h"

#include "platform/audio/AudioPlayer.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushcaster {

struct ReadinessLabel {
    std::string text;
    std::string symbol;
};

// Everything the panel draws, top to bottom.
struct VoiceTestPanelLayout {
    static constexpr std::string_view title = "Hear your microphone";
    static constexpr std::string_view description =
        "Record up to 15 seconds, then compare the same voice before and after noise suppression. This optional "
        "test stays in memory on this Mac; it is never uploaded. Echo, if enabled, is applied to both versions. "
        "Use headphones for playback.";
    static constexpr std::string_view denoisingOffLine = "Enable noise suppression before recording.";

    ReadinessLabel microphone;
    ReadinessLabel driver;
    std::string demandLine;
    bool recording = false;
    double progress = 0;             // seconds recorded, of 15 (while recording)
    std::string counter;             // "7 / 15 sec" (while recording)
    std::string recordTitle;         // "Record a voice test" or "Record again" (otherwise)
    bool recordEnabled = false;
    bool showsPlayback = false;      // "Play before", "Play after", "Stop playback"
    std::optional<std::string> message;
    bool showsDenoisingOff = false;
};

class VoiceTestPanelModel {
public:
    static constexpr std::string_view kPlaybackErrorPrefix = "Could not play the test: ";

    VoiceTestPanelModel(std::shared_ptr<AppState> state, platform::AudioPlayerFactory makePlayer);
    ~VoiceTestPanelModel();

    VoiceTestPanelLayout describe() const;

    void startRecording();
    void stopRecording();
    // Plays WAV bytes, continuing at the position of the clip playing now.
    void play(const std::vector<std::uint8_t>& wav);
    void playBefore();
    void playAfter();
    void stopPlayback();
    // The panel goes away: no test or result outlives it.
    void discardResult();

    const std::optional<std::string>& playbackError() const { return playbackError_; }
    platform::AVAudioPlayer* player() const { return player_.get(); }

private:
    std::shared_ptr<AppState> state_;
    platform::AudioPlayerFactory makePlayer_;
    std::unique_ptr<platform::AVAudioPlayer> player_;
    std::optional<std::string> playbackError_;
};

} // namespace hushcaster
