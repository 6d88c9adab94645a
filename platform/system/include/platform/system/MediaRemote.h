#pragma once

// The system's media remote commands and now-playing information, in the
// shape of MPRemoteCommandCenter and MPNowPlayingInfoCenter. A headset's
// play/pause press reaches the application that holds Now-Playing as one of
// these commands.
//
// On Linux this is an in-process registry (an MPRIS player would be the
// real counterpart): the application shell, or a test, delivers a headset
// press with send(). Every call is recorded in order for tests.
//
// Threads: main thread only; handlers run inside send().

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class MPRemoteCommandHandlerStatus { success, noSuchContent, noActionableNowPlayingItem, deviceNotFound, commandFailed };

class MPRemoteCommandEvent;

class MPRemoteCommand {
public:
    using Handler = std::function<MPRemoteCommandHandlerStatus(const MPRemoteCommandEvent&)>;
    // A target's token; removeTarget(token) removes that one.
    using Target = std::shared_ptr<const int>;

    MPRemoteCommand(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}

    const std::string& name() const { return name_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    Target addTarget(Handler handler);
    // nullptr removes every target.
    void removeTarget(const Target& target);
    std::size_t targetCount() const { return targets_.size(); }

    // The system delivers the command: the targets run in the order they
    // were added; the answer is the last one's. A disabled command, or one
    // without targets, is not delivered (commandFailed).
    MPRemoteCommandHandlerStatus send();

private:
    std::string name_;
    std::vector<std::string>& journal_;
    bool enabled_ = false;
    std::vector<std::pair<Target, Handler>> targets_;
};

class MPRemoteCommandEvent {
public:
    explicit MPRemoteCommandEvent(const MPRemoteCommand& command) : command_(command) {}
    const MPRemoteCommand& command() const { return command_; }

private:
    const MPRemoteCommand& command_;
};

// The process's remote-command centre.
class MPRemoteCommandCenter {
public:
    MPRemoteCommandCenter();
    MPRemoteCommandCenter(const MPRemoteCommandCenter&) = delete;
    MPRemoteCommandCenter& operator=(const MPRemoteCommandCenter&) = delete;

    MPRemoteCommand& togglePlayPauseCommand() { return togglePlayPause_; }
    MPRemoteCommand& playCommand() { return play_; }
    MPRemoteCommand& pauseCommand() { return pause_; }
    const MPRemoteCommand& togglePlayPauseCommand() const { return togglePlayPause_; }
    const MPRemoteCommand& playCommand() const { return play_; }
    const MPRemoteCommand& pauseCommand() const { return pause_; }

    // Every call, in order: "togglePlayPause setEnabled(true)", "play addTarget",
    // "pause removeTarget(all)", …
    const std::vector<std::string>& calls() const { return journal_; }
    void clearCalls() { journal_.clear(); }

private:
    std::vector<std::string> journal_;
    MPRemoteCommand togglePlayPause_;
    MPRemoteCommand play_;
    MPRemoteCommand pause_;
};

enum class MPNowPlayingPlaybackState { unknown, playing, paused, stopped, interrupted };

// The now-playing information the application publishes.
struct MPNowPlayingInfo {
    std::string title; // the media item's title
    double playbackRate = 0;
    friend bool operator==(const MPNowPlayingInfo&, const MPNowPlayingInfo&) = default;
};

// The process's now-playing information centre.
class MPNowPlayingInfoCenter {
public:
    const std::optional<MPNowPlayingInfo>& nowPlayingInfo() const { return info_; }
    void setNowPlayingInfo(std::optional<MPNowPlayingInfo> info);
    MPNowPlayingPlaybackState playbackState() const { return state_; }
    void setPlaybackState(MPNowPlayingPlaybackState state);
    // How often each was set.
    int infoWrites() const { return infoWrites_; }
    int stateWrites() const { return stateWrites_; }

private:
    std::optional<MPNowPlayingInfo> info_;
    MPNowPlayingPlaybackState state_ = MPNowPlayingPlaybackState::unknown;
    int infoWrites_ = 0;
    int stateWrites_ = 0;
};

} // namespace platform
