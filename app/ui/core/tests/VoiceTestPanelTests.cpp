// The voice-test panel's model over a normal-launch AppState and players
// that a test scripts.

#include "hushcaster/ui/VoiceTestPanel.h"

#include "PopoverRig.h"

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using namespace testing;
using Demand = AppState::Demand;

// finishTest() puts this text into the state and the error test expects it back from describe(),
// so both use one constant and a mismatch can only come from the model.
const std::string kCompare = "Switch Before / After during playback to compare at the same position.";

// A player without a clock: time moves only when a test or the model sets it, so a position such
// as 3.2 s stays exact until it is read. Tests also write playing directly to imitate a clip that
// is running or has ended without a stop() call.
struct FakePlayer final : platform::AVAudioPlayer {
    double duration() const override { return length; }
    double currentTime() const override { return time; }
    void setCurrentTime(double seconds) override { time = seconds; }
    bool isPlaying() const override { return playing; }
    bool prepareToPlay() override { return true; }
    bool play() override
    {
        // A refused start has to leave playing false as well as return false, so one flag drives
        // both.
        playing = starts;
        return starts;
    }
    void stop() override
    {
        // Stopping keeps time where it was; only the flag and the shared count change.
        playing = false;
        ++*stops;
    }
    double length = 10;
    double time = 0;
    bool playing = false;
    bool starts = true;
    // Outlives the player (the panel drops players it replaced).
    std::shared_ptr<int> stops = std::make_shared<int>(0);
};

// Clip bytes name the player the factory makes: {length in tenths of a
// second, starts?}; {0xff} cannot be decoded.
struct PanelRig : PopoverRig {
    // The harness runs before and after the microphone is resolved so that queued work settles
    // first. The model is built last, over a state that already has its devices, which is what the
    // readiness labels in WhatThePanelShows start from.
    PanelRig()
    {
        harness.runFor(std::chrono::seconds(1));
        state->resolveCaptureMic();
        harness.runFor(std::chrono::seconds(1));
        // The factory throws before it records anything, so a clip that cannot be decoded adds no
        // entry to players or stops, and players.back() still names the last player that was
        // really made. It captures this, so the rig must stay where it was built.
        model = std::make_unique<VoiceTestPanelModel>(state, [this](const std::vector<std::uint8_t>& bytes) {
            if (bytes.empty() || bytes[0] == 0xff)
                throw platform::AudioPlayerError("The data is not audio.");
            auto player = std::make_unique<FakePlayer>();
            player->length = bytes[0] / 10.0;
            // The second byte is optional: {100} makes a 10 s player that starts, {100, 0} one of
            // the same length whose play() returns false.
            player->starts = bytes.size() < 2 || bytes[1] != 0;
            players.push_back(player.get());
            stops.push_back(player->stops);
            return player;
        });
    }
    // A finished test whose clips are the given bytes.
    void finishTest(std::vector<std::uint8_t> before, std::vector<std::uint8_t> after)
    {
        // Sets the outcome straight on the state, so no audio has to be recorded. Result and
        // message are set together because describe() is expected to show that message whenever no
        // playback error hides it.
        state->setVoiceTestResult(VoiceTestResult{std::move(before), std::move(after)});
        state->setVoiceTestMessage(kCompare);
    }
    // Call this only while the model holds a player: the pointer is dereferenced unchecked, and
    // the cast relies on the rig's factory making nothing but FakePlayers.
    FakePlayer& current() { return static_cast<FakePlayer&>(*model->player()); }

    std::unique_ptr<VoiceTestPanelModel> model;
    std::vector<FakePlayer*> players; // only the current one is alive
    // Shares each player's count by the same index as players. Read a replaced player through this
    // list, since its raw pointer in players may dangle.
    std::vector<std::shared_ptr<int>> stops;
};

