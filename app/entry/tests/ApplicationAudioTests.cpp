// The launch's audio where no desktop audio is involved: a scenario's world
// (in either launch mode) and the launches it refuses.
#include "hushcaster/entry/ApplicationAudio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace hushcaster {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives each test a fresh folder with three scenario files and a list that collects the warnings
// of the launches it sets up. gtest makes a new fixture object for every test, so neither carries
// over.
class ApplicationAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the name it chose over the X's, so the pattern must be a writable string
        // of its own.
        std::string pattern = (fs::temp_directory_path() / "hc-audio-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        std::ofstream(folder / "world.json") << R"({
  "devices": [{"uid": "BuiltInMicrophoneDevice", "name": "Microphone", "input": [1], "source": "silence"}],
  "seconds": 1
})";
        // The only device here is BuiltInMicrophoneDevice, while the process records from
        // "Hushcaster_UID", a UID that no device in the file has.
        std::ofstream(folder / "calls-nobody.json") << R"({
  "devices": [{"uid": "BuiltInMicrophoneDevice", "name": "Microphone", "input": [1], "source": "silence"}],
  "processes": [{"pid": 4242, "bundleID": "com.example.call", "start": [1765500000, 0],
                 "records": "Hushcaster_UID", "sink": {"memory": 1}, "recordsFrom": 0.5}],
  "seconds": 1
})";
        // An hour at 384 kHz of a device with 512 input channels: 2.8 TB.
        std::ofstream(folder / "records-too-much.json") << R"({
  "devices": [{"uid": "BuiltInMicrophoneDevice", "name": "Microphone", "input": [64, 64, 64, 64, 64, 64, 64, 64],
               "sampleRate": 384000, "source": "silence"}],
  "processes": [{"pid": 4242, "records": "BuiltInMicrophoneDevice", "sink": {"memory": 3600}}],
  "seconds": 1
})";
    }
    void TearDown() override { fs::remove_all(folder); }

    // Builds the settings for one launch. The server program's path names a file that is not
    // created. The warn callback captures the fixture, so the result must not be used after the
    // test ends.
    AudioSetup setup(std::optional<std::string> scenario, bool passive, std::optional<std::string> plugIn = {})
    {
        return {.scenarioFile = std::move(scenario),
            .plugIn = std::move(plugIn),
            .passive = passive,
            .systemRoot = folder,
            .audioServerProgram = (folder / "never-started").string(),
            .warn = [this](const std::string& text) { warnings.push_back(text); },
            .log = {}};
    }

    fs::path folder;
    // Filled by the warn callback of every setup() in the test, so an empty list speaks for all
    // its launches together.
    std::vector<std::string> warnings;
};

// Passive or not, a launch with a scenario gets that scenario's world and keeps no audio server.
TEST_F(ApplicationAudioTest, AScenarioGivesItsWorldInEitherMode)
{
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "normal");
        // The object is destroyed at the end of each round, so the second launch is made after the
        // first one is gone.
        auto audio = ApplicationAudio::make(setup((folder / "world.json").string(), passive));
        EXPECT_EQ(audio->backEnd(), AudioBackEnd::scenario);
        ASSERT_NE(audio->scenario(), nullptr);
        // Addresses are compared: world() must be the very object the scenario owns, not an equal
        // one.
        EXPECT_EQ(&audio->world(), audio->scenario()->world.get());
        EXPECT_EQ(audio->world().deviceIDs().size(), 1u);
        EXPECT_FALSE(audio->keepsAnAudioServer());
        EXPECT_EQ(platform::AudioWorld::current(), &audio->world());
    }
    EXPECT_TRUE(warnings.empty());
}

// Each case makes one launch that must throw AudioSetupRefused with a message that names the
// cause. Any other exception type escapes the catch, and gtest reports it as a failure.
TEST_F(ApplicationAudioTest, ALaunchItCannotSetUpIsRefusedSayingWhy)
{
    struct Case {
        const char* name;
        AudioSetup setup;
        std::string says;
    };
    // The number in the last case follows from its file: 384000 Hz times 512 channels times 3600
    // s, at 4 bytes a sample, is 2,831,155,200,000 bytes, or 2831 GB. The 512 channels are eight
    // streams of 64.
    const Case cases[] = {
        {"a missing scenario", setup((folder / "missing.json").string(), false),
            "scenario " + (folder / "missing.json").string() + ": "},
        {"a plug-in that cannot be loaded", setup((folder / "world.json").string(), false, (folder / "x.driver").string()),
            "the audio server could not load " + (folder / "x.driver").string() + ": "},
        {"a passive launch's plug-in", setup(std::nullopt, true, (folder / "x.driver").string()),
            "the audio server could not load "},
        {"a call recording a device nobody publishes", setup((folder / "calls-nobody.json").string(), false),
            "no device with UID \"Hushcaster_UID\""},
        {"recordings larger than memory", setup((folder / "records-too-much.json").string(), false),
            "scenario " + (folder / "records-too-much.json").string() + ": scenario: processes[0].sink: recordings of "
            "3600 s at 384000 Hz on 512 channels need 2831 GB: more than this machine can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ApplicationAudio::make(c.setup);
            // Records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "not refused";
        } catch (const AudioSetupRefused& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.says));
        }
    }
    // Looked at after the last case: make() must not leave a current world behind when it throws.
    EXPECT_EQ(platform::AudioWorld::current(), nullptr) << "a refused setup left its world current";
}

} // namespace
} // namespace hushcaster
