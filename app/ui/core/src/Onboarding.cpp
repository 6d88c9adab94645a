/*
 * Runs the onboarding flow and supplies the texts, rows and bar shapes of its scenes.
 * OnboardingFlow holds a step number and a cached microphone status; advance() acts on the two,
 * and changes are reported through onChange. The microphone step lets the user move forward only
 * with access, asking for it or opening the privacy settings as the status requires. The content
 * functions build fresh values from their arguments or from AppState, and the device scenes share
 * their refresh with InputDeviceMenu.
 */
#include "hushcaster/ui/Onboarding.h"

#include "hushcaster/controller/DeviceNames.h"
#include "hushcaster/ui/InputDeviceMenu.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace hushcaster {

using platform::AVAuthorizationStatus;

// ---- the flow ---------------------------------------------------------------------------

std::shared_ptr<OnboardingFlow> OnboardingFlow::make(OnboardingServices services)
{
    // A flow has to be owned by a shared_ptr: advance() uses weak_from_this(), which would
    // otherwise give an empty pointer, and the answer to the permission request would be dropped.
    return std::shared_ptr<OnboardingFlow>(new OnboardingFlow(std::move(services)));
}

OnboardingFlow::OnboardingFlow(OnboardingServices services)
    : services_(std::move(services)), micStatus_(services_.authorization.authorizationStatus())
{
}

// The default catches every number not listed, so step 7 and anything out of range show the done
// scene.
OnboardingScene OnboardingFlow::sceneFor(int step)
{
    switch (step) {
    case 0: return OnboardingScene::welcome;
    case 1: return OnboardingScene::micPermission;
    case 2: return OnboardingScene::driver;
    case 3: return OnboardingScene::inputPicker;
    case 4: return OnboardingScene::voiceTest;
    case 5: return OnboardingScene::apps;
    case 6: return OnboardingScene::popoverTour;
    default: return OnboardingScene::done;
    }
}

// The title has to promise what advance() does at the same step. At step 1 that depends on the
// status: authorized moves on, a blocked microphone leads to System Settings, and otherwise the
// system is asked.
std::string OnboardingFlow::continueTitle(int step, AVAuthorizationStatus status)
{
    if (step == 0)
        return "Get started";
    if (step == 2)
        return "Continue";
    if (step == 1) {
        if (status == AVAuthorizationStatus::authorized)
            return "Continue";
        if (isMicrophoneBlocked(status))
            return "Open System Settings";
        return "Allow microphone";
    }
    if (step == totalSteps - 1)
        return "Open Hushcaster";
    return "Continue";
}

// Handles one press of the main button. Steps other than the microphone step and the last one
// simply move on by one.
void OnboardingFlow::advance()
{
    if (step_ == 1) {
        if (isMicrophoneBlocked(micStatus_)) {
            if (services_.openPrivacySettings)
                services_.openPrivacySettings();
            // The step stays where it is; refreshMicStatus() has to pick up a changed status
            // before a later press can move on.
            return;
        }
        if (micStatus_ != AVAuthorizationStatus::authorized) {
            // The answer may come on any thread; it is handled on the main
            // actor, and only while this flow (its window) still exists.
            std::weak_ptr<OnboardingFlow> weak = weak_from_this();
            // Taken out of services_ here so that the callback can post without touching the flow,
            // which may be gone when the answer comes. The executor itself must outlive the
            // request.
            platform::Executor& main = services_.main;
            services_.authorization.requestAccess([weak, &main](bool granted) {
                main.post([weak, granted] {
                    if (auto self = weak.lock())
                        self->handleAccessResult(granted);
                });
            });
            // Nothing moves yet: handleAccessResult() takes the step once access is granted.
            return;
        }
    }
    if (step_ == totalSteps - 1) {
        // Asks for the live status instead of trusting micStatus_, since access can change after
        // step 1. Without access the window is still dismissed, but onboarding is not marked as
        // completed.
        if (services_.authorization.authorizationStatus() == AVAuthorizationStatus::authorized)
            services_.appState->setOnboardingCompleted(true);
        if (services_.dismiss)
            services_.dismiss();
        return;
    }
    setStep(step_ + 1);
}

