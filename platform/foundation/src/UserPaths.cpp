/*
 * Picks the base folders for a user's files from the environment, passing over a variable that is
 * unset, empty or relative. The state and config folders come from their XDG variable or else hang
 * off the home directory, which falls back from HOME to the password database and at last to "/",
 * so the result is an absolute path in every case.
 */
#include "platform/foundation/UserPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const Environment& env, std::string_view name)
{
    auto value = env.get(name);
    if (!value || value->empty() || value->front() != '/')
        return std::nullopt;
    return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> passwordDatabaseHome()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry gives return value 0 and a null result, so both are checked. The
    // strings of the entry live in buffer, so the path must be built before it goes.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result
        || !result->pw_dir || result->pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(result->pw_dir);
}

} // namespace

std::filesystem::path homeDirectory(const Environment& env)
{
    if (auto home = absoluteVariable(env, "HOME"))
        return *home;
    if (auto home = passwordDatabaseHome())
        return *home;
    return "/";
}

std::filesystem::path userLogsDirectory(const Environment& env)
{
    if (auto state = absoluteVariable(env, "XDG_STATE_HOME"))
        return *state;
    return homeDirectory(env) / ".local" / "state";
}

std::filesystem::path userPreferencesDirectory(const Environment& env)
{
    if (auto config = absoluteVariable(env, "XDG_CONFIG_HOME"))
        return *config;
    return homeDirectory(env) / ".config";
}

} // namespace platform