// The new clip takes over the old position only if the old one was still playing, and no later
// than 0.05 s before its own end: 9.5 s into a 6 s clip becomes 5.95. Below zero the position is
// held at 0.
TEST(VoiceTestPanel, PlayingTheOtherClipContinuesAtTheSamePosition)
{
    struct Case {
        const char* name;
        bool firstPlaying;
        double firstAt;
        double secondLength;
        double expected;
    };
    const Case cases[] = {
        {"switch while playing", true, 3.2, 10, 3.2},
        {"past the other clip's end", true, 9.5, 6, 5.95},
        {"nothing playing", false, 3.2, 10, 0},
        {"a very short clip", true, 3.2, 0.02, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case keeps the indexes fixed: players[0] is the before clip,
        // players[1] the after clip.
        PanelRig rig;
        // The length travels as a byte in tenths of a second: 6 becomes 60 and reads back as 6.0,
        // while 0.02 truncates to 0, so that player reports a length of 0 and the expected
        // position is 0.
        rig.finishTest({100}, {std::uint8_t(c.secondLength * 10)});
        rig.model->playBefore();
        ASSERT_EQ(rig.players.size(), 1u);
        rig.current().time = c.firstAt;
        // Overrides what playBefore() left behind; with false, the 3.2 s position must not carry
        // over and the second clip begins at 0.
        rig.current().playing = c.firstPlaying;
        rig.model->playAfter();
        ASSERT_EQ(rig.players.size(), 2u);
        EXPECT_EQ(rig.model->player(), rig.players[1]);
        EXPECT_NEAR(rig.players[1]->time, c.expected, 1e-9);
        EXPECT_TRUE(rig.players[1]->playing);
        // Reads the shared count, because the first player may already be destroyed. At least one
        // stop is required; more are allowed.
        EXPECT_GE(*rig.stops[0], 1) << "the first clip stops";
    }
}

// The mend: the test's own message is always set while a result exists, so
// a playback failure must win over it, until a play succeeds or a new
// recording starts.
TEST(VoiceTestPanel, APlaybackErrorShowsOverTheTestMessageUntilPlayingWorks)
{
    PanelRig rig;
    // The two clips fail in different ways: {0xff} throws in the factory and its own text is
    // shown, {100, 0} is made but will not start and gets a general text.
    rig.finishTest({0xff}, {100, 0});
    ASSERT_EQ(rig.model->describe().message, kCompare);

    rig.model->playBefore();
    EXPECT_EQ(rig.model->describe().message, "Could not play the test: The data is not audio.");
    EXPECT_EQ(rig.model->player(), nullptr);

    rig.model->playAfter(); // made, but refuses to start: dropped
    EXPECT_EQ(rig.model->describe().message, "Could not play the test: The file couldn\u2019t be opened.");
    EXPECT_EQ(rig.model->player(), nullptr);

    rig.finishTest({100}, {100});
    rig.model->playAfter();
    EXPECT_EQ(rig.model->describe().message, kCompare) << "a successful play clears the error";

    rig.finishTest({0xff}, {100});
    rig.model->playBefore();
    ASSERT_TRUE(rig.model->playbackError());
    // The failed decode recorded no player, so players.back() is the one from the successful
    // playAfter() above. Reading it on the next line is valid only because the model still owns
    // it.
    EXPECT_EQ(rig.model->player(), rig.players.back()) << "a clip that fails to decode keeps the stopped old player";
    EXPECT_FALSE(rig.players.back()->playing);
    rig.model->startRecording();
    EXPECT_FALSE(rig.model->playbackError()) << "a new recording clears it";
    EXPECT_EQ(rig.model->player(), nullptr);
}

TEST(VoiceTestPanel, WhatThePanelShows)
{
    PanelRig rig;
    auto desc = rig.model->describe();
    EXPECT_EQ(desc.microphone.text, "Physical mic selected");
    EXPECT_EQ(desc.microphone.symbol, "checkmark.circle");
    EXPECT_EQ(desc.driver.text, "Driver found");
    EXPECT_EQ(desc.recordTitle, "Record a voice test");
    EXPECT_FALSE(desc.showsPlayback);
    EXPECT_FALSE(desc.message);

    struct Case {
        Demand demand;
        const char* line;
    };
    for (const auto& c : {Case{Demand::unknown, "Checking microphone use. A test becomes available when no call is "
                                                "detected."},
             Case{Demand::active, "An app is using Hushcaster. Close the call before recording a test."},
             Case{Demand::inactive, "No app is using Hushcaster. After testing, select Hushcaster as the microphone "
                                    "in your call app."}}) {
        rig.state->setVirtualMicDemand(c.demand);
        EXPECT_EQ(rig.model->describe().demandLine, c.line);
        EXPECT_EQ(rig.model->describe().recordEnabled, rig.state->canStartVoiceTest());
    }
    rig.state->setVirtualMicDemand(Demand::active);
    EXPECT_FALSE(rig.model->describe().recordEnabled);

    rig.state->setIsDenoising(false);
    EXPECT_TRUE(rig.model->describe().showsDenoisingOff);
    EXPECT_FALSE(rig.model->describe().recordEnabled);

    rig.state->setIsVoiceTestRecording(true);
    // The counter shows whole seconds, cut off rather than rounded (7.9 gives 7), while progress
    // keeps the fraction.
    rig.state->setVoiceTestSeconds(7.9);
    desc = rig.model->describe();
    EXPECT_TRUE(desc.recording);
    EXPECT_EQ(desc.counter, "7 / 15 sec");
    EXPECT_DOUBLE_EQ(desc.progress, 7.9);
    rig.state->setIsVoiceTestRecording(false);

    rig.finishTest({100}, {100});
    EXPECT_EQ(rig.model->describe().recordTitle, "Record again");
    EXPECT_TRUE(rig.model->describe().showsPlayback);

    // Nothing to choose: both readiness labels ask for it.
    rig.state->setSelectedInputUID(std::nullopt);
    rig.state->setSelectedOutputUID(std::nullopt);
    desc = rig.model->describe();
    EXPECT_EQ(desc.microphone.text, "Choose a physical mic");
    EXPECT_EQ(desc.microphone.symbol, "circle");
    EXPECT_EQ(desc.driver.text, "Install driver");
}

TEST(VoiceTestPanel, LeavingThePanelStopsPlaybackAndDiscardsTheTest)
{
    PanelRig rig;
    rig.finishTest({100}, {100});
    rig.model->playBefore();
    ASSERT_TRUE(rig.current().playing);
    rig.model->stopPlayback();
    EXPECT_FALSE(rig.current().playing);
    rig.model->stopPlayback(); // again: nothing more
    // Starts a clip again so that discardResult() has running playback to stop.
    rig.model->playAfter();
    rig.model->discardResult();
    // current() needs a player here, so this also relies on discardResult() stopping the player
    // without dropping it.
    EXPECT_FALSE(rig.current().playing);
    EXPECT_FALSE(rig.state->voiceTestResult());
    EXPECT_FALSE(rig.state->voiceTestMessage());
    EXPECT_FALSE(rig.model->describe().showsPlayback);
}

} // namespace
} // namespace hushcaster
