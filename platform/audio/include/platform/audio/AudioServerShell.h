#pragma once

#include "platform/system/AppleScript.h"

#include <functional>

namespace platform {

// The administrator shell of this system: the audio server is the audio
// world of this process, so the one administrator command it knows,
// "/usr/bin/killall coreaudiod", restarts the current world's audio service
// (AudioWorld::restartService). No shell and no program is started; every
// other command is refused.
// authenticate stands in for the system's authentication dialog: false is
// a cancel. Threads: main actor.
class AudioServerShell final : public AdministratorShell {
public:
    static constexpr const char* kRestartCommand = "/usr/bin/killall coreaudiod";

    explicit AudioServerShell(std::function<bool()> authenticate = [] { return true; })
        : authenticate_(std::move(authenticate))
    {
    }
    Outcome run(const std::string& command) override;

private:
    std::function<bool()> authenticate_;
};

} // namespace platform
