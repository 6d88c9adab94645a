/*
 * Stands in for an administrator shell that knows one command: it refuses other text first, then
 * asks for authentication if a handler is set, and finally restarts the current world's audio
 * service.
 */
#include "platform/audio/AudioServerShell.h"

#include "platform/audio/AudioWorld.h"

namespace platform {

AdministratorShell::Outcome AudioServerShell::run(const std::string& command)
{
    if (command != kRestartCommand)
        return {Outcome::Kind::refused, 0, "This system runs no administrator command but \"" +
                std::string(kRestartCommand) + "\"."};
    if (authenticate_ && !authenticate_())
        return {Outcome::Kind::cancelled, 0, {}};
    AudioWorld* world = AudioWorld::current();
    if (!world)
        return {Outcome::Kind::finished, 1, "No matching processes were found"};
    world->restartService();
    return {Outcome::Kind::finished, 0, {}};
}

} // namespace platform
