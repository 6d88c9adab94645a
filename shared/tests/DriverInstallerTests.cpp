/*
 * Pins the constants a driver installation relies on, the shape of the XPC interface to the
 * helper, and the meaning given to an install reply. Names, paths, requirements and selectors are
 * compared with literal text, so changing one of them means changing it here too. The reply cases
 * all go through interpretInstallReply with 7 as the revision asked for.
 */
#include "hushcaster/shared/DriverInstaller.h"
#include "hushcaster/shared/DriverInstallerProtocol.h"

#include "platform/security/Requirement.h"

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

// The expected texts are written out in full and not assembled from teamID or halPluginsDir, so a
// change to one constant that is not carried into the strings repeating it fails here.
TEST(DriverInstallerTest, ConstantsAreTheAgreedOnes)
{
    EXPECT_EQ(DriverInstaller::machServiceName, "zip.Vellik.HushcasterDriverHelper");
    EXPECT_EQ(DriverInstaller::daemonPlistName, "zip.Vellik.HushcasterDriverHelper.plist");
    EXPECT_EQ(DriverInstaller::teamID, "R9MXQ2VBLC");
    EXPECT_EQ(DriverInstaller::halPluginsDir, "/Library/Audio/Plug-Ins/HAL");
    EXPECT_EQ(DriverInstaller::installedDriverPath, "/Library/Audio/Plug-Ins/HAL/HushcasterMicrophone.driver");
    EXPECT_EQ(DriverInstaller::appClientRequirement,
        R"(identifier "zip.Vellik.Hushcaster" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC")");
    EXPECT_EQ(DriverInstaller::driverRequirement,
        R"(identifier "zip.Vellik.HushcasterMicrophone" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC")");
    EXPECT_EQ(DriverInstaller::helperRequirement(),
        R"(identifier "zip.Vellik.HushcasterDriverHelper" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC")");
    // Equal text does not prove a requirement well formed, since the same slip could stand on both
    // sides; parsing each one does. The first two are converted to std::string because a braced
    // list in a range-for needs a single element type.
    for (auto text : {std::string(DriverInstaller::appClientRequirement), std::string(DriverInstaller::driverRequirement),
             DriverInstaller::helperRequirement()}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(platform::Requirement::parse(text).has_value());
    }
}

TEST(DriverInstallerTest, ProtocolDeclaresBothMethodsInOrder)
{
    const auto interface = DriverInstallerProtocol::interface();
    // An assertion and not an expectation, because the lines below index the first two methods and
    // would read out of range on a shorter list.
    ASSERT_EQ(interface.methods().size(), 2u);
    EXPECT_EQ(interface.methods()[0].selector, "installDriverFromPath:expectedRevision:reply:");
    EXPECT_EQ(interface.methods()[1].selector, "helperVersionWithReply:");
    using platform::XPCType;
    EXPECT_EQ(interface.methods()[0].arguments, (std::vector<XPCType>{XPCType::string, XPCType::int64}));
    // These types match, in order, the ok, revision and message that interpretInstallReply takes.
    EXPECT_EQ(interface.methods()[0].reply,
        (std::vector<XPCType>{XPCType::boolean, XPCType::optionalString, XPCType::optionalString}));
    EXPECT_EQ(interface.methods()[1].reply, std::vector<XPCType>{XPCType::string});
}

// A reply is only an active new driver when ok, the asked revision and no
// detail: the helper adds a detail when the audio server did not restart.
TEST(DriverInstallerTest, InstallReplyMeaning)
{
    struct Case {
        const char* name;
        bool ok;
        std::optional<std::string> revision, message;
        InstallReplyOutcome expected;
    };
    const Case cases[] = {
        {"clean success", true, "7", std::nullopt, InstallReplyOutcome::installed},
        {"restart failed", true, "7", "installed but coreaudiod restart returned non-zero",
            InstallReplyOutcome::installedNotYetActive},
        {"other revision", true, "6", std::nullopt, InstallReplyOutcome::failed},
        {"no revision", true, std::nullopt, std::nullopt, InstallReplyOutcome::failed},
        {"failed", false, std::nullopt, "driver signature validation failed", InstallReplyOutcome::failed},
        {"failed with a revision", false, "7", std::nullopt, InstallReplyOutcome::failed},
    };
    // The revision arrives as text and is matched with the number asked for: "7" fits 7, while "6"
    // or no revision is a failure even when ok is true. With ok false, a matching revision does
    // not help.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(interpretInstallReply(c.ok, c.revision, c.message, 7), c.expected);
    }
}

} // namespace
} // namespace hushcaster