// Going back from step 0 does nothing and does not call onChange.
void OnboardingFlow::goBack()
{
    if (step_ > 0)
        setStep(step_ - 1);
}

// Picks up a change made outside the app, such as access switched on in System Settings. An
// unchanged status returns early, so repeated calls cause no needless redraws through onChange.
void OnboardingFlow::refreshMicStatus()
{
    const auto status = services_.authorization.authorizationStatus();
    if (status == micStatus_)
        return;
    micStatus_ = status;
    if (onChange)
        onChange();
}

void OnboardingFlow::handleAccessResult(bool granted)
{
    // Read again from the system instead of being derived from granted, so that after a refusal
    // the button title and the text follow the actual status.
    micStatus_ = services_.authorization.authorizationStatus();
    if (granted) {
        services_.appState->reconfigurePipeline(false);
        // Raised directly instead of through setStep(), so onChange fires once, when both the
        // status and the step are up to date.
        step_ += 1;
    }
    if (onChange)
        onChange();
}

void OnboardingFlow::setStep(int step)
{
    step_ = step;
    if (onChange)
        onChange();
}

// The current dot is wide, and the dots up to and including it are filled. Step 1 of 3 gives 5
// filled, 18 filled, 5 unfilled.
std::vector<ProgressDot> progressDots(int step, int total)
{
    std::vector<ProgressDot> dots;
    for (int i = 0; i < total; ++i)
        dots.push_back({i == step ? 18.0 : 5.0, i <= step});
    return dots;
}

// ---- shared pieces ----------------------------------------------------------------------

std::string joined(const std::vector<TitlePiece>& pieces)
{
    // No separator is added, so the pieces must carry their own spaces and punctuation.
    std::string text;
    for (const auto& piece : pieces)
        text += piece.text;
    return text;
}

// Each bullet gets an id of its own for the life of the process, so building the same text twice
// gives equal labels with different ids. Relaxed ordering is enough, as the counter guards no
// other data.
OnbBullet OnbBullet::make(std::string icon, std::string label)
{
    static std::atomic<std::uint64_t> next{1};
    return {next.fetch_add(1, std::memory_order_relaxed), std::move(icon), std::move(label)};
}

// ---- welcome ----------------------------------------------------------------------------

std::array<MiniWaveCardContent, 2> welcomeCards()
{
    return {{{"BEFORE", "Keyboard \u00b7 fan \u00b7 room", false, 1.2}, {"AFTER", "Clean voice only", true, 0.5}}};
}

// Lays out bars 2 points wide, centred vertically, from the left edge to the right one. A count of
// zero or less gives an empty list.
std::vector<BarRect> proceduralBars(double w, double h, double t, double seed, int bars)
{
    std::vector<BarRect> out;
    if (bars <= 0)
        return out;
    const double n = bars;
    // The distance between the left edges of neighbouring bars. For w = 100 and 11 bars it is 78 /
    // 10 + 2 = 9.8, so the last bar starts at 98 and ends at 100. The max() avoids a division by
    // zero for a single bar.
    const double pitch = (w - 2 * n) / std::max(n - 1, 1.0) + 2;
    out.reserve(std::size_t(bars));
    for (int i = 0; i < bars; ++i) {
        // The height as a share of h. The sine moves with time and is shifted by 0.37 per bar, so
        // the pattern travels; 0.28 is the floor, and the swing shrinks by up to 35% towards the
        // ends. With 10 bars, a seed of 1 and the sine at its peak, the middle bar (i = 5) reaches
        // 0.45 + 0.28 = 0.73 and the first 0.2925 + 0.28 = 0.5725.
        const double a = (std::abs(std::sin(2.2 * t + 0.37 * i)) * 0.45 * (1 - 0.35 * std::abs(i - n / 2) / (n / 2))
                             + 0.28)
            * seed;
        // Caps the bar at the full height, which matters only for seeds above about 1.37, as the
        // bracket never exceeds 0.73.
        const double b = a > 1 ? h : a * h;
        out.push_back({i * pitch, (h - b) / 2, 2, b});
    }
    return out;
}

