#pragma once

// The onboarding window's decisions: the step machine (Continue, Back, the
// microphone permission and completion) and what each scene shows. The
// widgets only draw these and call the actions.
// Threads: main actor.

#include "hushcaster/controller/AppState.h"

#include "platform/dispatch/Executor.h"
#include "platform/system/CaptureAuthorization.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushcaster {

enum class OnboardingScene { welcome, micPermission, driver, inputPicker, voiceTest, apps, popoverTour, done };

// What the flow reaches outside the application state.
struct OnboardingServices {
    std::shared_ptr<AppState> appState;
    platform::CaptureAuthorization& authorization;
    // Where the answer to the system's microphone prompt is handled (the
    // prompt may answer on any thread).
    platform::Executor& main;
    std::function<void()> openPrivacySettings; // the Microphone privacy settings
    std::function<void()> dismiss;             // closes the window "onboarding"
};

// The step counter and the microphone-permission state of one showing of
// the onboarding window. A window shown afresh makes a new flow: step 0,
// the authorization read anew.
class OnboardingFlow : public std::enable_shared_from_this<OnboardingFlow> {
public:
    static constexpr int totalSteps = 8;

    static std::shared_ptr<OnboardingFlow> make(OnboardingServices services);

    int step() const { return step_; }
    platform::AVAuthorizationStatus micStatus() const { return micStatus_; }
    const std::shared_ptr<AppState>& appState() const { return services_.appState; }

    static OnboardingScene sceneFor(int step);
    OnboardingScene scene() const { return sceneFor(step_); }
    static std::string continueTitle(int step, platform::AVAuthorizationStatus status);
    std::string continueTitle() const { return continueTitle(step_, micStatus_); }
    // Welcome is drawn dark; Back is hidden (and does nothing) there.
    bool isDark() const { return step_ == 0; }
    bool canGoBack() const { return step_ > 0; }

    // Continue (button and Return).
    void advance();
    // Back (button and left arrow).
    void goBack();
    // The one-second poll: takes a changed authorization, nothing else.
    void refreshMicStatus();
    // The answer to the system's prompt, on the main actor.
    void handleAccessResult(bool granted);

    // Runs after step or micStatus changed (the window redraws).
    std::function<void()> onChange;

private:
    explicit OnboardingFlow(OnboardingServices services);
    void setStep(int step);

    OnboardingServices services_;
    int step_ = 0;
    platform::AVAuthorizationStatus micStatus_;
};

// ---- progress dots ------------------------------------------------------------------

struct ProgressDot {
    double width;  // 18 for the current step, 5 otherwise; always 5 high
    bool filled;   // i <= step: the strong colour
};
std::vector<ProgressDot> progressDots(int step, int total);

// ---- shared pieces --------------------------------------------------------------------

// One piece of a title; accent pieces take BrandColors.accentDeep.
struct TitlePiece {
    std::string text;
    bool accent = false;
};
std::string joined(const std::vector<TitlePiece>& pieces);

struct OnbBullet {
    std::uint64_t id; // unique per bullet made, so equal texts stay two rows
    std::string icon;
    std::string label;
    static OnbBullet make(std::string icon, std::string label);
};

// The text column of the two-column scenes.
struct OnbTwoColumnText {
    std::string kicker;
    std::vector<TitlePiece> title;
    std::string copy;
    std::optional<std::vector<OnbBullet>> bullets;
};

// ---- welcome ---------------------------------------------------------------------------

namespace WelcomeText {
inline constexpr std::string_view kicker = "HUSHCASTER";
inline constexpr std::string_view titleLine1 = "Your voice.";
inline constexpr std::string_view titleLine2 = "Without the room.";
inline constexpr std::string_view subtitle =
    "Real-time neural noise suppression for every call, stream and recording. Runs locally on your Mac.";
} // namespace WelcomeText

struct MiniWaveCardContent {
    std::string label;
    std::string sub;
    bool mint; // the bars in mint; otherwise white at 55 %
    double seed;
};
std::array<MiniWaveCardContent, 2> welcomeCards();

