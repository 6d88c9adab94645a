// One audio server per session: when the user's service manager and the
// application both start one (as both do after a restart), the second waits
// and takes over when the first ends, so the session never has two
// "Hushcaster" devices. The driver's hidden device is never one.
#include "PipeWireTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace platform::testing;

std::string text(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int hushcasterNodes()
{
    const std::string nodes = commandOutput("pw-cli ls Node 2>/dev/null");
    int count = 0;
    for (std::size_t at = 0; (at = nodes.find("node.name = \"Hushcaster\"", at)) != std::string::npos; ++at)
        ++count;
    return count;
}

TEST(AudioServerSessionTest, ASecondServerWaitsAndTakesOverWhenTheFirstEnds)
{
    const fs::path folder = fs::temp_directory_path() / ("hushcaster-session-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy(HUSHCASTER_DRIVER_BUNDLE, folder / "HushcasterMicrophone.driver", fs::copy_options::recursive);
    {
        ChildProcess first(HUSHCASTER_AUDIO_SERVER, {"--plug-ins", folder.string()}, folder / "first.log");
        ASSERT_TRUE(waitUntil([&] { return text(folder / "first.log").find("published") != std::string::npos; }))
            << text(folder / "first.log");
        // The driver's hidden device ("Hushcaster Mirror": no streams, kept
        // from every device list) is no node users could pick.
        EXPECT_EQ(text(folder / "first.log").find("Hushcaster Mirror"), std::string::npos)
            << text(folder / "first.log");
        EXPECT_EQ(commandOutput("pw-cli ls Node 2>/dev/null").find("Hushcaster Mirror"), std::string::npos);
        ChildProcess second(HUSHCASTER_AUDIO_SERVER, {"--plug-ins", folder.string()}, folder / "second.log");
        ASSERT_TRUE(waitUntil([&] { return text(folder / "second.log").find("waiting") != std::string::npos; }))
            << text(folder / "second.log");
        EXPECT_EQ(hushcasterNodes(), 1);

        first.stop(SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return text(folder / "second.log").find("published") != std::string::npos; }))
            << text(folder / "second.log");
        EXPECT_TRUE(waitUntil([] { return hushcasterNodes() == 1; }));

        // A waiting server ends on TERM like a serving one.
        ChildProcess third(HUSHCASTER_AUDIO_SERVER, {"--plug-ins", folder.string()}, folder / "third.log");
        ASSERT_TRUE(waitUntil([&] { return text(folder / "third.log").find("waiting") != std::string::npos; }));
        EXPECT_EQ(third.stop(SIGTERM), 0);
    }
    fs::remove_all(folder);
}

} // namespace
