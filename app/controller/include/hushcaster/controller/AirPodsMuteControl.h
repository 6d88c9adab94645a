#pragma once

#include "hushcaster/monitors/MonitorServices.h"
#include "platform/dispatch/Executor.h"
#include "platform/system/MediaRemote.h"

#include <memory>

namespace hushcaster {

class AppState;

// The headset mute gesture: while it holds Now-Playing, every play, pause or
// play/pause remote command (a press on an AirPods stem) toggles AppState's
// mute. AppState decides when to claim and release
// (AppState::applyAirPodsMuteControl) and keeps the active flag.
//
// Threads: main actor only; the remote-command centre calls the handler on
// the main thread. Lifetime: held by shared_ptr; the command targets hold it
// weakly; the centres and the executor must outlive it.
class AirPodsMuteControl : public std::enable_shared_from_this<AirPodsMuteControl> {
public:
    struct Services {
        platform::Executor& main;
        platform::MPRemoteCommandCenter& commands;
        platform::MPNowPlayingInfoCenter& nowPlaying;
        DiagLog log;
    };

    static std::shared_ptr<AirPodsMuteControl> make(Services services);

    void setAppState(const std::shared_ptr<AppState>& appState) { appState_ = appState; }
    // True while the application holds the Now-Playing claim.
    bool active() const { return active_; }
    void setActive(bool active) { active_ = active; }

    // Enables the three commands with the gesture handler and publishes
    // Now-Playing.
    void claim();
    // The handler given to each command: toggles the mute when the control
    // still exists, and answers success in every case.
    platform::MPRemoteCommand::Handler remoteCommandHandler();
    void handleGesture();
    void publishNowPlaying();
    // Removes every target, disables the commands, clears Now-Playing.
    void release();

private:
    explicit AirPodsMuteControl(Services services) : services_(std::move(services)) {}
    void log(const char* message) const;

    Services services_;
    std::weak_ptr<AppState> appState_;
    bool active_ = false;
};

} // namespace hushcaster
