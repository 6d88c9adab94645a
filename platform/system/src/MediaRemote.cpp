/*
 * Delivers remote commands to handlers kept in a list with their tokens, and stores the published
 * now-playing details as plain values.
 */
#include "platform/system/MediaRemote.h"

#include <algorithm>

namespace platform {

void MPRemoteCommand::setEnabled(bool enabled)
{
    enabled_ = enabled;
}

MPRemoteCommand::Target MPRemoteCommand::addTarget(Handler handler)
{
    // The value 0 carries no meaning: removeTarget compares pointers, and the list's own copy
    // keeps this address from being reused while the target is registered.
    auto token = std::make_shared<const int>(0);
    targets_.emplace_back(token, std::move(handler));
    return token;
}

void MPRemoteCommand::removeTarget(const Target& target)
{
    if (!target) {
        targets_.clear();
        return;
    }
    std::erase_if(targets_, [&](const auto& entry) { return entry.first == target; });
}

MPRemoteCommandHandlerStatus MPRemoteCommand::send()
{
    if (!enabled_ || targets_.empty())
        return MPRemoteCommandHandlerStatus::commandFailed;
    const auto targets = targets_; // a handler may change the targets
    MPRemoteCommandHandlerStatus status = MPRemoteCommandHandlerStatus::success;
    const MPRemoteCommandEvent event(*this);
    // A target removed by an earlier handler still runs in this round, and one added meanwhile
    // waits for the next send.
    for (const auto& entry : targets)
        status = entry.second(event);
    return status;
}

void MPNowPlayingInfoCenter::setNowPlayingInfo(std::optional<MPNowPlayingInfo> info)
{
    info_ = std::move(info);
}

void MPNowPlayingInfoCenter::setPlaybackState(MPNowPlayingPlaybackState state)
{
    state_ = state;
}

} // namespace platform
