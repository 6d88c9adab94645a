// The launch's audio beside a private PipeWire (run under the fixture
// script): a passive launch neither connects to PipeWire nor starts the
// audio server; a normal one does both, and the server it started ends with
// it.
#include "hushcaster/entry/ApplicationAudio.h"

#include "PipeWireTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace hushcaster {
namespace {

namespace fs = std::filesystem;
using platform::testing::commandOutput;
using platform::testing::waitUntil;

bool applicationConnected()
{
    return commandOutput("pw-cli ls Client").find("application.name = \"Hushcaster\"") != std::string::npos;
}

bool audioServerRuns() { return !platform::sessionProcessesNamed(platform::kAudioServerProcessName).empty(); }

TEST(ApplicationAudioOnPipeWire, APassiveLaunchConnectsToNothingAndStartsNoAudioServer)
{
    // A system with no driver installed: the server starts and publishes nothing.
    const fs::path root = fs::temp_directory_path() / ("hushcaster-entry-" + std::to_string(::getpid()));
    fs::create_directories(root);
    struct Case {
        const char* name;
        bool passive;
        AudioBackEnd backEnd;
    };
    // The passive case first: nothing from an earlier case may be running.
    for (const Case& c : {Case{"passive", true, AudioBackEnd::none}, Case{"normal", false, AudioBackEnd::pipeWire}}) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(audioServerRuns());
        std::vector<std::string> warnings;
        auto audio = ApplicationAudio::make({.scenarioFile = std::nullopt,
            .plugIn = std::nullopt,
            .passive = c.passive,
            .systemRoot = root,
            .audioServerProgram = AUDIO_SERVER_PROGRAM,
            .warn = [&](const std::string& text) { warnings.push_back(text); }});
        EXPECT_EQ(audio->backEnd(), c.backEnd);
        EXPECT_TRUE(warnings.empty());
        if (c.passive) {
            EXPECT_FALSE(audio->keepsAnAudioServer());
            EXPECT_FALSE(applicationConnected());
            EXPECT_FALSE(audioServerRuns());
            EXPECT_TRUE(audio->world().deviceIDs().empty());
        } else {
            EXPECT_TRUE(applicationConnected());
            EXPECT_TRUE(waitUntil(audioServerRuns)) << "no audio server started";
        }
        audio.reset();
        EXPECT_TRUE(waitUntil([] { return !audioServerRuns(); })) << "the started audio server outlived its keeper";
    }
    fs::remove_all(root);
}

} // namespace
} // namespace hushcaster
