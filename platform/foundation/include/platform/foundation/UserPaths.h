#pragma once

#include "platform/foundation/Environment.h"

#include <filesystem>

namespace platform {

// Where the user's Library folders live on this system (XDG base directories).
// Environment values are used only when they are absolute paths; anything else
// is ignored as the XDG rules require, and the fallback under the home folder
// applies. None of these functions creates a folder.

// $HOME when absolute, else the password database's home of the effective
// user, else "/".
std::filesystem::path homeDirectory(const Environment& env);

// The user's Library/Logs: $XDG_STATE_HOME, else ~/.local/state.
std::filesystem::path userLogsDirectory(const Environment& env);

// The user's Library/Preferences: $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path userPreferencesDirectory(const Environment& env);

} // namespace platform
