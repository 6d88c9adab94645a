/*
 * Checks which folders userLogsDirectory and userPreferencesDirectory return for an environment
 * supplied as a map. Each table row pairs one environment with the two expected paths, and a
 * single loop runs both functions over the rows. The rows without a usable HOME take their
 * expectation from the password database at run time, so they hold under whichever account runs
 * the test.
 */
#include "platform/foundation/UserPaths.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

// Home of the effective user, or "/" when the account has no entry.
std::filesystem::path databaseHome()
{
    passwd* entry = getpwuid(geteuid());
    return entry && entry->pw_dir ? std::filesystem::path(entry->pw_dir) : std::filesystem::path("/");
}

TEST(UserPaths, MapsLibraryFoldersToXdgWithHomeFallbacks)
{
    struct Case {
        const char* name;
        MapEnvironment env;
        std::filesystem::path logs;
        std::filesystem::path preferences;
    };
    const std::filesystem::path dbHome = databaseHome();
    Case cases[] = {
        {"xdg set", {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/xs"}, {"XDG_CONFIG_HOME", "/xc"}}, "/xs", "/xc"},
        {"xdg unset", {{"HOME", "/home/u"}}, "/home/u/.local/state", "/home/u/.config"},
        {"xdg empty", {{"HOME", "/home/u"}, {"XDG_STATE_HOME", ""}, {"XDG_CONFIG_HOME", ""}},
            "/home/u/.local/state", "/home/u/.config"},
        {"xdg relative is ignored", {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "state"}, {"XDG_CONFIG_HOME", "../c"}},
            "/home/u/.local/state", "/home/u/.config"},
        {"relative home uses the password database", {{"HOME", "u"}},
            dbHome / ".local/state", dbHome / ".config"},
        {"no home uses the password database", {}, dbHome / ".local/state", dbHome / ".config"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(userLogsDirectory(c.env), c.logs);
        EXPECT_EQ(userPreferencesDirectory(c.env), c.preferences);
    }
}

} // namespace
} // namespace platform
