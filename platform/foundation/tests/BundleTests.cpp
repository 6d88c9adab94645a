/*
 * Checks resource lookup against real files in a temporary folder whose name carries the process
 * id, which keeps test processes running side by side apart.
 */
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace platform {
namespace {

TEST(Bundle, FindsAResourceFileByNameAndTypeInItsResourceFolderOnly)
{
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("bundle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "Resources" / "core.hcx.d");
    std::ofstream(dir / "Resources" / "core.hcx") << "model";
    std::ofstream(dir / "outside.hcx") << "not a resource";
    const Bundle bundle("zip.Vellik.Hushcaster", {}, dir / "Resources");

    struct Case {
        const char* resource;
        const char* type;
        bool found;
    };
    // "../outside" with type "hcx" names the file written next to the resource folder, so simply
    // joining the parts would find it. The "core.hcx" row joins to the folder core.hcx.d, which
    // exists too, so being there is not enough to count as found.
    const Case cases[] = {
        {"core", "hcx", true},
        {"core", "bin", false},
        {"absent", "hcx", false},
        {"core.hcx", "d", false}, // a folder is not a resource file
        {"../outside", "hcx", false},
        {"", "hcx", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resource) + "." + c.type);
        const auto path = bundle.path(c.resource, c.type);
        EXPECT_EQ(path.has_value(), c.found);
        if (path) {
            EXPECT_EQ(*path, (dir / "Resources" / "core.hcx").string());
        }
    }
    EXPECT_FALSE(Bundle("x", {}).path("core", "hcx")) << "no resource folder, no resources";
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace platform
