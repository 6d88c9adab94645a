#pragma once

#include "platform/system/AppleScript.h"

#include <string>
#include <vector>

namespace platform::testing {

// An administrator shell whose answer a test scripts and whose commands it
// records (a command is recorded only when it would run: not after a cancel
// or a refusal).
class ScriptedAdministratorShell final : public AdministratorShell {
public:
    Outcome run(const std::string& command) override
    {
        ++prompts;
        if (next.kind == Outcome::Kind::finished)
            commands.push_back(command);
        return next;
    }

    Outcome next; // finished with status 0 unless told otherwise
    std::vector<std::string> commands;
    int prompts = 0;
};

} // namespace platform::testing
