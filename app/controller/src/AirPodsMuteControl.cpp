/*
 * Turns a headset's play or pause gesture into a mute toggle. claim() puts a handler on the
 * toggle, play and pause commands and publishes a playing Now-Playing entry; a handled command
 * flips AppState's mute and publishes that entry again; release() takes back both. The AppState is
 * held weakly, so a gesture that arrives after it is gone changes nothing.
 */
#include "hushcaster/controller/AirPodsMuteControl.h"

#include "hushcaster/controller/AppState.h"

#include <cstdlib>

namespace hushcaster {

using namespace platform;

std::shared_ptr<AirPodsMuteControl> AirPodsMuteControl::make(Services services)
{
    return std::shared_ptr<AirPodsMuteControl>(new AirPodsMuteControl(std::move(services)));
}

void AirPodsMuteControl::log(const char* message) const
{
    if (services_.log)
        services_.log(DiagLogger::Level::info, "Audio", message, false);
}

void AirPodsMuteControl::claim()
{
    for (MPRemoteCommand* command : {&services_.commands.togglePlayPauseCommand(), &services_.commands.playCommand(),
             &services_.commands.pauseCommand()}) {
        command->setEnabled(true);
        command->addTarget(remoteCommandHandler()); // the token is not kept: release removes all targets
    }
    publishNowPlaying();
    log("AirPods mute control: claimed Now-Playing");
}

MPRemoteCommand::Handler AirPodsMuteControl::remoteCommandHandler()
{
    // The handler holds this object weakly, so a handler still registered with the command centre
    // does not keep it alive. It answers success even when the object is gone.
    return [weak = weak_from_this(), &main = services_.main](const MPRemoteCommandEvent&) {
        if (!main.isCurrent())
            std::abort(); // the centre calls on the main thread; anything else is a programming error
        if (auto self = weak.lock())
            self->handleGesture();
        return MPRemoteCommandHandlerStatus::success;
    };
}

void AirPodsMuteControl::handleGesture()
{
    auto appState = appState_.lock();
    if (!appState)
        return;
    appState->setIsMuted(!appState->isMuted());
    // Publishing after each gesture sets the playback state to playing again, also when the
    // command was pause.
    publishNowPlaying();
    if (services_.log)
        services_.log(DiagLogger::Level::info, "Audio",
            std::string("AirPods gesture \u2192 isMuted=") + (appState->isMuted() ? "true" : "false"), false);
}

void AirPodsMuteControl::publishNowPlaying()
{
    services_.nowPlaying.setNowPlayingInfo(MPNowPlayingInfo{"Hushcaster", 1.0});
    services_.nowPlaying.setPlaybackState(MPNowPlayingPlaybackState::playing);
}

void AirPodsMuteControl::release()
{
    for (MPRemoteCommand* command : {&services_.commands.togglePlayPauseCommand(), &services_.commands.playCommand(),
             &services_.commands.pauseCommand()}) {
        // The null token stands for all targets of the command, so calling claim() twice still
        // needs only one release().
        command->removeTarget(nullptr);
        command->setEnabled(false);
    }
    services_.nowPlaying.setNowPlayingInfo(std::nullopt);
    services_.nowPlaying.setPlaybackState(MPNowPlayingPlaybackState::stopped);
    log("AirPods mute control: released Now-Playing");
}

} // namespace hushcaster
