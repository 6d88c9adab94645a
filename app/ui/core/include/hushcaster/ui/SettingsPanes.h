#pragma once

// The view models of the settings window and its panes: each decides what
// its pane shows (as a PaneLayout) and performs its actions on AppState. The
// widgets only draw the description and call the actions.
// Threads: main actor. Each model lives as long as its pane: a pane shown
// afresh gets a new model with the starting values.

#include "hushcaster/controller/AppState.h"
#include "hushcaster/diagnostics/LogUploader.h"
#include "hushcaster/ui/Navigation.h"
#include "hushcaster/ui/SettingsLayout.h"
#include "hushcaster/ui/UpdaterCoordinator.h"

#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/Task.h"
#include "platform/system/CaptureAuthorization.h"

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hushcaster {

// ---- the window ---------------------------------------------------------------------

// The settings window's own state: the selected section (General when the
// window is made), moved by the sidebar and by the open-section
// notification for as long as the model exists.
class SettingsModel {
public:
    static constexpr std::string_view kTitle = "Hushcaster Settings";
    static constexpr std::string_view kEchoRecoveryNote =
        "Echo recovery is paused after repeated failures. Audio continues without Echo. Change the output device "
        "or switch Echo off and on to try again.";

    explicit SettingsModel(NotificationCenter& center);

    SettingsSection section() const { return section_; }
    // Selects a section (the sidebar); onSectionChanged runs when it changed.
    void select(SettingsSection section);
    // The notification's object: a SettingsSection selects it; anything
    // else is ignored.
    void handleOpenSection(const std::any& object);
    std::function<void()> onSectionChanged;

    // The notes above the pane, in order: the start-up warning, the echo
    // recovery note, the driver update message; each only while it is set.
    static std::vector<std::string> statusNotes(const AppState& state);

private:
    SettingsSection section_ = SettingsSection::general;
    NotificationCenter::Token token_;
};

// ---- General --------------------------------------------------------------------------

class GeneralPaneModel {
public:
    explicit GeneralPaneModel(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

    // The write side of "Launch at login": asks AppState, keeps the failure's
    // text (or clears it on success). The switch shows AppState's value.
    void setLaunchAtLogin(bool enabled);
    const std::optional<std::string>& loginError() const { return loginError_; }

    PaneLayout describe();

private:
    std::shared_ptr<AppState> state_;
    std::optional<std::string> loginError_;
};

// ---- Permissions ----------------------------------------------------------------------

class PermissionsPaneModel {
public:
    static constexpr std::string_view kPrivacyNote =
        "Audio is processed on this Mac and never leaves it. Voice tests and diagnostic exports happen only "
        "when you start them.";

    PermissionsPaneModel(std::shared_ptr<AppState> state, const platform::CaptureAuthorization& authorization,
        std::function<void()> openPrivacySettings);

    static PermissionStatus micStatusFor(platform::AVAuthorizationStatus status);
    // Both statuses, from the authorization and the published output devices
    // (nothing is listed again).
    void refreshMicStatus();
    // Lists the devices again (normal mode only), then refreshMicStatus().
    void refreshDriverStatus();
    PermissionStatus micStatus() const { return micStatus_; }
    PermissionStatus driverStatus() const { return driverStatus_; }

    PaneLayout describe();

private:
    std::shared_ptr<AppState> state_;
    const platform::CaptureAuthorization& authorization_;
    std::function<void()> openPrivacySettings_;
    PermissionStatus micStatus_ = PermissionStatus::pending;
    PermissionStatus driverStatus_ = PermissionStatus::pending;
};

// ---- Microphones (a part of the Audio pane) ------------------------------------------

class MicrophonesSectionModel {
public:
    explicit MicrophonesSectionModel(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

    std::set<std::string> connectedDeviceUIDs() const;
    std::vector<AppState::Device> availableDevices() const;
    bool isPinnedSelection() const;
    // true pins the microphone captured now (nothing when none is); false
    // returns to the tier list.
    void setPinnedSelection(bool pinned);

    // The capture-channel choices for n channels: Automatic, each input,
    // each pair starting at an even input.
    static std::vector<std::pair<std::string, InputChannelSelection>> channelOptions(int channelCount);
    static std::string optionValue(const InputChannelSelection& selection);

    void moveTierEntry(std::size_t index, int by);
    void removeTierEntry(const std::string& uid);
    // Appends the device, unless its UID is listed already (a second click
    // on an Add button before the list is redrawn).
    void addTierEntry(const AppState::Device& device);

    std::vector<GroupContent> groups();

private:
    std::shared_ptr<AppState> state_;
};

// ---- Audio ----------------------------------------------------------------------------

class AudioPaneModel {
public:
    static constexpr std::string_view kInstallDriverOption = "Install Hushcaster driver";
    static constexpr std::string_view kVoiceTestPanel = "voiceTest";

    // restartAudio: the audio-system restart with its dialogs.
    AudioPaneModel(std::shared_ptr<AppState> state, std::function<void()> restartAudio)
        : state_(state), microphones_(std::move(state)), restartAudio_(std::move(restartAudio))
    {
    }

    // The output picker's options: the hint when no virtual output exists,
    // then every virtual output in list order (label: name, value: UID).
    static std::vector<PickerOption> outputOptions(const std::vector<AppState::Device>& outputs);
    // The picker's write: the empty text is no device.
    void selectOutput(const std::string& value);

    MicrophonesSectionModel& microphones() { return microphones_; }
    PaneLayout describe();

private:
    std::shared_ptr<AppState> state_;
    MicrophonesSectionModel microphones_;
    std::function<void()> restartAudio_;
};

// ---- AirPods --------------------------------------------------------------------------

class AirPodsPaneModel {
public:
    explicit AirPodsPaneModel(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

    // A Bluetooth device is the default output, or else the default input.
    static bool isBluetoothRouteActive();
    PaneLayout describe();

private:
    std::shared_ptr<AppState> state_;
};

// ---- About ----------------------------------------------------------------------------

// The diagnostics operations the About pane starts (LogUploader's).
class DiagnosticsJobs {
public:
    virtual ~DiagnosticsJobs() = default;
    // true: saved; false: the user cancelled the save dialog. Throws with
    // the text to show.
    virtual platform::Task<bool> exportArchive(bool lastFiveMinutes) = 0;
    // The server's reference, if any. Throws with the text to show.
    virtual platform::Task<std::optional<std::string>> upload(bool lastFiveMinutes) = 0;
};

// The diagnostics jobs of the application's LogUploader.
class LogUploaderJobs final : public DiagnosticsJobs {
public:
    explicit LogUploaderJobs(LogUploader& uploader) : uploader_(uploader) {}
    platform::Task<bool> exportArchive(bool lastFiveMinutes) override { return uploader_.exportArchive(lastFiveMinutes); }
    platform::Task<std::optional<std::string>> upload(bool lastFiveMinutes) override
    {
        return uploader_.upload(lastFiveMinutes);
    }

private:
    LogUploader& uploader_;
};

// What the About pane reaches outside the application state.
struct AboutServices {
    platform::Executor& main;
    platform::Scheduler& scheduler;
    DiagnosticsJobs& diagnostics;
    std::shared_ptr<UpdaterCoordinator> updater;
    WindowRouter& router;
    std::function<void()> quit;                         // ends the application
    std::function<std::optional<std::filesystem::path>(std::string_view name, std::string_view extension)>
        resource;                                       // a resource of the main bundle
    // Throws (a std::exception saying why) when there is none to be had.
    std::function<std::filesystem::path()> temporaryDirectory;
    // Shows the file in a file manager; later (or at once) tells answered
    // whether one did. answered runs on the main actor, at most once.
    std::function<void(const std::filesystem::path&, std::function<void(bool answered)>)> revealInFileViewer;
    std::function<bool(std::string_view url)> openURL;
    std::string shortVersion;                           // see shortVersion()
};

class AboutPaneModel : public std::enable_shared_from_this<AboutPaneModel> {
public:
    static constexpr std::string_view kNotice =
        "Logs include your computer name and audio-device names. They're sent to our server only when you tap "
        "Send.";
    static constexpr std::string_view kFooter = "Made with care · Open-source driver · Local-first processing";
    static constexpr std::string_view kAcknowledgementsTitle = "Qt, PipeWire & other open-source components";

    static std::shared_ptr<AboutPaneModel> make(std::shared_ptr<AppState> state, AboutServices services);

    // "CFBundleShortVersionString" when present and a text, else "0.0.0".
    static std::string shortVersion(const platform::Bundle& bundle);
    // The support address of AppLinks::supportMail, without "mailto:".
    static std::string supportAddress();

    void quit();
    void reopenOnboarding();
    void checkForUpdates();
    void revealAcknowledgements();
    void revealUninstaller();
    void contactSupport();
    void exportDiagnostics();
    void uploadDiagnostics(bool recentOnly);

    bool diagBusy() const { return diagBusy_; }
    const std::optional<std::string>& diagFlash() const { return diagFlash_; }
    // Runs after a job changed diagBusy or diagFlash (the view redraws).
    std::function<void()> onChange;

    PaneLayout describe();

private:
    AboutPaneModel(std::shared_ptr<AppState> state, AboutServices services);
    void changed();
    // Reveals file; when no file manager answers, the status line says
    // where it is ("<what> <path>").
    void reveal(const std::filesystem::path& file, std::string_view what);

    std::shared_ptr<AppState> state_;
    AboutServices services_;
    bool diagBusy_ = false;
    std::optional<std::string> diagFlash_;
};

} // namespace hushcaster
