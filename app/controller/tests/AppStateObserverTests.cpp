/*
 * Checks what assigning an AppState property sets off: the setting written, the log lines, the
 * pipeline rebuilds and the effects on running engines. Running builds a state over a small world
 * of audio devices and clears the records, then a test assigns a property on the main queue and
 * compares the journal and log with exact expectations. Most of this sits in one table of cases,
 * while the separate tests cover the demand monitor, mute, the demand gate, the voice test, the
 * change signal and values derived from several properties. Fake engines are put in place
 * directly, so no real pipeline has to start.
 */
#include "ControllerRig.h"

#include <functional>

namespace hushcaster {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace settings;
using Value = platform::UserDefaults::Value;
using Write = platform::testing::RecordingUserDefaults::Write;
using Strings = std::vector<std::string>;

// Expected journal entry for a stored value; the journal compares equal only if key, value and
// order all match.
Write write(std::string_view key, Value value)
{
    return {std::string(key), std::move(value)};
}
// A journal entry without a value stands for a key that was removed, which is how a cleared
// optional setting is expected to be persisted.
Write removal(std::string_view key)
{
    return {std::string(key), std::nullopt};
}

// A configured state in a world with the product's virtual microphone, a
// built-in microphone and speakers, on the second launch.
struct Running : ControllerRig {
    Running()
    {
        virtualMic = addVirtualMic();
        mic = addInput("BuiltInMic_UID", "MacBook Pro Microphone");
        usb = addInput("USBMic_UID", "USB Microphone");
        speakers = addOutput("Speakers_UID", "MacBook Pro Speakers");
        // Both defaults are set before the state is made, so it starts from a complete device
        // setup. The enforcer cases later compare the default input with this microphone.
        world.setDefaultInputDevice(mic);
        world.setDefaultOutputDevice(speakers);
        defaults.seed(kDidInitialLoginRegistration, true);
        state = make();
        reset();
    }
    // The three records are cleared together because writesBeforeLine is read with the index of a
    // log line; clearing just one of the two would pair lines with the wrong counts.
    void reset()
    {
        defaults.clearJournal();
        lines.clear();
        writesBeforeLine.clear();
    }
    // With gated false the engine has no demand gate, so the neural stage cannot be switched in
    // place and a change needs a rebuild.
    std::shared_ptr<FakePipelineEngine> engine(bool gated = true)
    {
        return std::make_shared<FakePipelineEngine>(PipelineEngineConfiguration{}, gated);
    }

