// Device lists and microphone selection: the application renders only into
// virtual loop-back devices and never captures from one.

#include "hushcaster/controller/AppState.h"

#include "hushcaster/controller/AppStateSettings.h"
#include "hushcaster/controller/DeviceNames.h"

#include "platform/audio/AudioHardware.h"

#include <algorithm>

namespace hushcaster {

namespace {

// The sort is stable, so devices whose names compare equal keep the order in which they were
// enumerated. The order matters beyond display: the fallbacks in chooseOutputDevice and
// resolveCaptureMic take the first suitable entry of the published lists.
std::vector<AudioDevices::Device> sortedByName(std::vector<AudioDevices::Device> devices)
{
    std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
        return localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
    return devices;
}

// An empty result means the transport is unknown, either because the query failed or because it
// returned a size other than four bytes. Callers can therefore tell an unknown transport from a
// real value.
std::optional<std::uint32_t> transportType(platform::AudioObjectID device)
{
    const platform::AudioObjectPropertyAddress address{platform::kAudioDevicePropertyTransportType,
        platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
    std::uint32_t value = 0;
    // The call reads this as the buffer's capacity and overwrites it with the number of bytes
    // written, which is why it is compared again afterwards.
    platform::UInt32 size = sizeof value;
    if (platform::AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value) != platform::noErr
        || size != sizeof value)
        return std::nullopt;
    return value;
}

} // namespace

// A device is classed by its name alone, and one matching marker is enough, whatever the letter
// case. Both the choice of output and the refusal to capture rest on this test, so changing the
// marker list affects both directions.
bool AppState::isVirtualLoopbackDevice(const Device& device)
{
    return std::any_of(virtualDeviceNameMarkers.begin(), virtualDeviceNameMarkers.end(),
        [&](std::string_view marker) { return caseInsensitiveContains(device.name, marker); });
}

// The new list is published before the choice is made, because the choice is drawn from it.
// selectedOutputUIDDidSet runs last and receives the previous value, while the member already
// holds the new one.
void AppState::refreshOutputDevices()
{
    if (!runtimeEnabled_)
        return;
    publish(outputDevices_, sortedByName(AudioDevices::devices(true)));
    // The saved UID is consulted rather than the current selection, so a saved device that was
    // absent can be picked again on the refresh that finds it back.
    const auto stored = services_.defaults.string(settings::kSelectedOutputDeviceUID);
    auto choice = chooseOutputDevice(outputDevices_, stored);
    auto old = publish(selectedOutputUID_, std::move(choice));
    selectedOutputUIDDidSet(old);
    // An empty device list leaves the selection empty without this message. It is logged only when
    // outputs exist but none of them is a virtual loop-back.
    if (!selectedOutputUID_ && !outputDevices_.empty())
        log(DiagLogger::Level::critical, "Pipeline",
            "no virtual output available — refusing to route the microphone to a physical output", true);
}

// Preference runs from the stored UID, to a device with the application's name in its own, to the
// first eligible device. A stored UID that belongs to a physical device never matches, because
// only loop-back devices enter the eligible list. With none eligible the result is empty, not a
// physical output.
std::optional<std::string> AppState::chooseOutputDevice(const std::vector<Device>& devices,
    const std::optional<std::string>& stored) const
{
    // These pointers refer into the caller's vector and are used only within this call; what is
    // returned is the UID string.
    std::vector<const Device*> eligible;
    for (const auto& device : devices)
        if (isVirtualLoopbackDevice(device))
            eligible.push_back(&device);
    if (stored)
        for (const auto* device : eligible)
            if (device->uid == *stored)
                return device->uid;
    for (const auto* device : eligible)
        if (localizedCaseInsensitiveContains(device->name, "Hushcaster"))
            return device->uid;
    if (!eligible.empty())
        return eligible.front()->uid;
    return std::nullopt;
}

// A UID that is unknown or belongs to a physical device clears the selection instead of keeping
// the previous one. An empty argument skips the check and clears it too.
void AppState::selectOutputDevice(std::optional<std::string> uid)
{
    if (uid) {
        auto it = std::find_if(outputDevices_.begin(), outputDevices_.end(),
            [&](const Device& d) { return d.uid == *uid; });
        if (it == outputDevices_.end() || !isVirtualLoopbackDevice(*it)) {
            log(DiagLogger::Level::critical, "Pipeline", "rejected unsafe physical output selection uid=" + *uid,
                true);
            uid.reset();
        }
    }
    setSelectedOutputUID(std::move(uid));
}

// Besides replacing the list, this brings the names saved in the microphone tiers up to date,
// matching by UID. An entry whose device is absent keeps its last known name, which
// captureMicDisplayName can still show.
void AppState::refreshInputDevices()
{
    if (!runtimeEnabled_)
        return;
    setInputDevices(sortedByName(AudioDevices::devices(false)));
    // Edits go to a copy, and the setter is called only if a name really changed, so an ordinary
    // refresh leaves the tier list alone.
    auto tiers = micTierList_;
    bool renamed = false;
    for (auto& entry : tiers) {
        auto it = std::find_if(inputDevices_.begin(), inputDevices_.end(),
            [&](const Device& d) { return d.uid == entry.uid; });
        if (it != inputDevices_.end() && it->name != entry.name) {
            entry.name = it->name;
            renamed = true;
        }
    }
    if (renamed)
        setMicTierList(std::move(tiers));
}

// The order of choice is the pinned device, the first available tier entry, the system default
// input, then the first candidate. A pinned device that is unavailable does not stop capture; the
// search simply moves on.
void AppState::resolveCaptureMic()
{
    if (!isConfigured_)
        return;
    // The pointers refer into inputDevices_, so the list must not be replaced until the choice has
    // been copied out as a UID.
    std::vector<const Device*> candidates;
    for (const auto& device : inputDevices_)
        if (isRealCaptureCandidate(device))
            candidates.push_back(&device);
    auto isCandidate = [&](const std::string& uid) {
        return std::any_of(candidates.begin(), candidates.end(), [&](const Device* d) { return d->uid == uid; });
    };

    std::optional<std::string> choice;
    if (const auto& pinned = micSelectionMode_.pinnedUID(); pinned && isCandidate(*pinned)) {
        // The tier list is searched in order, so position is priority: with tiers A, B, C and A
        // unplugged, B wins even if C is the system default.
        choice = *pinned;
    } else if (auto tier = std::find_if(micTierList_.begin(), micTierList_.end(),
                   [&](const MicTierEntry& e) { return isCandidate(e.uid); });
               tier != micTierList_.end()) {
        choice = tier->uid;
    } else {
        // The default is matched by object ID, not UID. If there is no default, or it is not a
        // candidate, the first candidate is used.
        const auto defaultInput = AudioDevices::defaultInputDeviceID();
        auto byDefault = std::find_if(candidates.begin(), candidates.end(),
            [&](const Device* d) { return defaultInput && d->id == *defaultInput; });
        if (byDefault != candidates.end())
            choice = (*byDefault)->uid;
        else if (!candidates.empty())
            choice = candidates.front()->uid;
    }
    // An unchanged result stops here without calling the setter. If no candidate was found, the
    // choice is empty and an earlier selection is cleared.
    if (choice == selectedInputUID_)
        return;
    setSelectedInputUID(std::move(choice));
}

// The loop-back test is repeated at the point of use, so a virtual device is refused even if its
// UID has become the selected input. A selected device that has left the list also gives an empty
// result.
std::optional<AppState::Device> AppState::resolveRealCaptureDevice() const
{
    if (!selectedInputUID_)
        return std::nullopt;
    auto it = std::find_if(inputDevices_.begin(), inputDevices_.end(),
        [&](const Device& d) { return d.uid == *selectedInputUID_; });
    if (it == inputDevices_.end() || isVirtualLoopbackDevice(*it))
        return std::nullopt;
    return *it;
}

std::optional<AppState::Device> AppState::resolvePipelineOutputDevice() const
{
    if (!selectedOutputUID_)
        return std::nullopt;
    auto it = std::find_if(outputDevices_.begin(), outputDevices_.end(),
        [&](const Device& d) { return d.uid == *selectedOutputUID_; });
    if (it == outputDevices_.end())
        return std::nullopt;
    return *it;
}

// With a pin, this names the pinned device even while another microphone is standing in for it.
// The name comes from the live list first, then from the tier list, then from a fixed text.
std::string AppState::captureMicDisplayName() const
{
    if (const auto& pinned = micSelectionMode_.pinnedUID()) {
        for (const auto& device : inputDevices_)
            if (device.uid == *pinned)
                return device.name;
        for (const auto& entry : micTierList_)
            if (entry.uid == *pinned)
                return entry.name;
        return "Pinned device";
    }
    if (auto device = resolveRealCaptureDevice())
        return device->name;
    return "No microphone";
}

bool AppState::isPinnedMicMissing() const
{
    const auto& pinned = micSelectionMode_.pinnedUID();
    return pinned && std::none_of(inputDevices_.begin(), inputDevices_.end(),
                         [&](const Device& d) { return d.uid == *pinned; });
}

// Zero stands for both no usable microphone and a failed channel query, and it makes
// inputChannelSelection fall back to automatic.
int AppState::captureChannelCount() const
{
    auto device = resolveRealCaptureDevice();
    if (!device)
        return 0;
    return AudioDevices::inputChannelCount(device->id).value_or(0);
}

// The stored choice is checked against the current channel count on each read but is not erased
// when it does not fit. It takes effect again once the device reports enough channels.
InputChannelSelection AppState::inputChannelSelection() const
{
    if (!selectedInputUID_)
        return InputChannelSelection::automatic();
    auto it = inputChannelPreferences_.find(*selectedInputUID_);
    if (it == inputChannelPreferences_.end())
        return InputChannelSelection::automatic();
    const InputChannelSelection& stored = it->second;
    const int n = captureChannelCount();
    const int i = stored.index();
    switch (stored.kind()) {
    case InputChannelSelection::Kind::mono:
        return i >= 0 && i < n ? stored : InputChannelSelection::automatic();
    case InputChannelSelection::Kind::stereoPair:
        // The index is the lower channel of the pair, so it needs a neighbour above it. With 2
        // channels only index 0 fits, and with 1 channel no pair does, although mono index 0 still
        // would.
        return i >= 0 && i < n - 1 ? stored : InputChannelSelection::automatic();
    case InputChannelSelection::Kind::automatic:
        break;
    }
    return InputChannelSelection::automatic();
}

// Preferences are kept per input UID, so without a selected input there is nothing to store. The
// new map is published before it is encoded and before the pipeline is reconfigured, since the
// encoder reads the member.
void AppState::setInputChannelSelection(InputChannelSelection selection)
{
    if (!selectedInputUID_)
        return;
    if (auto it = inputChannelPreferences_.find(*selectedInputUID_);
        it != inputChannelPreferences_.end() && it->second == selection)
        return;
    auto preferences = inputChannelPreferences_;
    preferences.insert_or_assign(*selectedInputUID_, selection);
    publish(inputChannelPreferences_, std::move(preferences));
    if (runtimeEnabled_)
        persistEncoded(settings::kInputChannelPreferences,
            [this] { return encodeInputChannelPreferences(inputChannelPreferences_); });
    reconfigurePipeline(false);
}

bool AppState::isBluetooth(std::optional<platform::AudioObjectID> deviceID)
{
    if (!deviceID)
        return false;
    // An empty optional compares unequal to both constants, so an unknown transport counts as not
    // Bluetooth.
    auto transport = transportType(*deviceID);
    return transport == platform::kAudioDeviceTransportTypeBluetooth
        || transport == platform::kAudioDeviceTransportTypeBluetoothLE;
}

// The transport examined is that of the system default output, not of the virtual device selected
// for rendering. It stays empty when it cannot be read, and voiceProcessingRule decides what that
// means.
bool AppState::shouldUseVoiceProcessing() const
{
    std::optional<std::uint32_t> transport;
    if (auto output = AudioDevices::defaultOutputDeviceID())
        transport = transportType(*output);
    return voiceProcessingRule(selectedAEC_, vpioFallbackActive_, transport);
}

} // namespace hushcaster
