/*
 * Checks what the controller loads from the settings store and exactly which writes it makes
 * there. The tests seed a recording store, build the state and compare its fields and the journal,
 * which lists the writes in order without the seeds, so an added, missing or reordered write
 * fails. Seeds must be in place before the state is made, because loading happens during
 * construction. baseWrites is the common expectation for a launch without devices, and table rows
 * replace it where loading rewrites a value. A state made passive must leave the store alone
 * altogether.
 */
#include "ControllerRig.h"

#include <functional>

namespace hushcaster {
namespace {

using namespace testing;
using namespace settings;
using Value = platform::UserDefaults::Value;
using Write = platform::testing::RecordingUserDefaults::Write;

// What every normal construction writes when no device is present and the
// login item was registered before: the tier list and the selection mode
// written back, the output preference cleared by the output refresh.
std::vector<Write> baseWrites(std::string tiers = "[]", std::string mode = R"({"tierList":{}})")
{
    // The order is that of construction, and the selection mode really appears twice. A write
    // without a value stands for a removed key. The JSON is compared as stored data, so key order
    // and spacing count.
    return {{std::string(kMicTierList), jsonData(tiers)}, {std::string(kMicSelectionMode), jsonData(mode)},
        {std::string(kMicSelectionMode), jsonData(mode)}, {std::string(kSelectedOutputDeviceUID), std::nullopt}};
}

// Nothing is seeded, so each field shows its default.
TEST(AppStateSettings, FirstLaunchTakesTheDefaultsAndWritesOnlyTheLoadersKeys)
{
    ControllerRig rig;
    auto state = rig.make();
    EXPECT_EQ(state->selectedEngine(), AppState::Engine::neural);
    EXPECT_EQ(state->selectedAEC(), AppState::AECMode::automatic);
    EXPECT_EQ(state->processingActivationMode(), AppState::ProcessingActivationMode::automatic);
    EXPECT_TRUE(state->startOnLaunch());
    EXPECT_TRUE(state->isDenoising());
    EXPECT_FALSE(state->showInDock());
    EXPECT_TRUE(state->notifyOnErrors());
    EXPECT_FALSE(state->onboardingCompleted());
    EXPECT_FALSE(state->enforceMic());
    EXPECT_FALSE(state->airpodsMuteControlEnabled());
    EXPECT_EQ(state->appearance(), AppState::Appearance::system);
    EXPECT_TRUE(state->micTierList().empty());
    EXPECT_EQ(state->micSelectionMode(), AppState::MicSelectionMode::tierList());
    EXPECT_TRUE(state->inputChannelPreferences().empty());
    EXPECT_EQ(state->status(), AppState::Status::idle());
    EXPECT_FALSE(state->isMuted());
    EXPECT_TRUE(state->isConfigured());

    // Without the seed that the other tests use, the first launch also records that the login item
    // was registered, after the four common writes.
    auto expected = baseWrites();
    expected.push_back({std::string(kDidInitialLoginRegistration), Value(true)});
    EXPECT_EQ(rig.defaults.journal(), expected);
    // Nothing is reconfigured while the state is being made.
    EXPECT_TRUE(rig.reconfigureLines().empty());
}

// One stored situation per row: the loaded field and what is written back.
TEST(AppStateSettings, StoredValuesLoadWithTheirFallbacks)
{
    // The stored pairs go into the store before construction, check reads the loaded state, and
    // writes is the complete journal expected afterwards.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string_view, Value>> stored;
        std::function<void(const AppState&)> check;
        // Rows that name no writes expect the common four. A row gives its own where loading
        // rewrites something: the old key's "U" is written back as {"pinned":{"uid":"U"}}, in both
        // selection writes.
        std::vector<Write> writes = baseWrites();
    };
    using E = AppState::Engine;
    using A = AppState::AECMode;
    using P = AppState::ProcessingActivationMode;
    using L = AppState::Appearance;
    // Enumeration texts match by exact case: "VoiceProcessing" falls back to automatic and "Dark"
    // to system. Switches differ on text: startOnLaunch and notifyOnErrors keep their default of
    // true for "false" and "no", while showInDock and airpodsMuteControlEnabled turn on for "YES"
    // and "true". An integer is taken as a Boolean, so 0 turns startOnLaunch off. A selection with
    // two keys counts as unreadable and the old key decides.
    const Case cases[] = {
        {"engine off", {{kSelectedEngine, "off"}}, [](auto& s) { EXPECT_EQ(s.selectedEngine(), E::off); }},
        {"engine Neural", {{kSelectedEngine, "Neural"}}, [](auto& s) { EXPECT_EQ(s.selectedEngine(), E::neural); }},
        {"engine as a Boolean", {{kSelectedEngine, true}}, [](auto& s) { EXPECT_EQ(s.selectedEngine(), E::neural); }},
        {"aec off", {{kSelectedAECMode, "off"}}, [](auto& s) { EXPECT_EQ(s.selectedAEC(), A::off); }},
        {"aec voiceProcessing", {{kSelectedAECMode, "voiceProcessing"}},
            [](auto& s) { EXPECT_EQ(s.selectedAEC(), A::voiceProcessing); }},
        {"aec VoiceProcessing", {{kSelectedAECMode, "VoiceProcessing"}},
            [](auto& s) { EXPECT_EQ(s.selectedAEC(), A::automatic); }},
        {"activation alwaysOn", {{kProcessingActivationMode, "alwaysOn"}},
            [](auto& s) { EXPECT_EQ(s.processingActivationMode(), P::alwaysOn); }},
        {"activation AlwaysOn", {{kProcessingActivationMode, "AlwaysOn"}},
            [](auto& s) { EXPECT_EQ(s.processingActivationMode(), P::automatic); }},
        {"start on launch false", {{kStartOnLaunch, false}, {kIsDenoising, true}},
            [](auto& s) {
                // With start on launch off, processing begins switched off although the store says
                // true. The stored true has to survive, which is why this row expects just the
                // common writes.
                EXPECT_FALSE(s.startOnLaunch());
                EXPECT_FALSE(s.isDenoising()); // and IsDenoising is not written back
            }},
        {"start on launch as the text false", {{kStartOnLaunch, "false"}},
            [](auto& s) { EXPECT_TRUE(s.startOnLaunch()); }},
        {"start on launch as the integer 0", {{kStartOnLaunch, std::int64_t(0)}},
            [](auto& s) { EXPECT_FALSE(s.startOnLaunch()); }},
        {"denoising false", {{kIsDenoising, false}}, [](auto& s) { EXPECT_FALSE(s.isDenoising()); }},
        {"denoising as data", {{kIsDenoising, jsonData("0")}}, [](auto& s) { EXPECT_TRUE(s.isDenoising()); }},
        {"notify as a string", {{kNotifyOnErrors, "no"}}, [](auto& s) { EXPECT_TRUE(s.notifyOnErrors()); }},
        {"notify false", {{kNotifyOnErrors, false}}, [](auto& s) { EXPECT_FALSE(s.notifyOnErrors()); }},
        {"dock true", {{kShowInDock, true}}, [](auto& s) { EXPECT_TRUE(s.showInDock()); }},
        {"dock as YES", {{kShowInDock, "YES"}}, [](auto& s) { EXPECT_TRUE(s.showInDock()); }},
        {"onboarding true", {{kOnboardingCompleted, std::int64_t(1)}},
            [](auto& s) { EXPECT_TRUE(s.onboardingCompleted()); }},
        {"enforce mic", {{kEnforceMic, true}}, [](auto& s) { EXPECT_TRUE(s.enforceMic()); }},
        {"airpods", {{kAirPodsMuteControl, "true"}}, [](auto& s) { EXPECT_TRUE(s.airpodsMuteControlEnabled()); }},
        {"appearance dark", {{kAppearance, "dark"}}, [](auto& s) { EXPECT_EQ(s.appearance(), L::dark); }},
        {"appearance light", {{kAppearance, "light"}}, [](auto& s) { EXPECT_EQ(s.appearance(), L::light); }},
        {"appearance Dark", {{kAppearance, "Dark"}}, [](auto& s) { EXPECT_EQ(s.appearance(), L::system); }},
        {"tier list", {{kMicTierList, jsonData(R"([{"uid":"A","name":"Mic A"},{"name":"Mic B","uid":"B"}])")}},
            [](auto& s) {
                // Entry order is the ranking and is kept. The keys inside an entry may come in
                // either order and are written back with name before uid, as the expected journal
                // shows.
                EXPECT_EQ(s.micTierList(), (std::vector<AppState::MicTierEntry>{{"A", "Mic A"}, {"B", "Mic B"}}));
            },
            baseWrites(R"([{"name":"Mic A","uid":"A"},{"name":"Mic B","uid":"B"}])")},
        {"tier list bad JSON", {{kMicTierList, jsonData("[{")}}, [](auto& s) { EXPECT_TRUE(s.micTierList().empty()); }},
        {"tier list entry without a name", {{kMicTierList, jsonData(R"([{"uid":"A"}])")}},
            [](auto& s) { EXPECT_TRUE(s.micTierList().empty()); }},
        {"tier list stored as a string", {{kMicTierList, R"([{"uid":"A","name":"A"}])"}},
            [](auto& s) { EXPECT_TRUE(s.micTierList().empty()); }},
        {"channel preferences", {{kInputChannelPreferences, jsonData(R"({"X":{"mono":{"_0":1}},"Y":{"automatic":{}}})")}},
            [](auto& s) {
                // The channel number sits under "_0", so {"mono":{"_0":1}} loads as mono(1).
                // Unlike the tier list, these preferences are not written back on load; an unknown
                // case such as "left" drops the whole map, not just its entry.
                EXPECT_EQ(s.inputChannelPreferences(),
                    (InputChannelPreferences{{"X", InputChannelSelection::mono(1)}, {"Y", InputChannelSelection::automatic()}}));
            }},
        {"channel preferences bad", {{kInputChannelPreferences, jsonData(R"({"X":{"left":{}}})")}},
            [](auto& s) { EXPECT_TRUE(s.inputChannelPreferences().empty()); }},
        {"selection pinned", {{kMicSelectionMode, jsonData(R"({"pinned":{"uid":"U"}})")}},
            [](auto& s) { EXPECT_EQ(s.micSelectionMode(), AppState::MicSelectionMode::pinned("U")); },
            baseWrites("[]", R"({"pinned":{"uid":"U"}})")},
        {"selection migrated from the old key", {{kSelectedInputDeviceUID, "U"}},
            [](auto& s) { EXPECT_EQ(s.micSelectionMode(), AppState::MicSelectionMode::pinned("U")); },
            baseWrites("[]", R"({"pinned":{"uid":"U"}})")},
        {"selection with two keys migrates",
            {{kMicSelectionMode, jsonData(R"({"tierList":{},"pinned":{"uid":"V"}})")}, {kSelectedInputDeviceUID, "U"}},
            [](auto& s) { EXPECT_EQ(s.micSelectionMode(), AppState::MicSelectionMode::pinned("U")); },
            baseWrites("[]", R"({"pinned":{"uid":"U"}})")},
        {"selection {} is tier list", {{kMicSelectionMode, jsonData("{}")}},
            [](auto& s) { EXPECT_EQ(s.micSelectionMode(), AppState::MicSelectionMode::tierList()); }},
        {"selection pinned without uid", {{kMicSelectionMode, jsonData(R"({"pinned":{}})")}},
            [](auto& s) { EXPECT_EQ(s.micSelectionMode(), AppState::MicSelectionMode::tierList()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        // Marks the login item as registered already, which keeps the first launch's extra write
        // out of each row's journal.
        rig.defaults.seed(kDidInitialLoginRegistration, true);
        for (const auto& [key, value] : c.stored)
            rig.defaults.seed(key, value);
        auto state = rig.make();
        c.check(*state);
        // Compares the whole journal, so a row also fails when a rejected value is handled with
        // one write too many. An unreadable tier list, for instance, is replaced by "[]" in the
        // store.
        EXPECT_EQ(rig.defaults.journal(), c.writes);
    }
}

// Seeds differ from the defaults on purpose: had the state read them, the engine would be off and
// the selection pinned to "U".
TEST(AppStateSettings, PassiveModeNeitherReadsNorWrites)
{
    ControllerRig rig;
    rig.defaults.seed(kSelectedEngine, "off");
    rig.defaults.seed(kMicSelectionMode, jsonData(R"({"pinned":{"uid":"U"}})"));
    rig.addVirtualMic();
    // Cleared before the state is made, so a policy found at the end can come from the state
    // alone.
    rig.app.policies.clear();
    auto state = rig.make(false);
    EXPECT_EQ(state->selectedEngine(), AppState::Engine::neural);
    EXPECT_EQ(state->micSelectionMode(), AppState::MicSelectionMode::tierList());
    EXPECT_FALSE(state->isConfigured());
    EXPECT_TRUE(state->outputDevices().empty());

    // Runs each setter with a side effect outside the state, such as the store, the dock, the
    // login item, notifications or the log, so one passive state covers them together.
    rig.onMain([&] {
        state->setSelectedEngine(AppState::Engine::off);
        state->setSelectedAEC(AppState::AECMode::off);
        state->setProcessingActivationMode(AppState::ProcessingActivationMode::alwaysOn);
        state->setIsDenoising(false);
        state->setEnforceMic(true);
        state->setAirpodsMuteControlEnabled(true);
        state->setStartOnLaunch(false);
        state->setShowInDock(true);
        state->setNotifyOnErrors(false);
        state->setAppearance(AppState::Appearance::dark);
        state->setOnboardingCompleted(true);
        state->setMicTierList({{"A", "Mic A"}});
        state->setMicSelectionMode(AppState::MicSelectionMode::pinned("A"));
        state->setSelectedOutputUID("X");
        state->setIsMuted(true);
        state->setStatus(AppState::Status::error("boom"));
        state->refreshOutputDevices();
        state->applyLaunchAtLogin(true);
    });
    // The setters still change the fields in memory; what passive mode leaves out is their effect
    // on the outside.
    EXPECT_EQ(state->selectedEngine(), AppState::Engine::off);
    EXPECT_TRUE(state->showInDock());
    // Covers construction as well as the setters, since the journal and the reads were not cleared
    // in between.
    EXPECT_TRUE(rig.defaults.reads().empty());
    EXPECT_TRUE(rig.defaults.journal().empty());
    EXPECT_TRUE(rig.app.policies.empty());
    EXPECT_TRUE(rig.loginItem.calls.empty());
    EXPECT_TRUE(rig.notifications.calls.empty());
    EXPECT_TRUE(rig.lines.empty());
    // The explicit refresh above was ignored too, although a device is present.
    EXPECT_TRUE(state->outputDevices().empty());
}

// A setter does not compare with the old value before it stores. Someone adding such a shortcut
// would lose the second of the two equal writes expected here.
TEST(AppStateSettings, EveryAssignmentIsStoredAgainEvenWhenEqual)
{
    ControllerRig rig;
    rig.defaults.seed(kDidInitialLoginRegistration, true);
    auto state = rig.make();
    // Drops the writes of construction, so that the journal below holds those of the setters
    // alone.
    rig.defaults.clearJournal();
    rig.onMain([&] {
        state->setStartOnLaunch(true);
        state->setStartOnLaunch(true);
        state->setNotifyOnErrors(false);
        state->setAppearance(AppState::Appearance::light);
        state->setOnboardingCompleted(true);
        // The stored text is "auto" and not the enumerator's name; changing it would orphan what
        // users have saved.
        state->setSelectedAEC(AppState::AECMode::automatic);
        state->setProcessingActivationMode(AppState::ProcessingActivationMode::alwaysOn);
        state->setEnforceMic(false);
        state->setAirpodsMuteControlEnabled(false);
    });
    // One entry per call, in call order, including the repeated start on launch and the values
    // that equal their defaults.
    EXPECT_EQ(rig.defaults.journal(),
        (std::vector<Write>{{std::string(kStartOnLaunch), Value(true)}, {std::string(kStartOnLaunch), Value(true)},
            {std::string(kNotifyOnErrors), Value(false)}, {std::string(kAppearance), Value(std::string("light"))},
            {std::string(kOnboardingCompleted), Value(true)}, {std::string(kSelectedAECMode), Value(std::string("auto"))},
            {std::string(kProcessingActivationMode), Value(std::string("alwaysOn"))},
            {std::string(kEnforceMic), Value(false)}, {std::string(kAirPodsMuteControl), Value(false)}}));
    // Relaunched on the same store, the values come back.
    rig.onMain([&] { state = AppState::make(true, rig.services()); });
    // The second state is built on the same store while the first still exists, and the assignment
    // then drops the first. These values differ from the defaults, so they can have come from the
    // store alone.
    EXPECT_FALSE(state->notifyOnErrors());
    EXPECT_EQ(state->appearance(), AppState::Appearance::light);
    EXPECT_TRUE(state->onboardingCompleted());
    EXPECT_EQ(state->processingActivationMode(), AppState::ProcessingActivationMode::alwaysOn);
}

} // namespace
} // namespace hushcaster