    std::shared_ptr<AppState> state;
    // Device IDs given by the world; they stay 0 until the constructor has added the devices.
    platform::AudioObjectID virtualMic = 0, mic = 0, usb = 0, speakers = 0;
};

// Builds the log line of a pipeline rebuild, with defaults that match the settings of a fresh
// Running. The generation counts the rebuilds asked for since the state was made, and clearing the
// log does not set it back. For example, reconfigure(2, "off") expects gen=2 engine=off aec=auto
// denoising=true muted=false.
std::string reconfigure(int generation, std::string engine = "neural", std::string aec = "auto",
    std::string denoising = "true")
{
    return "reconfigurePipeline gen=" + std::to_string(generation) + " engine=" + engine + " aec=" + aec
        + " denoising=" + denoising + " muted=false";
}

// Each observer persists first, then (only when the value changed) runs its
// follow-ups in order; an equal assignment persists again and does nothing else.
TEST(AppStateObservers, PersistThenActPerProperty)
{
    // One assignment with its full expected outcome. An empty writes or lines list is a claim too:
    // nothing may be persisted or logged in those categories.
    struct Case {
        const char* name;
        // Brings the state to the starting point; what it writes and logs is discarded before the
        // assignment.
        std::function<void(Running&)> setup;
        std::function<void(AppState&)> assign;
        std::vector<Write> writes;
        Strings lines; // Pipeline and Audio lines, in order
        // Optional look at state that neither the journal nor the log shows; the empty default
        // lets a case leave it out.
        std::function<void(Running&)> check = {};
    };
    using S = AppState::Status;
    const Case cases[] = {
        {"engine changed while denoising", {}, [](auto& s) { s.setSelectedEngine(AppState::Engine::off); },
            {write(kSelectedEngine, "off")}, {reconfigure(1, "off")}},
        {"engine assigned its own value", {}, [](auto& s) { s.setSelectedEngine(AppState::Engine::neural); },
            {write(kSelectedEngine, "neural")}, {}},
        {"engine changed while not denoising",
            [](Running& r) {
                // With denoising off the engine choice has no effect on the running sound, so the
                // change is stored but asks for no rebuild.
                r.state->setIsDenoising(false);
                r.reset();
            },
            [](auto& s) { s.setSelectedEngine(AppState::Engine::off); }, {write(kSelectedEngine, "off")}, {}},
        {"echo mode changed",
            [](Running& r) {
                // Both flags are raised first, so that finding them false afterwards proves that a
                // new echo mode clears them. The case after this one shows that an equal
                // assignment leaves the fallback flag standing.
                r.state->setVpioFallbackActive(true);
                r.state->setVpioRecoveryPaused(true);
            },
            [](auto& s) { s.setSelectedAEC(AppState::AECMode::voiceProcessing); },
            {write(kSelectedAECMode, "voiceProcessing")}, {reconfigure(1, "neural", "voiceProcessing")},
            [](Running& r) {
                EXPECT_FALSE(r.state->vpioFallbackActive());
                EXPECT_FALSE(r.state->vpioRecoveryPaused());
                EXPECT_EQ(r.state->vpioRetryAttempts(), 0);
            }},
        {"echo mode assigned its own value", [](Running& r) { r.state->setVpioFallbackActive(true); },
            [](auto& s) { s.setSelectedAEC(AppState::AECMode::automatic); }, {write(kSelectedAECMode, "auto")}, {},
            [](Running& r) { EXPECT_TRUE(r.state->vpioFallbackActive()); }},
        {"activation to always on re-gates without rebuilding", {},
            [](auto& s) { s.setProcessingActivationMode(AppState::ProcessingActivationMode::alwaysOn); },
            {write(kProcessingActivationMode, "alwaysOn")},
            {"neuralProcessing=true activation=alwaysOn demand=unknown"}},
        {"denoising off while idle", {}, [](auto& s) { s.setIsDenoising(false); }, {write(kIsDenoising, false)},
            {reconfigure(1, "neural", "auto", "false")}},
        {"denoising off while running with a gated neural engine",
            [](Running& r) {
                AppStateTestAccess::setEngines(*r.state, r.engine());
                // The gate starts open, so the 0 found by the check must come from the assignment.
                // A running neural engine with a gate is silenced this way without a rebuild.
                r.state->audioEngine()->demandGate()->store(1);
                r.state->setStatus(S::running());
            },
            [](auto& s) { s.setIsDenoising(false); }, {write(kIsDenoising, false)},
            {"neuralProcessing=false activation=automatic demand=unknown"},
            [](Running& r) { EXPECT_EQ(r.state->audioEngine()->demandGate()->load(), 0); }},
        {"denoising off while running without a gate",
            [](Running& r) {
                AppStateTestAccess::setEngines(*r.state, r.engine(false));
                r.state->setStatus(S::running());
            },
            [](auto& s) { s.setIsDenoising(false); }, {write(kIsDenoising, false)},
            {reconfigure(1, "neural", "auto", "false")}},
        {"denoising off while running the off engine",
            [](Running& r) {
                // This change happens while denoising is on, so it already asks for rebuild 1; the
                // assignment under test is therefore expected as generation 2. The off engine is
                // rebuilt although its fake has a gate.
                r.state->setSelectedEngine(AppState::Engine::off);
                r.reset();
                AppStateTestAccess::setEngines(*r.state, r.engine());
                r.state->setStatus(S::running());
            },
            [](auto& s) { s.setIsDenoising(false); }, {write(kIsDenoising, false)},
            {reconfigure(2, "off", "auto", "false")}},
        {"denoising off while a pending engine starts",
            [](Running& r) {
                // The second engine is the pending one. While it exists the gate shortcut is not
                // taken, even though both engines are gated and the status is running.
                AppStateTestAccess::setEngines(*r.state, r.engine(), r.engine());
                r.state->setStatus(S::running());
            },
            [](auto& s) { s.setIsDenoising(false); }, {write(kIsDenoising, false)},
            {reconfigure(1, "neural", "auto", "false")}},
        {"denoising off while starting",
            [](Running& r) {
                // Same gated engine as in the in-place case; the status alone makes the
                // difference, since starting does not count as running.
                AppStateTestAccess::setEngines(*r.state, r.engine());
                r.state->setStatus(S::starting());
            },
            [](auto& s) { s.setIsDenoising(false); }, {write(kIsDenoising, false)},
            {reconfigure(1, "neural", "auto", "false")}},
        {"denoising assigned its own value", {}, [](auto& s) { s.setIsDenoising(true); }, {write(kIsDenoising, true)}, {}},
        {"output changed", {}, [](auto& s) { s.setSelectedOutputUID("Other_UID"); },
            {write(kSelectedOutputDeviceUID, "Other_UID")}, {reconfigure(1)}},
        {"output cleared", {}, [](auto& s) { s.setSelectedOutputUID(std::nullopt); },
            {removal(kSelectedOutputDeviceUID)}, {reconfigure(1)}},
        {"output assigned its own value", {}, [](auto& s) { s.setSelectedOutputUID("Hushcaster_UID"); },
            {write(kSelectedOutputDeviceUID, "Hushcaster_UID")}, {}},
        {"capture microphone changed",
            [](Running& r) {
                // A new capture microphone gives voice processing a new chance, so the flags from
                // the old one must not survive the change.
                r.state->setVpioFallbackActive(true);
                r.state->setVpioRecoveryPaused(true);
            },
            [](auto& s) { s.setSelectedInputUID("USBMic_UID"); }, {write(kSelectedInputDeviceUID, "USBMic_UID")},
            {reconfigure(1)},
            [](Running& r) {
                EXPECT_FALSE(r.state->vpioFallbackActive());
                EXPECT_FALSE(r.state->vpioRecoveryPaused());
            }},
        {"pinning a present microphone resolves it", {},
            [](auto& s) { s.setMicSelectionMode(AppState::MicSelectionMode::pinned("USBMic_UID")); },
            {write(kMicSelectionMode, jsonData(R"({"pinned":{"uid":"USBMic_UID"}})")),
                write(kSelectedInputDeviceUID, "USBMic_UID")},
            {reconfigure(1)}, [](Running& r) { EXPECT_EQ(r.state->selectedInputUID(), "USBMic_UID"); }},
        {"selection mode assigned its own value", {},
            [](auto& s) { s.setMicSelectionMode(AppState::MicSelectionMode::tierList()); },
            {write(kMicSelectionMode, jsonData(R"({"tierList":{}})"))}, {}},
        {"tier list changed resolves the microphone", {},
            [](auto& s) { s.setMicTierList({{"USBMic_UID", "USB Microphone"}}); },
            {write(kMicTierList, jsonData(R"([{"name":"USB Microphone","uid":"USBMic_UID"}])")),
                write(kSelectedInputDeviceUID, "USBMic_UID")},
            {reconfigure(1)}},
        {"tier list assigned its own value", {}, [](auto& s) { s.setMicTierList({}); }, {write(kMicTierList, jsonData("[]"))},
            {}},
        {"enforce mic on while voice processing captures through the default input", {},
            [](auto& s) { s.setEnforceMic(true); }, {write(kEnforceMic, true)}, {},
            [](Running& r) {
                // The echo mode is still automatic here, so the setting is stored but no enforcer
                // is created and the user's default input stays in place.
                EXPECT_EQ(r.state->inputEnforcer(), nullptr);
                EXPECT_EQ(r.world.defaultInputDevice(), r.mic);
            }},
        {"enforce mic on starts the enforcer", [](Running& r) { r.state->setSelectedAEC(AppState::AECMode::off); },
            [](auto& s) { s.setEnforceMic(true); }, {write(kEnforceMic, true)}, {},
            [](Running& r) {
                // With echo cancelling off the enforcer may act: the default input moves from the
                // built-in microphone to the virtual one. The assertion stops the check before a
                // null enforcer is used.
                ASSERT_NE(r.state->inputEnforcer(), nullptr);
                EXPECT_EQ(r.state->inputEnforcer()->targetUID(), "Hushcaster_UID");
                EXPECT_EQ(r.world.defaultInputDevice(), r.virtualMic);
            }},
        {"airpods control", {}, [](auto& s) { s.setAirpodsMuteControlEnabled(true); }, {write(kAirPodsMuteControl, true)},
            {}},
        {"start on launch", {}, [](auto& s) { s.setStartOnLaunch(false); }, {write(kStartOnLaunch, false)}, {}},
        {"notify on errors", {}, [](auto& s) { s.setNotifyOnErrors(false); }, {write(kNotifyOnErrors, false)}, {}},
        {"appearance", {}, [](auto& s) { s.setAppearance(AppState::Appearance::dark); }, {write(kAppearance, "dark")},
            {}},
        {"onboarding", {}, [](auto& s) { s.setOnboardingCompleted(true); }, {write(kOnboardingCompleted, true)}, {}},
        {"mute with no engine", {}, [](auto& s) { s.setIsMuted(true); }, {}, {"isMuted=true inMS=0.0"}},
        {"mute assigned its own value", {}, [](auto& s) { s.setIsMuted(false); }, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case, because the generation count and the settings would otherwise carry
        // over to the next one.
        Running rig;
        if (c.setup)
            rig.onMain([&] { c.setup(rig); });
        // Drops what the setup wrote and logged, so the comparison covers the assignment alone.
        rig.reset();
        rig.onMainOnly([&] { c.assign(*rig.state); });
        EXPECT_EQ(rig.defaults.journal(), c.writes);
        Strings lines;
        for (std::size_t i = 0; i < rig.lines.size(); ++i) {
            // Other categories may log as well and are left out; the index still runs over all
            // lines, as writesBeforeLine needs it.
            if (rig.lines[i].category != "Pipeline" && rig.lines[i].category != "Audio")
                continue;
            lines.push_back(rig.lines[i].message);
            // Persisted before anything follows.
            if (!c.writes.empty()) {
                // At least one write must have reached the journal when the line was logged. A
                // rebuild that ran before the write could read the old setting.
                EXPECT_GE(rig.writesBeforeLine[i], 1u) << rig.lines[i];
            }
        }
        EXPECT_EQ(lines, c.lines);
        if (c.check)
            c.check(rig);
    }
}

// The demand monitor watches the selected output, and switching to the
// automatic activation asks it for a fresh scan.
TEST(AppStateObservers, TheDemandMonitorFollowsTheOutputAndRescansForAutomatic)
{
    Running rig;
    // A virtual device with both input and output that loops back, so it can serve as the selected
    // output and be scanned for users of its input side.
    rig.world.addDevice({.uid = "Loopback_UID",
        .name = "Loopback Audio",
        .inputBuffers = {1},
        .outputBuffers = {1},
        .transportType = platform::kAudioDeviceTransportTypeVirtual,
        .loopback = true});
    rig.harness.runFor(1s);
    const auto shadow = [&] {
        Strings out;
        for (const auto& l : rig.lines)
            if (l.category == "VirtualMicShadow")
                out.push_back(l.message);
        return out;
    };
    // A report line starts afresh for every new scan target or rescan.
    const std::string fresh = "activity=unknown demand=unknown target_uid=Loopback_UID target_id=nil selected=[] "
                              "active=[] failures=[]";
    // Cleared right before the switch, so that the first report found is the one the new target
    // caused.
    rig.reset();
    rig.onMain([&] { rig.state->setSelectedOutputUID("Loopback_UID"); });
    rig.harness.runFor(1s);
    ASSERT_FALSE(shadow().empty());
    EXPECT_EQ(shadow().front(), fresh);
    // Just the beginning is compared, because the target ID that follows is assigned by the world.
    // The change from target_id=nil with activity=unknown to activity=idle shows that the scan has
    // found the device.
    EXPECT_TRUE(shadow().back().starts_with("activity=idle demand=unknown target_uid=Loopback_UID target_id="))
        << shadow().back();

    // Automatic is the starting mode, and assigning it again would be no change; going through
    // always on makes the later assignment count.
    rig.onMain([&] { rig.state->setProcessingActivationMode(AppState::ProcessingActivationMode::alwaysOn); });
    rig.harness.runFor(1s);
    rig.reset();
    rig.onMain([&] { rig.state->setProcessingActivationMode(AppState::ProcessingActivationMode::automatic); });
    // No virtual time is run after the assignment, so the fresh report has to come from the rescan
    // itself and not from a later periodic one.
    ASSERT_FALSE(shadow().empty()) << "no rescan";
    EXPECT_EQ(shadow().front(), fresh);
}

TEST(AppStateObservers, MuteReachesEveryEngineAndLogsTheInputLevel)
{
    Running rig;
    auto active = rig.engine(), pending = rig.engine(), abandoning = rig.engine();
    // Only the active engine is given a level, and 0.25 is the value expected as inMS in both log
    // lines. Without an engine the table above expects 0.0.
    active->inputMeanSquare = 0.25f;
    rig.onMain([&] {
        AppStateTestAccess::setEngines(*rig.state, active, pending, abandoning);
        rig.state->setIsMuted(true);
    });
    for (auto& e : {active, pending, abandoning})
        EXPECT_EQ(e->muteState().load(), 1);
    // Unmuting is checked as well, since a flag that is set but not cleared would leave an engine
    // silent.
    rig.onMain([&] { rig.state->setIsMuted(false); });
    for (auto& e : {active, pending, abandoning})
        EXPECT_EQ(e->muteState().load(), 0);
    EXPECT_EQ(rig.lines, (std::vector<LogLine>{{DiagLogger::Level::info, "Audio", "isMuted=true inMS=0.25", false},
                             {DiagLogger::Level::info, "Audio", "isMuted=false inMS=0.25", false}}));
}

TEST(AppStateObservers, TheGateSkipsTheAbandoningEngine)
{
    Running rig;
    auto active = rig.engine(), pending = rig.engine(), abandoning = rig.engine();
    // Opened by hand, so that the last check can tell an untouched gate from one closed along with
    // the others.
    abandoning->demandGate()->store(1);
    rig.onMain([&] {
        AppStateTestAccess::setEngines(*rig.state, active, pending, abandoning);
        // The demand alone logs nothing: the expected Pipeline lines at the end hold one entry per
        // mode change, each with the demand set just before it.
        rig.state->setVirtualMicDemand(AppState::Demand::active);
        rig.state->setProcessingActivationMode(AppState::ProcessingActivationMode::alwaysOn);
    });
    EXPECT_EQ(active->demandGate()->load(), 1);
    EXPECT_EQ(pending->demandGate()->load(), 1);
    // Automatic with inactive demand closes the gates of the active and the pending engine. An
    // engine on its way out keeps its value of 1.
    rig.onMain([&] {
        rig.state->setVirtualMicDemand(AppState::Demand::inactive);
        rig.state->setProcessingActivationMode(AppState::ProcessingActivationMode::automatic);
    });
    EXPECT_EQ(active->demandGate()->load(), 0);
    EXPECT_EQ(pending->demandGate()->load(), 0);
    EXPECT_EQ(abandoning->demandGate()->load(), 1);
    EXPECT_EQ(rig.messages("Pipeline"), (Strings{"neuralProcessing=true activation=alwaysOn demand=active",
                                            "neuralProcessing=false activation=automatic demand=inactive"}));
}

TEST(AppStateObservers, DenoisingOffDiscardsARecordingVoiceTest)
{
    Running rig;
    // Kept by the test as well, so its enabled flag can still be read after the state has let go
    // of the capture.
    auto capture = std::make_shared<VoiceTestCapture>(48000, 1);
    rig.onMain([&] {
        AppStateTestAccess::startVoiceTestRecording(*rig.state, capture);
        rig.state->setVoiceTestMessage("Speak naturally, including a few seconds of background noise.");
        rig.state->setIsDenoising(false);
    });
    // The flag on the capture itself must be cleared too, because dropping the state's pointer
    // does not stop another holder from recording on.
    EXPECT_EQ(capture->enabled().load(), 0);
    EXPECT_EQ(AppStateTestAccess::voiceTestCapture(*rig.state), nullptr);
    EXPECT_FALSE(rig.state->isVoiceTestRecording());
    // The reconfiguration the change asks for finds no test left to discard,
    // so the message is cleared rather than replaced.
    EXPECT_EQ(rig.state->voiceTestMessage(), std::nullopt);
    EXPECT_EQ(rig.reconfigureLines(), Strings{reconfigure(1, "neural", "auto", "false")});
}

TEST(AppStateObservers, ChangeSignalFiresBeforeEveryAssignmentEvenEqual)
{
    Running rig;
    // Shared with the connection, which outlives the test body (the state
    // lives on until its start-up bootstrap has run).
    auto seen = std::make_shared<std::vector<bool>>();
    std::vector<bool>& seenMuted = *seen;
    rig.onMain([&] {
        // The state is captured as a plain pointer, because a shared one stored in its own signal
        // would keep it alive forever. The slot runs during an assignment, when the state exists.
        rig.state->objectWillChange().connect([seen, state = rig.state.get()] { seen->push_back(state->isMuted()); });
        // The three assignments give false, true, true: the first still sees the unmuted state,
        // the second is an equal assignment that signals anyway, and the third shows that another
        // property signals too.
        rig.state->setIsMuted(true);
        rig.state->setIsMuted(true);
        rig.state->setAppearance(AppState::Appearance::system);
    });
    // Before each assignment: the old value is still visible.
    EXPECT_EQ(seenMuted, (std::vector<bool>{false, true, true}));
}

TEST(AppStateObservers, TheVirtualMicrophoneIsFoundByName)
{
    Running rig;
    EXPECT_EQ(rig.state->hushcasterVirtualMicUID(), "Hushcaster_UID");
    rig.onMain([&] {
        // The name is matched in part and without regard to case, and the first match in list
        // order wins: "my HUSHCASTER mic" gives H2 although the exact name comes after it.
        rig.state->setInputDevices({{7, "Built-in", "B"}, {8, "my HUSHCASTER mic", "H2"}, {9, "Hushcaster", "H1"}});
    });
    EXPECT_EQ(rig.state->hushcasterVirtualMicUID(), "H2");
    // With no match left the UID is cleared, so a device that has gone is not kept as the virtual
    // microphone.
    rig.onMain([&] { rig.state->setInputDevices({{7, "Built-in", "B"}}); });
    EXPECT_EQ(rig.state->hushcasterVirtualMicUID(), std::nullopt);

    // Also in the passive mode.
    ControllerRig passive;
    auto state = passive.make(false);
    passive.onMain([&] { state->setInputDevices({{8, "Hushcaster", "H"}}); });
    EXPECT_EQ(state->hushcasterVirtualMicUID(), "H");
}

TEST(AppStateObservers, DerivedNeuralStates)
{
    using P = AppState::ProcessingActivationMode;
    using D = AppState::Demand;
    struct Case {
        bool running, denoising, neural;
        P mode;
        D demand;
        bool active, idle;
    };
    // Both states need a running status, denoising and the neural engine; the last three rows each
    // take one away and get neither. With all three, idle needs automatic mode and inactive
    // demand, and everything else counts as active. Unknown demand is therefore shown as active,
    // and always on ignores inactive demand.
    const Case cases[] = {
        {true, true, true, P::automatic, D::unknown, true, false},
        {true, true, true, P::automatic, D::active, true, false},
        {true, true, true, P::automatic, D::inactive, false, true},
        {true, true, true, P::alwaysOn, D::inactive, true, false},
        {false, true, true, P::alwaysOn, D::active, false, false},
        {true, false, true, P::alwaysOn, D::active, false, false},
        {true, true, false, P::automatic, D::inactive, false, false},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        // A passive state is enough, since the two answers are derived from the properties
        // assigned here.
        auto state = rig.make(false);
        state->setStatus(c.running ? AppState::Status::running() : AppState::Status::starting());
        state->setIsDenoising(c.denoising);
        state->setSelectedEngine(c.neural ? AppState::Engine::neural : AppState::Engine::off);
        state->setProcessingActivationMode(c.mode);
        state->setVirtualMicDemand(c.demand);
        EXPECT_EQ(state->showsNeuralActive(), c.active);
        EXPECT_EQ(state->showsNeuralIdle(), c.idle);
    }
}

} // namespace
} // namespace hushcaster