double secondsSinceReferenceDate()
{
    // 1 January 2001 00:00 UTC is 978,307,200 seconds after the Unix epoch.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - 978307200.0;
}

// ---- permission and driver --------------------------------------------------------------

bool isMicrophoneBlocked(AVAuthorizationStatus status)
{
    // The button title, advance() and the permission text all use this test, which keeps them in
    // agreement. A status not yet determined is not blocked, because the system can still be
    // asked.
    return status == AVAuthorizationStatus::restricted || status == AVAuthorizationStatus::denied;
}

OnbTwoColumnText micPermissionText(AVAuthorizationStatus status)
{
    const bool blocked = isMicrophoneBlocked(status);
    OnbTwoColumnText text;
    text.kicker = "PERMISSION \u00b7 1 OF 2";
    if (blocked) {
        text.title = {{"Microphone access is "}, {"blocked", true}, {"."}};
        text.copy = "Hushcaster can't capture audio without microphone access. Open System Settings \u2192 Privacy & "
                    "Security \u2192 Microphone, enable Hushcaster, then return here \u2014 this step unlocks "
                    "automatically.";
    } else {
        text.title = {{"We'll need your "}, {"microphone", true}, {"."}};
        text.copy = "Hushcaster reads your microphone's raw audio, runs it through a neural denoiser entirely on "
                    "this device, and routes the clean result to the apps you pick. Your audio stays on this Mac.";
    }
    text.bullets = std::vector<OnbBullet>{
        OnbBullet::make("lock.fill", "Processed locally \u2014 no audio is sent anywhere."),
        OnbBullet::make("mic.fill", "You can revoke access any time in System Settings."),
    };
    // The bullets are the same in both cases; only the title and the copy depend on the status.
    return text;
}

OnbTwoColumnText driverText()
{
    OnbTwoColumnText text;
    text.kicker = "PERMISSION \u00b7 2 OF 2";
    text.title = {{"A tiny "}, {"virtual audio device", true}, {"."}};
    text.copy = "To send clean audio into Zoom, Discord or OBS, macOS needs a virtual microphone it can route to. "
                "Hushcaster installs one \u2014 it shows up in your apps like a normal USB mic.";
    text.bullets = std::vector<OnbBullet>{
        OnbBullet::make("lock.fill", "Private local audio driver, installed on this Mac."),
        OnbBullet::make("arrow.counterclockwise", "Uninstalled in one click with a terminal command."),
    };
    return text;
}

std::array<HopContent, 3> driverHops(bool present)
{
    return {{
        {"mic.fill", "Your microphone", "Built-in or USB", false},
        {"cpu", "Hushcaster engine", "Neural denoise \u00b7 local", true},
        present ? HopContent{"speaker.wave.2.fill", "Hushcaster virtual mic", "Appears in Zoom, Discord, \u2026", false}
                : HopContent{"speaker.wave.2.fill", "Virtual mic not installed", "Run the installer pkg", false},
    }};
}


// Looks for the name in the output devices as the state last listed them, in any letter case and
// anywhere within the name. A driver installed since then is found only after recheck().
bool DriverScene::isDriverPresent(const AppState& state)
{
    const auto& devices = state.outputDevices();
    return std::any_of(devices.begin(), devices.end(),
        [](const AppState::Device& d) { return caseInsensitiveContains(d.name, "Hushcaster"); });
}

// Uses the menu's refresh, so it has no effect while the runtime is disabled.
void DriverScene::recheck(AppState& state) { InputDeviceMenu::refreshDevices(state); }

