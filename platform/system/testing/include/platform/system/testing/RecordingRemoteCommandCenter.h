/*
 * Offers three remote commands that behave as the base class does but also write each call to a
 * log. The commands share the centre's one log, so the order of calls across different commands is
 * kept. Sending a command is not overridden here and leaves no line.
 */
#pragma once

#include "platform/system/MediaRemote.h"

#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

// The remote-command centre with every call to its commands recorded in
// order: "togglePlayPause setEnabled(true)", "play addTarget",
// "pause removeTarget(all)", …
class RecordingRemoteCommandCenter final : public MPRemoteCommandCenter {
public:
    MPRemoteCommand& togglePlayPauseCommand() override { return togglePlayPause_; }
    MPRemoteCommand& playCommand() override { return play_; }
    MPRemoteCommand& pauseCommand() override { return pause_; }

    const std::vector<std::string>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }

private:
    class Command final : public MPRemoteCommand {
    public:
        Command(std::string name, std::vector<std::string>& calls) : MPRemoteCommand(std::move(name)), calls_(calls) {}

        void setEnabled(bool enabled) override
        {
            calls_.push_back(name() + " setEnabled(" + (enabled ? "true" : "false") + ")");
            MPRemoteCommand::setEnabled(enabled);
        }
        Target addTarget(Handler handler) override
        {
            calls_.push_back(name() + " addTarget");
            return MPRemoteCommand::addTarget(std::move(handler));
        }
        void removeTarget(const Target& target) override
        {
            // A null target means all targets to the base class, and the log keeps the two forms
            // apart.
            calls_.push_back(name() + (target ? " removeTarget" : " removeTarget(all)"));
            MPRemoteCommand::removeTarget(target);
        }

    private:
        // Belongs to the enclosing centre, which must outlive the command.
        std::vector<std::string>& calls_;
    };

    // Declared ahead of the commands, which hold references to it, so that it is built before them
    // and destroyed after them.
    std::vector<std::string> calls_;
    Command togglePlayPause_{"togglePlayPause", calls_};
    Command play_{"play", calls_};
    Command pause_{"pause", calls_};
};

} // namespace platform::testing
