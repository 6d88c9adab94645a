/*
 * Tests how the app state chooses its output and its capture microphone, and how it stores and
 * checks those choices. A rig supplies simulated devices, seeded user defaults and a record of log
 * lines and writes. Tests usually add devices and seed defaults before the state is made, because
 * it starts from them, then act on the main executor and compare the selection. Refusals are
 * checked through the log and persistence through the journal of writes. The table tests that need
 * a rig build a fresh one for each row, so nothing carries over.
 */
#include "ControllerRig.h"

#include "platform/foundation/Text.h"

namespace hushcaster {
namespace {

using namespace testing;
using namespace settings;
using Strings = std::vector<std::string>;
using Mode = AppState::MicSelectionMode;
using platform::kAudioDeviceTransportTypeBluetooth;
using platform::kAudioDeviceTransportTypeBluetoothLE;
using platform::kAudioDeviceTransportTypeUSB;
using platform::kAudioDeviceTransportTypeVirtual;

// One device of a table row. Setting both flags makes a single device that appears in the input
// list and the output list, as a loop-back device does.
struct Dev {
    std::string uid;
    std::string name;
    bool input = false;
    bool output = false;
};

// Expected when outputs exist but none of them is eligible. With no output device at all the log
// stays silent, as the row "no output at all" shows.
const std::string kNoOutput = "no virtual output available — refusing to route the microphone to a physical output";

// A device set → both lists, the output and the capture microphone chosen.
TEST(DeviceSelection, ChoosesOnlyVirtualOutputsAndRealMicrophones)
{
    struct Case {
        const char* name;
        std::vector<Dev> devices;
        // The uid of the system's default input; when unset, the test makes no device the default.
        std::optional<std::string> defaultInput;
        // The uid left over from an earlier run. It is honoured only if it names an eligible
        // virtual output.
        std::optional<std::string> storedOutput;
        // Preferred microphones, best first. An entry may name a device that is not connected; it
        // is then passed over.
        std::vector<AppState::MicTierEntry> tiers;
        Mode mode = Mode::tierList();
        Strings inputs, outputs; // names, in list order
        // These are uids, unlike the names in the two lists above; nullopt means that nothing may
        // be chosen.
        std::optional<std::string> output, capture;
        Strings pipelineLines = {};
        // The name shown for the microphone. With a pinned device that is not in use it differs
        // from the name of the device captured.
        std::string displayName = {};
        // True only when the pinned device is not connected. A pinned virtual device is present,
        // so it is not missing although it is not captured either.
        bool pinnedMissing = false;
    };
    const Dev speakers{"Spk", "MacBook Pro Speakers", false, true};
    const Dev builtIn{"Mic", "MacBook Pro Microphone", true, false};
    const Dev usb{"USB", "Yeti Stereo Microphone", true, false};
    // Has both directions, so it is listed as an input too, yet no row expects it as the capture
    // microphone: that would feed the product its own output.
    const Dev product{"Hushcaster_UID", "Hushcaster", true, true};
    const Dev loopback{"LB", "Loopback Audio", true, true};
    // A pin comes first, then the tier list, then the default input, then the first name in the
    // list, with virtual devices passed over at each step. In "pinned and unplugged" the pin
    // "Gone" is absent and the tier list gives "USB", while the name shown stays "Studio Mic" from
    // the tier entry for "Gone". A pin without such an entry shows "Pinned device". "BlackHole
    // 2ch" carries no known marker, so it is refused as an output but accepted as a microphone.
    const Case cases[] = {
        {"loop-back beside speakers", {speakers, loopback, builtIn}, "Mic", {}, {}, Mode::tierList(),
            {"Loopback Audio", "MacBook Pro Microphone"}, {"Loopback Audio", "MacBook Pro Speakers"}, "LB", "Mic", {},
            "MacBook Pro Microphone"},
        {"only speakers", {speakers, builtIn}, "Mic", {}, {}, Mode::tierList(), {"MacBook Pro Microphone"},
            {"MacBook Pro Speakers"}, std::nullopt, "Mic", {kNoOutput}, "MacBook Pro Microphone"},
        {"no output at all", {builtIn}, "Mic", {}, {}, Mode::tierList(), {"MacBook Pro Microphone"}, {}, std::nullopt,
            "Mic", {}, "MacBook Pro Microphone"},
        {"the product wins over the first virtual device",
            {{"VB", "VB-Cable", false, true}, {"H", "my hushcaster out", false, true}, speakers}, {}, {}, {},
            Mode::tierList(), {}, {"MacBook Pro Speakers", "my hushcaster out", "VB-Cable"}, "H", std::nullopt, {},
            "No microphone"},
        {"a stored virtual output wins", {product, loopback, builtIn}, "Mic", "LB", {}, Mode::tierList(),
            {"Hushcaster", "Loopback Audio", "MacBook Pro Microphone"}, {"Hushcaster", "Loopback Audio"}, "LB", "Mic", {}, "MacBook Pro Microphone"},
        {"a stored physical output is ignored", {product, speakers, builtIn}, "Mic", "Spk", {}, Mode::tierList(),
            {"Hushcaster", "MacBook Pro Microphone"}, {"Hushcaster", "MacBook Pro Speakers"}, "Hushcaster_UID", "Mic", {},
            "MacBook Pro Microphone"},
        {"markers ignore case", {{"SF", "SOUNDFLOWER (2ch)", false, true}}, {}, {}, {}, Mode::tierList(), {},
            {"SOUNDFLOWER (2ch)"}, "SF", std::nullopt, {}, "No microphone"},
        {"a virtual device without a marker is not eligible", {{"BH", "BlackHole 2ch", true, true}}, {}, {}, {},
            Mode::tierList(), {"BlackHole 2ch"}, {"BlackHole 2ch"}, std::nullopt, "BH", {kNoOutput}, "BlackHole 2ch"},
        {"tier list order", {builtIn, usb, product}, "Mic", {}, {{"Gone", "Old Mic"}, {"USB", "Yeti"}, {"Mic", "Built-in"}},
            Mode::tierList(), {"Hushcaster", "MacBook Pro Microphone", "Yeti Stereo Microphone"}, {"Hushcaster"},
            "Hushcaster_UID", "USB", {}, "Yeti Stereo Microphone"},
        {"a virtual tier entry is skipped", {builtIn, loopback}, {}, {}, {{"LB", "Loopback Audio"}}, Mode::tierList(),
            {"Loopback Audio", "MacBook Pro Microphone"}, {"Loopback Audio"}, "LB", "Mic", {}, "MacBook Pro Microphone"},
        {"pinned and present", {builtIn, usb}, "Mic", {}, {{"Mic", "MacBook Pro Microphone"}}, Mode::pinned("USB"),
            {"MacBook Pro Microphone", "Yeti Stereo Microphone"}, {}, std::nullopt, "USB", {}, "Yeti Stereo Microphone"},
        {"pinned and unplugged falls back to the tier list", {builtIn, usb}, "Mic",
            {}, {{"USB", "Yeti Stereo Microphone"}, {"Gone", "Studio Mic"}}, Mode::pinned("Gone"),
            {"MacBook Pro Microphone", "Yeti Stereo Microphone"}, {}, std::nullopt, "USB", {}, "Studio Mic", true},
        {"pinned to a device nobody knows", {builtIn}, "Mic", {}, {}, Mode::pinned("Nowhere"),
            {"MacBook Pro Microphone"}, {}, std::nullopt, "Mic", {}, "Pinned device", true},
        {"pinned to a virtual device", {builtIn, loopback}, {}, {}, {}, Mode::pinned("LB"),
            {"Loopback Audio", "MacBook Pro Microphone"}, {"Loopback Audio"}, "LB", "Mic", {}, "Loopback Audio", false},
        {"the default input wins over the alphabetical first", {usb, builtIn}, "USB", {}, {}, Mode::tierList(),
            {"MacBook Pro Microphone", "Yeti Stereo Microphone"}, {}, std::nullopt, "USB", {}, "Yeti Stereo Microphone"},
        {"the virtual default input gives the alphabetical first", {usb, builtIn, product}, "Hushcaster_UID", {}, {},
            Mode::tierList(), {"Hushcaster", "MacBook Pro Microphone", "Yeti Stereo Microphone"}, {"Hushcaster"},
            "Hushcaster_UID", "Mic", {}, "MacBook Pro Microphone"},
        {"only virtual inputs", {product, loopback}, "Hushcaster_UID", {}, {}, Mode::tierList(),
            {"Hushcaster", "Loopback Audio"}, {"Hushcaster", "Loopback Audio"}, "Hushcaster_UID", std::nullopt, {},
            "No microphone"},
        {"equal names keep their order", {{"b", "Zed", true, false}, {"a1", "mic", true, false}, {"a2", "MIC", true, false}},
            "b", {}, {}, Mode::tierList(), {"mic", "MIC", "Zed"}, {}, std::nullopt, "b", {}, "Zed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        for (const auto& d : c.devices) {
            // The braces build a list with a single buffer entry; an empty list leaves the device
            // without that direction, and so out of that list.
            auto id = rig.world.addDevice({.uid = d.uid,
                .name = d.name,
                .inputBuffers = d.input ? std::vector<platform::UInt32>{1} : std::vector<platform::UInt32>{},
                .outputBuffers = d.output ? std::vector<platform::UInt32>{2} : std::vector<platform::UInt32>{}});
            // An unset default compares unequal to every uid, so such a row sets none.
            if (c.defaultInput == d.uid)
                rig.world.setDefaultInputDevice(id);
        }
        if (c.storedOutput)
            rig.defaults.seed(kSelectedOutputDeviceUID, *c.storedOutput);
        // Written even for an empty list, so each row states its tiers and its mode outright
        // instead of relying on what the state does without them.
        rig.defaults.seed(kMicTierList, jsonData(encodeMicTierList(c.tiers)));
        rig.defaults.seed(kMicSelectionMode, jsonData(c.mode.toJSON()));
        auto state = rig.make();
        rig.onMainOnly([&] { state->resolveCaptureMic(); });

        // Names are collected in list order, because the sorting is part of what is tested: "my
        // hushcaster out" has to come between "MacBook Pro Speakers" and "VB-Cable", which a
        // comparison by bytes would not give.
        Strings inputs, outputs;
        for (const auto& d : state->inputDevices())
            inputs.push_back(d.name);
        for (const auto& d : state->outputDevices())
            outputs.push_back(d.name);
        EXPECT_EQ(inputs, c.inputs);
        EXPECT_EQ(outputs, c.outputs);
        EXPECT_EQ(state->selectedOutputUID(), c.output);
        EXPECT_EQ(state->selectedInputUID(), c.capture);
        // The uid and the device lookup have to agree: a chosen uid must lead to a real device,
        // and no choice must lead to none.
        EXPECT_EQ(state->resolveRealCaptureDevice().has_value(), c.capture.has_value());
        EXPECT_EQ(state->resolvePipelineOutputDevice().has_value(), c.output.has_value());
        Strings pipeline;
        // Reconfiguration and telephony lines come with any run and are left out, so what remains
        // is about the choice of output.
        for (const auto& m : rig.messages("Pipeline"))
            if (!m.starts_with("reconfigurePipeline") && !m.starts_with("telephony monitor"))
                pipeline.push_back(m);
        EXPECT_EQ(pipeline, c.pipelineLines);
        EXPECT_EQ(state->captureMicDisplayName(), c.displayName);
        EXPECT_EQ(state->isPinnedMicMissing(), c.pinnedMissing);
    }
}

// A rig with one device of each kind: the virtual microphone, physical speakers and a real
// microphone with two channels. The state is made last, so it finds all three.
struct Devices : ControllerRig {
    Devices()
    {
        product = addVirtualMic();
        speakers = addOutput("Spk", "MacBook Pro Speakers");
        mic = addInput("Mic", "MacBook Pro Microphone", 2);
        defaults.seed(kDidInitialLoginRegistration, true);
        state = make();
    }
    // Being a member of the derived struct, this share is released before the rig beneath it is
    // destroyed.
    std::shared_ptr<AppState> state;
    platform::AudioObjectID product = 0, speakers = 0, mic = 0;
};

// A physical output would play the user's own microphone aloud, so an explicit choice of one has
// to be refused and logged as critical. An unknown uid is treated the same way, because it cannot
// be shown to be virtual.
TEST(DeviceSelection, TheUsersOutputChoiceRefusesPhysicalDevices)
{
    struct Case {
        const char* name;
        std::optional<std::string> uid;
        // A refused choice leaves no output selected, even though the virtual device is connected.
        // That differs from a stored physical uid, which the first test sees replaced by the
        // virtual device.
        std::optional<std::string> result;
        Strings lines;
    };
    const Case cases[] = {
        {"the speakers", "Spk", std::nullopt, {"rejected unsafe physical output selection uid=Spk"}},
        {"an unknown device", "Nope", std::nullopt, {"rejected unsafe physical output selection uid=Nope"}},
        {"no device", std::nullopt, std::nullopt, {}},
        {"the virtual device", "Hushcaster_UID", "Hushcaster_UID", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Devices rig;
        // Drops what was logged while the state was made, so only the choice itself is judged.
        rig.lines.clear();
        rig.onMainOnly([&] { rig.state->selectOutputDevice(c.uid); });
        EXPECT_EQ(rig.state->selectedOutputUID(), c.result);
        Strings lines;
        // Reconfiguration lines and the shadow category are side effects of a changed output.
        // Every other line has to be the refusal, with both its level and its flag critical.
        for (const auto& l : rig.lines)
            if (!l.message.starts_with("reconfigurePipeline") && l.category != "VirtualMicShadow") {
                lines.push_back(l.message);
                EXPECT_EQ(l.level, DiagLogger::Level::critical);
                EXPECT_TRUE(l.critical);
            }
        // Choosing nothing is allowed and leaves no line, unlike choosing something unknown.
        EXPECT_EQ(lines, c.lines);
    }
}

// The tier list ranks "A" above "B". With only "B" connected it is chosen; once "A" appears, the
// next resolve has to move up to it and not stay with the microphone already in use.
TEST(DeviceSelection, APluggedInTierMicrophoneTakesOver)
{
    ControllerRig rig;
    rig.addInput("B", "Second Mic");
    rig.defaults.seed(kMicTierList, jsonData(R"([{"uid":"A","name":"First Mic"},{"uid":"B","name":"Second Mic"}])"));
    auto state = rig.make();
    rig.onMain([&] { state->resolveCaptureMic(); });
    EXPECT_EQ(state->selectedInputUID(), "B");
    rig.addInput("A", "First Mic");
    rig.onMain([&] {
        // The refresh has to come first: the tiers are matched against the list of devices, and
        // without it "A" might not be there yet.
        state->refreshInputDevices();
        state->resolveCaptureMic();
    });
    EXPECT_EQ(state->selectedInputUID(), "A");
    // The choice is stored as well as held in memory, so a later start finds it.
    EXPECT_EQ(rig.defaults.string(kSelectedInputDeviceUID), "A");
}

// A connected device gives its tier entry the current name, while an absent one keeps the name it
// was stored with. Here "A" is renamed and "Z" stays "Away".
TEST(DeviceSelection, TierNamesFollowTheDevicesAndAreStoredOnce)
{
    ControllerRig rig;
    rig.addInput("A", "Studio Mic (renamed)");
    rig.defaults.seed(kDidInitialLoginRegistration, true);
    rig.defaults.seed(kMicTierList, jsonData(R"([{"uid":"A","name":"Studio Mic"},{"uid":"Z","name":"Away"}])"));
    auto state = rig.make();
    EXPECT_EQ(state->micTierList(),
        (std::vector<AppState::MicTierEntry>{{"A", "Studio Mic (renamed)"}, {"Z", "Away"}}));
    // Counts journal entries for the tier list key alone, since the state writes other settings
    // too. The comparison adds 1 or 0.
    auto tierWrites = [&] {
        int n = 0;
        for (const auto& w : rig.defaults.journal())
            n += w.key == kMicTierList;
        return n;
    };
    EXPECT_EQ(tierWrites(), 2); // loaded and written back, then renamed
    rig.onMain([&] { state->refreshInputDevices(); });
    EXPECT_EQ(tierWrites(), 2); // nothing changed: not stored again
}

// Any plug-in may name a device with bytes that are not UTF-8: the settings
// holding that text are not written (once logged), and nothing else stops.
TEST(DeviceSelection, ADeviceNameThatIsNotUtf8IsNotStoredAndStopsNothing)
{
    ControllerRig rig;
    rig.addVirtualMic();
    // The byte ff never occurs in UTF-8, and c3 needs a continuation byte where the parenthesis
    // stands. So the uid and the name are invalid in two different ways.
    rig.addInput("A\xff", "Studio Mic \xc3(");
    rig.defaults.seed(kDidInitialLoginRegistration, true);
    // The stored entry has the plain uid "A", which is not the uid of the connected device, so its
    // name "Old" is not replaced.
    rig.defaults.seed(kMicTierList, jsonData(R"([{"uid":"A","name":"Old"}])"));
    std::shared_ptr<AppState> state;
    rig.onMain([&] { state = AppState::make(true, rig.services()); });
    ASSERT_TRUE(state) << "the state could not be made";
    rig.onMain([&] {
        state->setMicTierList({{"A\xff", "Studio Mic \xc3("}});
        // A second, different list with the same bad text makes a second attempt at saving; the
        // log may still hold just one line for this key.
        state->setMicTierList({{"A\xff", "Studio Mic \xc3("}, {"C", "Other"}});
    });
    // In memory the bytes are an ordinary key: the microphone can be selected, given a channel
    // choice and pinned, although none of these settings can be written as JSON.
    EXPECT_EQ(state->selectedInputUID(), "A\xff");
    rig.onMain([&] { state->setInputChannelSelection(InputChannelSelection::mono(0)); });
    EXPECT_EQ(state->inputChannelPreferences().at("A\xff"), InputChannelSelection::mono(0));
    rig.onMain([&] { state->setMicSelectionMode(AppState::MicSelectionMode::pinned("A\xff")); });

    for (const auto& w : rig.defaults.journal()) {
        const auto* data = w.value ? std::get_if<platform::UserDefaults::Data>(&*w.value) : nullptr;
        // Only raw data is checked here. Entries without a value and values of other types, such
        // as the registration flag, are passed over.
        if (data) {
            EXPECT_TRUE(platform::isValidUtf8(std::string(data->begin(), data->end()))) << w;
        }
    }
    // Refusing a write must not damage what was there: the earlier tier list is still stored.
    EXPECT_EQ(rig.defaults.data(kMicTierList), platform::UserDefaults::dataFromString(R"([{"name":"Old","uid":"A"}])"));
    Strings unsaved;
    for (const auto& l : rig.lines)
        if (l.category == "Settings")
            unsaved.push_back(l.message);
    // One line for each of the three settings, in the order in which they first failed.
    EXPECT_EQ(unsaved, (Strings{"Hushcaster.MicTierList not saved: its text is not valid UTF-8",
                           "Hushcaster.InputChannelPreferences not saved: its text is not valid UTF-8",
                           "Hushcaster.MicSelectionMode not saved: its text is not valid UTF-8"}));
}

// The lists are sorted by name alone: devices of the same name keep the
// order the system gives them.
TEST(DeviceSelection, DevicesOfTheSameNameKeepTheSystemsOrder)
{
    // Forty equal names are used because an unstable sort may well leave a short list in order by
    // luck.
    ControllerRig rig;
    Strings uids;
    for (int i = 0; i < 40; ++i) {
        uids.push_back("Mic-" + std::to_string(i));
        rig.addInput(uids.back(), "USB Microphone");
    }
    // Added last but sorted first, which proves that the list is really sorted and not just passed
    // on in the system's order.
    rig.addInput("A", "A Microphone");
    auto state = rig.make();
    Strings listed;
    for (const auto& d : state->inputDevices())
        listed.push_back(d.uid);
    // The expected order is the one special name followed by the forty others as they were added.
    uids.insert(uids.begin(), "A");
    EXPECT_EQ(listed, uids);
}

// After termination nothing chooses a microphone any more.
TEST(DeviceSelection, AfterTerminationTheMicrophoneStaysAsItWas)
{
    Devices rig;
    rig.addInput("USB", "USB Microphone");
    rig.onMain([&] {
        rig.state->refreshInputDevices();
        rig.state->resolveCaptureMic();
    });
    const auto before = rig.state->selectedInputUID();
    // Without this the last check could hold by chance, with "USB" selected all along.
    ASSERT_NE(before, "USB");
    rig.onMain([&] { rig.applicationNotifications.post(platform::NSApplicationWillTerminateNotification); });
    // Before termination such a pin would take effect, as the row "pinned and present" shows, so
    // an unchanged selection is due to the termination.
    rig.onMain([&] { rig.state->setMicSelectionMode(AppState::MicSelectionMode::pinned("USB")); });
    EXPECT_EQ(rig.state->selectedInputUID(), before);
}

// A choice may have been made for a device with more channels. Reading it has to fall back to
// automatic when the present device cannot serve it, while the stored value stays for later.
TEST(DeviceSelection, ChannelChoiceIsValidatedAgainstTheDevice)
{
    struct Case {
        const char* name;
        InputChannelSelection stored;
        InputChannelSelection read;
    };
    // The microphone has two channels, counted from 0. mono(1) is therefore the second and valid,
    // while mono(2) would be a third. Pair 0 takes up both channels, so pair 1 does not fit.
    const Case cases[] = {
        {"mono 1 of 2", InputChannelSelection::mono(1), InputChannelSelection::mono(1)},
        {"mono 2 of 2", InputChannelSelection::mono(2), InputChannelSelection::automatic()},
        {"pair 0 of 2", InputChannelSelection::stereoPair(0), InputChannelSelection::stereoPair(0)},
        {"pair 1 of 2", InputChannelSelection::stereoPair(1), InputChannelSelection::automatic()},
        {"automatic", InputChannelSelection::automatic(), InputChannelSelection::automatic()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Devices rig;
        // Channel choices are kept by microphone uid, so one has to be selected before a choice
        // can be stored.
        rig.onMain([&] { rig.state->resolveCaptureMic(); });
        ASSERT_EQ(rig.state->selectedInputUID(), "Mic");
        EXPECT_EQ(rig.state->captureChannelCount(), 2);
        rig.onMain([&] { rig.state->setInputChannelSelection(c.stored); });
        EXPECT_EQ(rig.state->inputChannelSelection(), c.read);
        // The stored choice itself is kept.
        EXPECT_EQ(rig.state->inputChannelPreferences().at("Mic"), c.stored);
    }
}

TEST(DeviceSelection, WritingTheSameChannelChoiceTwiceReconfiguresOnce)
{
    Devices rig;
    EXPECT_EQ(rig.state->inputChannelSelection(), InputChannelSelection::automatic()); // nothing selected yet
    rig.onMain([&] { rig.state->setInputChannelSelection(InputChannelSelection::mono(0)); });
    EXPECT_TRUE(rig.state->inputChannelPreferences().empty()); // ignored without a microphone
    rig.onMain([&] { rig.state->resolveCaptureMic(); });
    // Both records are emptied so that the writes and reconfigurations from making the state and
    // choosing the microphone do not count.
    rig.lines.clear();
    rig.defaults.clearJournal();
    // The second call finds the value already set and has to stop there, with neither a write nor
    // another reconfiguration.
    rig.onMainOnly([&] {
        rig.state->setInputChannelSelection(InputChannelSelection::mono(1));
        rig.state->setInputChannelSelection(InputChannelSelection::mono(1));
    });
    EXPECT_EQ(rig.reconfigureLines().size(), 1u);
    // The whole journal is compared, so any additional write fails the test. The stored object
    // maps the microphone's uid to its choice.
    EXPECT_EQ(rig.defaults.journal(),
        (std::vector<platform::testing::RecordingUserDefaults::Write>{
            {std::string(kInputChannelPreferences), jsonData(R"({"Mic":{"mono":{"_0":1}}})")}}));
}

TEST(DeviceSelection, BluetoothByTransportType)
{
    ControllerRig rig;
    auto blue = rig.addOutput("B", "AirPods", kAudioDeviceTransportTypeBluetooth);
    auto le = rig.addOutput("L", "Hearing aid", kAudioDeviceTransportTypeBluetoothLE);
    auto usbOut = rig.addOutput("U", "USB Speakers", kAudioDeviceTransportTypeUSB);
    // This device would count as Bluetooth if its transport type could be read. The fault below
    // makes that read fail, and an unreadable type has to give false.
    auto broken = rig.addOutput("X", "Broken", kAudioDeviceTransportTypeBluetooth);
    rig.world.injectHalFault({.object = broken, .selector = platform::kAudioDevicePropertyTransportType});
    EXPECT_TRUE(AppState::isBluetooth(blue));
    EXPECT_TRUE(AppState::isBluetooth(le));
    EXPECT_FALSE(AppState::isBluetooth(usbOut));
    EXPECT_FALSE(AppState::isBluetooth(broken));
    // No device at all is not Bluetooth either, so callers may pass an empty lookup result.
    EXPECT_FALSE(AppState::isBluetooth(std::nullopt));
}

// Checks the rule as a plain function of mode, fallback and transport, with no rig or devices.
TEST(DeviceSelection, VoiceProcessingRule)
{
    using A = AppState::AECMode;
    using platform::fourcc;
    struct Case {
        A mode;
        bool fallback;
        // The device's transport code; nullopt is a transport that is not known, which in
        // automatic mode does not rule voice processing out.
        std::optional<std::uint32_t> transport;
        bool use;
    };
    // The fallback turns automatic mode off even for a built-in device, off stays off, and an
    // explicit request holds even over Bluetooth. Otherwise automatic mode refuses a fixed set of
    // transports and accepts the rest. Codes have to match in all four characters: "usb " with its
    // trailing space is refused, while "usb_" is just an unknown code and is accepted.
    const Case cases[] = {
        {A::automatic, true, fourcc("bltn"), false},
        {A::off, false, fourcc("bltn"), false},
        {A::voiceProcessing, false, fourcc("blue"), true},
        {A::automatic, false, fourcc("bltn"), true},
        {A::automatic, false, std::nullopt, true},
        {A::automatic, false, fourcc("usb "), false},
        {A::automatic, false, fourcc("usb_"), true},
        {A::automatic, false, fourcc("blue"), false},
        {A::automatic, false, fourcc("blea"), false},
        {A::automatic, false, fourcc("1394"), false},
        {A::automatic, false, fourcc("thun"), false},
        {A::automatic, false, fourcc("ccwd"), false},
        {A::automatic, false, fourcc("ccwl"), false},
        {A::automatic, false, fourcc("virt"), true},
    };
    // The row's inputs are printed on failure because the rows have no names; an unset transport
    // prints as 0.
    for (const auto& c : cases)
        EXPECT_EQ(AppState::voiceProcessingRule(c.mode, c.fallback, c.transport), c.use)
            << rawValue(c.mode) << " " << c.fallback << " " << c.transport.value_or(0);
}

} // namespace
} // namespace hushcaster