// One bar of ProceduralBars: x, y, width 2, height, in the canvas.
struct BarRect {
    double x, y, width, height;
};
// The bars for a canvas of w × h at t seconds since 1 January 2001.
std::vector<BarRect> proceduralBars(double w, double h, double t, double seed, int bars);
// Seconds since 1 January 2001 of the wall clock.
double secondsSinceReferenceDate();

// ---- permission and driver --------------------------------------------------------------

bool isMicrophoneBlocked(platform::AVAuthorizationStatus status);
OnbTwoColumnText micPermissionText(platform::AVAuthorizationStatus status);
OnbTwoColumnText driverText();

struct HopContent {
    std::string icon;
    std::string title;
    std::string sub;
    bool highlight;
};
// The three hops of the signal path; the last one tells whether the
// virtual device exists.
std::array<HopContent, 3> driverHops(bool present);

namespace DriverScene {
// Some output device's name contains the product word, in any case.
bool isDriverPresent(const AppState& state);
// Lists the devices again (normal launch only).
void recheck(AppState& state);
} // namespace DriverScene

// ---- input picker -----------------------------------------------------------------------

OnbTwoColumnText inputPickerText();

struct DeviceRowContent {
    AppState::Device device;
    bool active;
    std::string caption() const { return active ? "Selected" : "Tap to select"; }
};

namespace InputDeviceList {
inline constexpr std::string_view kEmpty = "No input devices detected";
inline constexpr std::string_view kRefresh = "Refresh";
// The physical input devices in list order; the one captured now is active.
std::vector<DeviceRowContent> rows(const AppState& state);
// "No input devices detected" shows only when no input device exists at all.
bool showsEmptyText(const AppState& state);
void pin(AppState& state, const AppState::Device& device);
void refresh(AppState& state);
} // namespace InputDeviceList

// ---- apps --------------------------------------------------------------------------------

OnbTwoColumnText appsText();
struct AppRow {
    std::string name;
    std::string icon;
    std::string path;
};
std::array<AppRow, 4> callApps();
inline constexpr std::string_view kAppTag = "Hushcaster";

// ---- popover tour ------------------------------------------------------------------------

enum class TourSide { left, right };
struct TourAnnotation {
    TourSide side;
    double top; // distance from the column's top
    std::string title;
    std::string text;
};
namespace TourText {
inline constexpr std::string_view kicker = "TOUR";
inline constexpr std::string_view subtitle =
    "Click the waveform near the clock to open this. Here's what each part does.";
std::vector<TitlePiece> title();
} // namespace TourText
std::array<TourAnnotation, 6> tourAnnotations();

struct MockChipContent {
    std::string label;
    std::string icon;
    bool active;
    std::optional<double> fixedWidth;
};
// The picture's chips, row by row (rows 4 and 5).
std::array<std::array<MockChipContent, 2>, 2> mockChipRows();
namespace PopoverMockText {
inline constexpr std::string_view status = "CLEAN SIGNAL";
inline constexpr std::string_view title = "Hushcaster";
inline constexpr std::string_view inValue = "\u221231";
inline constexpr std::string_view outValue = "\u221232";
inline constexpr std::string_view pill = "VPIO";
inline constexpr std::string_view microphone = "MacBook Pro Microphone";
inline constexpr std::string_view routing = "Routing";
inline constexpr std::string_view arrow = "\u2192";
inline constexpr std::array<std::string_view, 3> keyCaps{"\u2318", "\u21e7", "M"};
} // namespace PopoverMockText

// ---- done ----------------------------------------------------------------------------------

namespace DoneText {
inline constexpr std::string_view heading1 = "Setup reviewed.";
inline constexpr std::string_view heading2 = "Check your next call.";
inline constexpr std::string_view body =
    "Select Hushcaster in your call app and check its input meter. A completed setup guide does not confirm that "
    "the call app is receiving audio. Voice testing is always available in Settings \u2192 Audio.";
inline constexpr std::array<std::string_view, 3> keys{"\u2318", "\u21e7", "M"};
inline constexpr std::string_view shortcutLabel = "Quick mute \u2014 the only hotkey you need";
} // namespace DoneText

// The check badge: 40 % size and transparent until popped, then full.
struct BadgeLook {
    double scale;
    double opacity;
};
BadgeLook doneBadge(double popProgress);

} // namespace hushcaster
