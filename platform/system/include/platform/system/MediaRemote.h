#pragma once

// The system's media remote commands and now-playing information, in the
// shape of MPRemoteCommandCenter and MPNowPlayingInfoCenter. A headset's
// play/pause press reaches the application that holds Now-Playing as one of
// these commands.
//
// On Linux this is an in-process registry (an MPRIS player would be the
// real counterpart): the application shell, or a test, delivers a headset
// press with send().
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

    explicit MPRemoteCommand(std::string name) : name_(std::move(name)) {}
    virtual ~MPRemoteCommand() = default;
    MPRemoteCommand(const MPRemoteCommand&) = delete;
    MPRemoteCommand& operator=(const MPRemoteCommand&) = delete;

    const std::string& name() const { return name_; }
    bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled);
    virtual Target addTarget(Handler handler);
    // nullptr removes every target.
    virtual void removeTarget(const Target& target);
    std::size_t targetCount() const { return targets_.size(); }

    // The system delivers the command: the targets run in the order they
    // were added; the answer is the last one's. A disabled command, or one
    // without targets, is not delivered (commandFailed).
    MPRemoteCommandHandlerStatus send();

private:
    std::string name_;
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
    MPRemoteCommandCenter() = default;
    virtual ~MPRemoteCommandCenter() = default;
    MPRemoteCommandCenter(const MPRemoteCommandCenter&) = delete;
    MPRemoteCommandCenter& operator=(const MPRemoteCommandCenter&) = delete;

    virtual MPRemoteCommand& togglePlayPauseCommand() { return togglePlayPause_; }
    virtual MPRemoteCommand& playCommand() { return play_; }
    virtual MPRemoteCommand& pauseCommand() { return pause_; }

private:
    MPRemoteCommand togglePlayPause_{"togglePlayPause"};
    MPRemoteCommand play_{"play"};
    MPRemoteCommand pause_{"pause"};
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

private:
    std::optional<MPNowPlayingInfo> info_;
    MPNowPlayingPlaybackState state_ = MPNowPlayingPlaybackState::unknown;
};

} // namespace platform
