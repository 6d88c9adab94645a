#include "hushcaster/entry/LoadPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace hushcaster {
namespace {

// Where the libraries the application uses would look for code of the
// user's: forgotten. What the application needs of its session: kept.
TEST(LoadPathsTest, PluginFoldersOfTheUserAreForgottenAndTheSessionKept)
{
    const char* forgotten[] = {"SPA_PLUGIN_DIR", "SPA_DATA_DIR", "PIPEWIRE_MODULE_DIR", "QT_PLUGIN_PATH",
        "QT_QPA_PLATFORM_PLUGIN_PATH", "GIO_EXTRA_MODULES", "OPENSSL_MODULES", "LD_PRELOAD", "LD_LIBRARY_PATH"};
    const char* kept[] = {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM", "HOME", "DISPLAY"};
    for (const char* name : forgotten)
        ::setenv(name, "/home/someone/plugins", 1);
    for (const char* name : kept)
        ::setenv(name, "/run/user/1000", 1);
    forgetUserLoadPaths();
    for (const char* name : forgotten)
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    for (const char* name : kept) {
        ASSERT_NE(std::getenv(name), nullptr) << name;
        EXPECT_EQ(std::string(std::getenv(name)), "/run/user/1000") << name;
        ::unsetenv(name);
    }
}

} // namespace
} // namespace hushcaster