// ---- input picker -----------------------------------------------------------------------

OnbTwoColumnText inputPickerText()
{
    return {"SETUP \u00b7 1 OF 2", {{"Pick the "}, {"microphone", true}, {" you use."}},
        "We'll capture from this source. You can change it any time from the menu bar.", std::nullopt};
}

// Virtual loopback devices are left out, as in the menu. The mark follows selectedInputUID(),
// whereas the menu compares the pinned UID; with no selected input, no row is marked.
std::vector<DeviceRowContent> InputDeviceList::rows(const AppState& state)
{
    std::vector<DeviceRowContent> rows;
    for (const auto& device : state.inputDevices())
        if (!AppState::isVirtualLoopbackDevice(device))
            rows.push_back({device, state.selectedInputUID() && *state.selectedInputUID() == device.uid});
    return rows;
}

bool InputDeviceList::showsEmptyText(const AppState& state) { return state.inputDevices().empty(); }

// Makes the same change as pinning from the menu, so choosing a row here ends tier-list selection.
void InputDeviceList::pin(AppState& state, const AppState::Device& device)
{
    state.setMicSelectionMode(AppState::MicSelectionMode::pinned(device.uid));
}

void InputDeviceList::refresh(AppState& state) { InputDeviceMenu::refreshDevices(state); }

// ---- apps -------------------------------------------------------------------------------

OnbTwoColumnText appsText()
{
    return {"SETUP \u00b7 2 OF 2", {{"Use it in your "}, {"calling apps", true}, {"."}},
        "In Zoom, Discord, Meet \u2014 whatever you use \u2014 pick Hushcaster as the microphone. That's it. Your "
        "teammates hear only you.",
        std::nullopt};
}

std::array<AppRow, 4> callApps()
{
    return {{
        {"Zoom", "video.fill", "Settings \u203a Audio \u203a Microphone"},
        {"Telegram", "paperplane.fill", "Settings \u203a General \u203a Call settings \u203a Input Device"},
        {"Discord", "bubble.left.fill", "User Settings \u203a Voice & Video \u203a Input Device"},
        {"Google Meet", "video.bubble.fill", "Settings (\u2699) \u203a Audio \u203a Microphone"},
    }};
}

// ---- popover tour -----------------------------------------------------------------------

std::vector<TitlePiece> TourText::title() { return {{"Your menu bar "}, {"dashboard", true}, {"."}}; }

std::array<TourAnnotation, 6> tourAnnotations()
{
    return {{
        {TourSide::left, 6, "STATUS", "Pill shows clean signal, passthrough or muted."},
        {TourSide::left, 90, "ECHO CANCEL", "Auto = on for speakers, off in headphones."},
        {TourSide::left, 220, "MIC SOURCE",
            "Pick the mic to capture from. Lock pins Hushcaster as the system default input."},
        {TourSide::right, 6, "MASTER TOGGLE", "Flips denoising on or off. Big mint switch."},
        {TourSide::right, 56, "LEVEL METER", "Live waveform plus in/out dB. Both wiggle when you talk."},
        {TourSide::right, 162, "CHIPS + MUTE", "Pick the engine, echo mode, and instant \u2318\u21e7M mute."},
    }};
}

std::array<std::array<MockChipContent, 2>, 2> mockChipRows()
{
    return {{
        {{{"Noise Suppression", "waveform", true, std::nullopt}, {"Off", "nosign", false, 50.0}}},
        {{{"AEC \u00b7 Auto", "waveform", true, std::nullopt}, {"Mute", "mic.slash", false, 50.0}}},
    }};
}

// ---- done -------------------------------------------------------------------------------

BadgeLook doneBadge(double popProgress)
{
    // The spring overshoots: the scale follows it past 1, the opacity stops
    // at 1.
    return {0.4 + 0.6 * popProgress, std::clamp(popProgress, 0.0, 1.0)};
}

} // namespace hushcaster
