/*
 * Holds the application's settings and published state and turns a change into its consequences:
 * storing it, choosing the microphone again, reconfiguring the pipeline or only switching the
 * neural gate. make() builds the object and then runs initialize(), which loads the settings
 * before it reads the devices and installs the observers. The setters share a pattern: publish()
 * assigns the field and hands back the old value, and the follow-up work is skipped when
 * runtimeEnabled_ is false. The remaining code derives the neural processing state, posts error
 * notifications, and decides on default-input enforcement and echo cancellation.
 */
#include "hushcaster/controller/AppState.h"

#include "hushcaster/controller/AirPodsMuteControl.h"
#include "hushcaster/controller/AppStateSettings.h"
#include "hushcaster/controller/HotkeyManager.h"
#include "hushcaster/controller/MetricsFlush.h"
#include "hushcaster/controller/DeviceNames.h"

#include "platform/foundation/UUID.h"

#include <algorithm>
#include <chrono>

namespace hushcaster {

using namespace std::chrono_literals;
using platform::UserDefaults;

// ---- construction ---------------------------------------------------------------------

std::shared_ptr<AppState> AppState::make(bool runtimeEnabled, AppStateServices services)
{
    // Construction takes two steps because initialize() can reach weak_from_this() through
    // applyDockVisibility(), and that pointer is empty until a shared_ptr owns the object.
    std::shared_ptr<AppState> state(new AppState(runtimeEnabled, std::move(services)));
    state->initialize();
    return state;
}

// The parameter is moved into services_ first and the other members are built from services_, not
// from the emptied parameter. Members are initialized in declaration order, so services_ has to
// stay declared ahead of them.
AppState::AppState(bool runtimeEnabled, AppStateServices services)
    : services_(std::move(services))
    , clocksLease_(std::make_shared<ClocksLease>(services_.clocks))
    , runtimeEnabled_(runtimeEnabled)
    , levelMonitor_(LevelMonitor::make(true, {services_.main, services_.scheduler, services_.log}))
    , hotkeyManager_(HotkeyManager::make({services_.main, services_.scheduler, services_.hotKeys, services_.osLog}))
    , airpodsMuteControl_(AirPodsMuteControl::make(
          {services_.main, services_.remoteCommands, services_.nowPlaying, services_.log}))
{
}

void AppState::initialize()
{
    // Settings are loaded in the passive mode too, where the fallbacks apply. Nothing below the
    // return runs in that mode: no device lists, no login item, no observers.
    loadSettings();
    if (!runtimeEnabled_)
        return;
    refreshOutputDevices();
    refreshInputDevices();
    // Registration comes before the status is read, so that launchAtLogin_ already reflects a
    // login item added on this first launch.
    registerLoginItemOnFirstLaunch();
    launchAtLogin_ = services_.loginItem.status() == platform::SMAppServiceStatus::enabled;
    applyDockVisibility();
    // Until this flag is set, notifyError() and enforceDefaultInput() return at once, so status
    // and device changes during loading neither post a notification nor touch the system's default
    // input.
    isConfigured_ = true;
    installObserversAndMonitors();
}

AppState::~AppState()
{
    // The lease is shared, so a copy of it can outlive this object; it is revoked before the tasks
    // are cancelled.
    clocksLease_->revoke();
    if (pipelineDeadlineTask_)
        pipelineDeadlineTask_.cancel();
    if (watchdogTask_)
        watchdogTask_.cancel();
    if (reconfigureTask_)
        reconfigureTask_.cancel();
    if (pipelineBuildTask_)
        pipelineBuildTask_.cancel();
    if (vpioFallbackRetryTask_)
        vpioFallbackRetryTask_.cancel();
}

// Loading assigns the fields directly: only the tier-list setter and the
// selection-mode observer run here, so loading never writes a setting back
// that it did not mean to (routing every value through its observer would,
// for instance, store IsDenoising=false whenever StartOnLaunch is false).
namespace {

bool read(const UserDefaults& d, const settings::Setting<bool>& setting)
{
    // boolean() returns a plain bool, so it cannot tell an absent key from a stored false. A
    // setting that falls back to true is therefore read as an object, and value_or(true) covers
    // both an absent value and one that is not a Boolean.
    return setting.fallback ? UserDefaults::asBool(d.object(setting.key)).value_or(true) : d.boolean(setting.key);
}

template <class E>
E read(const UserDefaults& d, const settings::Setting<E>& setting)
{
    // Text that matches no raw value ends at the setting's fallback. A stored "Auto" for the
    // echo-cancellation mode does not equal "auto", for example, and becomes automatic only
    // because that is the fallback.
    return fromRawValue<E>(d.string(setting.key).value_or("")).value_or(setting.fallback);
}

} // namespace

// Reads the stored settings into the fields. The microphone selection is settled last: a stored
// mode first, then a pin made from the single-device key, then the tier list.
void AppState::loadSettings()
{
    namespace key = settings;
    MicSelectionMode mode = MicSelectionMode::tierList();
    if (!runtimeEnabled_) {
        // The fields hold their settings' fallbacks from construction on.
        setMicTierList({});
    } else {
        UserDefaults& d = services_.defaults;
        selectedEngine_ = read(d, key::selectedEngine);
        selectedAEC_ = read(d, key::selectedAECMode);
        processingActivationMode_ = read(d, key::processingActivationMode);
        startOnLaunch_ = read(d, key::startOnLaunch);
        // startOnLaunch_ has to be read before this line. When it is false, denoising starts off
        // and the stored value is not even looked at.
        isDenoising_ = startOnLaunch_ && read(d, key::isDenoising);
        showInDock_ = read(d, key::showInDock);
        notifyOnErrors_ = read(d, key::notifyOnErrors);
        onboardingCompleted_ = read(d, key::onboardingCompleted);
        enforceMic_ = read(d, key::enforceMic);
        airpodsMuteControlEnabled_ = read(d, key::airPodsMuteControl);
        appearance_ = read(d, key::appearance);

        auto text = [&d](std::string_view k) -> std::optional<std::string> {
            if (auto data = d.data(k))
                return std::string(data->begin(), data->end());
            return std::nullopt;
        };
        std::vector<MicTierEntry> tiers;
        if (auto json = text(key::kMicTierList)) {
            try {
                tiers = decodeMicTierList(*json);
            } catch (const SettingsDecodingError&) {
            }
        }
        // An undecodable list arrives here as an empty one. The setter stores whatever it is
        // given, so the empty list then replaces the undecodable data.
        setMicTierList(std::move(tiers));

        if (auto json = text(key::kInputChannelPreferences)) {
            try {
                // A decoding error is thrown before the assignment, so the field keeps the value
                // it had and nothing is written back.
                inputChannelPreferences_ = decodeInputChannelPreferences(*json);
            } catch (const SettingsDecodingError&) {
            }
        }
        std::optional<MicSelectionMode> stored;
        if (auto json = text(key::kMicSelectionMode)) {
            try {
                stored = MicSelectionMode::fromJSON(*json);
            } catch (const SettingsDecodingError&) {
            }
        }
        // A stored mode wins even if a device UID is stored as well. Without a usable mode, a UID
        // under the single-device key becomes a pin on that device; with neither, the tier list
        // stays in force.
        if (stored)
            mode = *stored;
        else if (auto uid = d.string(key::kSelectedInputDeviceUID))
            mode = MicSelectionMode::pinned(*uid);
    }
    publish(micSelectionMode_, mode);
    // The observer is given the tier-list mode as the old value, whatever the field held. A loaded
    // pin therefore counts as a change and runs resolveCaptureMic(), while a loaded tier-list mode
    // is only stored.
    micSelectionModeDidSet(MicSelectionMode::tierList());
    if (runtimeEnabled_)
        persistMicSelectionMode();
}

void AppState::registerLoginItemOnFirstLaunch()
{
    if (services_.defaults.boolean(settings::kDidInitialLoginRegistration))
        return;
    // The flag is written before the attempt, so a registration that fails or is interrupted is
    // not repeated at the next launch. The check of lastWriteError() below depends on this write
    // having been tried.
    services_.defaults.set(settings::kDidInitialLoginRegistration, true);
    // Settings lost to a damaged file are no first launch: the user may have
    // removed the login item long ago.
    if (services_.defaults.lostStoredValues()) {
        log(DiagLogger::Level::info, "Settings", "settings reset after a damaged file: the login item is left as it is",
            false);
        return;
    }
    // An attempt that cannot be recorded would be repeated at every launch,
    // undoing a removal by the user each time: none is made.
    if (services_.defaults.lastWriteError()) {
        log(DiagLogger::Level::info, "Settings", "settings cannot be saved: the login item is left as it is", false);
        return;
    }
    try {
        services_.loginItem.registerService();
    } catch (const std::exception&) {
        // Attempted once per user account, and never again.
    }
}

// ---- persistence helpers ------------------------------------------------------------

void AppState::persistBool(std::string_view key, bool value)
{
    services_.defaults.set(key, value);
}

void AppState::persistString(std::string_view key, std::string_view value)
{
    services_.defaults.set(key, std::string(value));
}

// No value removes the key instead of storing empty text. loadSettings() would take any text under
// the input device's key for the UID of a pinned microphone.
void AppState::persistOptionalString(std::string_view key, const std::optional<std::string>& value)
{
    if (value)
        services_.defaults.set(key, *value);
    else
        services_.defaults.removeObject(key);
}

// A value that cannot be encoded (a device name that is not UTF-8) is not
// written: the one in memory stays, and the first failure per key is logged.
void AppState::persistEncoded(std::string_view key, const std::function<std::string()>& encode)
{
    try {
        // encode() finishes before set() is entered, so when it throws, the value already stored
        // under the key is untouched.
        services_.defaults.set(key, UserDefaults::dataFromString(encode()));
    } catch (const SettingsEncodingError& e) {
        if (unsavedSettingsReported_.insert(std::string(key)).second)
            log(DiagLogger::Level::error, "Settings", std::string(key) + " not saved: " + e.what(), false);
    }
}

void AppState::persistMicTierList()
{
    persistEncoded(settings::kMicTierList, [this] { return encodeMicTierList(micTierList_); });
}

void AppState::persistMicSelectionMode()
{
    persistEncoded(settings::kMicSelectionMode, [this] { return micSelectionMode_.toJSON(); });
}

void AppState::log(DiagLogger::Level level, std::string_view category, const std::string& message, bool critical) const
{
    if (services_.log)
        services_.log(level, category, message, critical);
}

void AppState::logMetrics(const PipelineEngine::MetricsSnapshot& s, std::string_view window, bool stuck) const
{
    // One judgement supplies both the level and the critical flag, so the two cannot disagree.
    const bool critical = metricsFlushIsCritical(s, stuck);
    log(critical ? DiagLogger::Level::critical : DiagLogger::Level::info, "Audio", metricsFlushLine(s, window), critical);
}

// ---- setters and their observers ---------------------------------------------------------

void AppState::setStatus(Status value)
{
    auto old = publish(status_, std::move(value));
    statusDidSet(old);
}

void AppState::statusDidSet(const Status& old)
{
    // Statuses compare by case and message, so moving from one error to an error with another
    // message notifies again, while setting the same error twice does not.
    if (!runtimeEnabled_ || status_ == old)
        return;
    if (status_.isError())
        notifyError(status_.message());
}

void AppState::setSelectedOutputUID(std::optional<std::string> value)
{
    auto old = publish(selectedOutputUID_, std::move(value));
    selectedOutputUIDDidSet(old);
}

void AppState::selectedOutputUIDDidSet(const std::optional<std::string>& old)
{
    if (!runtimeEnabled_)
        return;
    // The value is stored even when it is unchanged; only a real change retargets the demand
    // monitor and reconfigures the pipeline.
    persistOptionalString(settings::kSelectedOutputDeviceUID, selectedOutputUID_);
    if (selectedOutputUID_ == old)
        return;
    if (virtualMicDemandMonitor_)
        virtualMicDemandMonitor_->setTargetUID(selectedOutputUID_);
    reconfigurePipeline(false);
}

void AppState::setInputDevices(std::vector<Device> value)
{
    publish(inputDevices_, std::move(value));
    inputDevicesDidSet();
}

void AppState::inputDevicesDidSet()
{
    // The UID is worked out afresh for each list, so a virtual microphone that has disappeared
    // leaves none behind. If several names match, the first device in the list wins.
    hushcasterVirtualMicUID_.reset();
    for (const auto& device : inputDevices_) {
        if (localizedCaseInsensitiveContains(device.name, "Hushcaster")) {
            hushcasterVirtualMicUID_ = device.uid;
            break;
        }
    }
}

void AppState::setSelectedInputUID(std::optional<std::string> value)
{
    auto old = publish(selectedInputUID_, std::move(value));
    selectedInputUIDDidSet(old);
}

void AppState::selectedInputUIDDidSet(const std::optional<std::string>& old)
{
    if (!runtimeEnabled_)
        return;
    persistOptionalString(settings::kSelectedInputDeviceUID, selectedInputUID_);
    if (selectedInputUID_ == old)
        return;
    // A new microphone gives voice processing a fresh start. The pending retry and the fallback
    // have to be cleared before the pipeline is reconfigured, because voiceProcessingRule()
    // refuses voice processing while a fallback is active. Enforcement is looked at last, since it
    // depends on whether voice processing is in use.
    resetVPIOFallbackRetry();
    setVpioFallbackActive(false);
    reconfigurePipeline(false);
    enforceDefaultInput();
}

void AppState::setMicTierList(std::vector<MicTierEntry> value)
{
    auto old = publish(micTierList_, std::move(value));
    if (!runtimeEnabled_)
        return;
    persistMicTierList();
    // The lists are compared entry by entry and in order, so swapping two microphones or renaming
    // one also chooses the capture microphone again.
    if (micTierList_ != old)
        resolveCaptureMic();
}

void AppState::setMicSelectionMode(MicSelectionMode value)
{
    auto old = publish(micSelectionMode_, std::move(value));
    micSelectionModeDidSet(old);
}

void AppState::micSelectionModeDidSet(const MicSelectionMode& old)
{
    if (!runtimeEnabled_)
        return;
    persistMicSelectionMode();
    if (micSelectionMode_ != old)
        resolveCaptureMic();
}

void AppState::setSelectedEngine(Engine value)
{
    auto old = publish(selectedEngine_, value);
    if (!runtimeEnabled_)
        return;
    persistString(settings::kSelectedEngine, rawValue(selectedEngine_));
    // While denoising is off, the choice is only stored; setIsDenoising() reads it when denoising
    // is turned on.
    if (selectedEngine_ != old && isDenoising_)
        reconfigurePipeline(false);
}

void AppState::setSelectedAEC(AECMode value)
{
    auto old = publish(selectedAEC_, value);
    if (!runtimeEnabled_)
        return;
    persistString(settings::kSelectedAECMode, rawValue(selectedAEC_));
    if (selectedAEC_ == old)
        return;
    // A fallback entered under the previous mode would still rule out voice processing under the
    // new one, so it is cleared before the pipeline is reconfigured.
    resetVPIOFallbackRetry();
    setVpioFallbackActive(false);
    reconfigurePipeline(false);
}

void AppState::setProcessingActivationMode(ProcessingActivationMode value)
{
    auto old = publish(processingActivationMode_, value);
    if (!runtimeEnabled_)
        return;
    persistString(settings::kProcessingActivationMode, rawValue(processingActivationMode_));
    if (processingActivationMode_ == old)
        return;
    // The automatic mode decides by virtualMicDemand_, so a new scan is requested when it is
    // switched on. The mode affects only the gate, and the pipeline is not reconfigured.
    if (processingActivationMode_ == ProcessingActivationMode::automatic && virtualMicDemandMonitor_)
        virtualMicDemandMonitor_->requestRescan();
    applyNeuralGate();
}

void AppState::setIsDenoising(bool value)
{
    const bool old = publish(isDenoising_, value);
    if (!runtimeEnabled_)
        return;
    persistBool(settings::kIsDenoising, isDenoising_);
    if (isDenoising_ == old)
        return;
    if (isVoiceTestRecording_)
        discardVoiceTest();
    // A running neural engine with a demand gate is switched in place through the gate, which
    // spares a reconfiguration. With another engine pending, without a gate, or with a status
    // other than running, the change goes through reconfigurePipeline() instead.
    if (status_ == Status::running() && !pendingAudioEngine_) {
        if (selectedEngine_ == Engine::neural && audioEngine_ && audioEngine_->demandGate()) {
            applyNeuralGate();
            return;
        }
    }
    reconfigurePipeline(false);
}

void AppState::setIsMuted(bool value)
{
    const bool old = publish(isMuted_, value);
    if (isMuted_ == old || !runtimeEnabled_)
        return;
    // Mute goes to the engine in service, to the pending one and to the one being abandoned, so an
    // engine change under way leaves none of them with the old mute state. The list holds pointers
    // to the members, which may be empty.
    for (const auto* engine : {&audioEngine_, &pendingAudioEngine_, &abandoningAudioEngine_})
        if (*engine)
            (*engine)->muteState().store(isMuted_ ? 1 : 0);
    // The logged input level is 0.0 when there is no engine, so that figure alone does not show
    // that the microphone was silent.
    const float meanSquare = audioEngine_ ? audioEngine_->currentInputMeanSquare() : 0.0f;
    log(DiagLogger::Level::info, "Audio",
        std::string("isMuted=") + (isMuted_ ? "true" : "false") + " inMS=" + shortestFloatText(meanSquare), false);
}

void AppState::setEnforceMic(bool value)
{
    const bool old = publish(enforceMic_, value);
    if (!runtimeEnabled_)
        return;
    persistBool(settings::kEnforceMic, enforceMic_);
    if (enforceMic_ != old)
        enforceDefaultInput();
}

void AppState::setAirpodsMuteControlEnabled(bool value)
{
    const bool old = publish(airpodsMuteControlEnabled_, value);
    if (!runtimeEnabled_)
        return;
    persistBool(settings::kAirPodsMuteControl, airpodsMuteControlEnabled_);
    if (airpodsMuteControlEnabled_ != old)
        applyAirPodsMuteControl();
}

void AppState::setStartOnLaunch(bool value)
{
    publish(startOnLaunch_, value);
    if (runtimeEnabled_)
        persistBool(settings::kStartOnLaunch, startOnLaunch_);
}

void AppState::setShowInDock(bool value)
{
    publish(showInDock_, value);
    if (!runtimeEnabled_)
        return;
    persistBool(settings::kShowInDock, showInDock_);
    applyDockVisibility();
}

void AppState::setNotifyOnErrors(bool value)
{
    publish(notifyOnErrors_, value);
    if (runtimeEnabled_)
        persistBool(settings::kNotifyOnErrors, notifyOnErrors_);
}

void AppState::setAppearance(Appearance value)
{
    publish(appearance_, value);
    if (runtimeEnabled_)
        persistString(settings::kAppearance, rawValue(appearance_));
}

void AppState::setOnboardingCompleted(bool value)
{
    publish(onboardingCompleted_, value);
    if (runtimeEnabled_)
        persistBool(settings::kOnboardingCompleted, onboardingCompleted_);
}

// ---- derived states ------------------------------------------------------------------

bool AppState::showsNeuralActive() const
{
    // Active and idle split the same state in two: while the pipeline runs with neural denoising,
    // exactly one of them is true. With inactive demand, alwaysOn gives active and automatic gives
    // idle; any demand other than inactive gives active in both modes.
    return status_ == Status::running() && isDenoising_ && selectedEngine_ == Engine::neural
        && (processingActivationMode_ == ProcessingActivationMode::alwaysOn || virtualMicDemand_ != Demand::inactive);
}

bool AppState::showsNeuralIdle() const
{
    return status_ == Status::running() && isDenoising_ && selectedEngine_ == Engine::neural
        && processingActivationMode_ == ProcessingActivationMode::automatic && virtualMicDemand_ == Demand::inactive;
}

bool AppState::neuralProcessingAllowed() const
{
    return isDenoising_ && selectedEngine_ == Engine::neural;
}

// Decides whether neural processing should be at work, whatever the status, unlike
// showsNeuralActive(). Turning denoising off or selecting another engine overrules everything
// else; after that, a voice test counts like alwaysOn and needs no demand.
bool AppState::neuralProcessingActive() const
{
    if (!neuralProcessingAllowed())
        return false;
    if (isVoiceTestRecording_ || processingActivationMode_ == ProcessingActivationMode::alwaysOn)
        return true;
    return virtualMicDemand_ != Demand::inactive;
}

// ---- settings operations ----------------------------------------------------------------

void AppState::resetVPIOFallbackRetry()
{
    if (vpioFallbackRetryTask_) {
        vpioFallbackRetryTask_.cancel();
        // The handle is emptied after cancelling, so a later test of it does not take the
        // cancelled task for a pending retry.
        vpioFallbackRetryTask_ = {};
    }
    vpioRetryAttempts_ = 0;
    setVpioRecoveryPaused(false);
}

void AppState::applyDockVisibility()
{
    // The application object may not exist yet during start-up. In that case the method posts
    // itself to the main executor again until it does. showInDock_ is read on each run, so the
    // latest value is applied, and the weak pointer ends the repetition once AppState is gone.
    if (auto* application = services_.application.get()) {
        application->setActivationPolicy(
            showInDock_ ? platform::ActivationPolicy::regular : platform::ActivationPolicy::accessory);
        return;
    }
    services_.main.post([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->applyDockVisibility();
    });
}

void AppState::applyLaunchAtLogin(bool enabled)
{
    if (!runtimeEnabled_)
        return;
    // An exception from either call goes to the caller before launchAtLogin_ is assigned, so the
    // published value stays as it was.
    if (enabled)
        services_.loginItem.registerService();
    else
        services_.loginItem.unregisterService();
    // The status is read back instead of copying the request, because a registered item can still
    // be waiting for the user's approval in the system settings.
    publish(launchAtLogin_, services_.loginItem.status() == platform::SMAppServiceStatus::enabled);
}

// ---- error notifications -----------------------------------------------------------------

void AppState::notifyError(const std::string& message)
{
    if (!isConfigured_ || !notifyOnErrors_)
        return;
    const platform::ContinuousTime now = services_.clocks.continuous();
    // The 60 seconds count from the last notification posted, not from the last one held back:
    // posted at 0 s, the same message is dropped at 50 s and posted again at 61 s. Only the newest
    // message is remembered, so A, B, A in quick succession posts all three.
    if (lastErrorNotification_ && lastErrorNotification_->first == message
        && now - lastErrorNotification_->second < 60s)
        return;
    lastErrorNotification_ = std::make_pair(message, now);
    // The task takes a pointer to the notification centre and its own copy of the message, and
    // nothing of AppState. It can therefore finish after AppState is gone, as long as the centre
    // still exists.
    platform::spawn(services_.main, services_.scheduler,
        [center = &services_.notificationCenter, message] { return postErrorNotification(*center, message); });
}

// The message is taken by value because the coroutine suspends, and a reference to the caller's
// string could dangle by the time the request is built.
platform::Task<void> AppState::postErrorNotification(platform::UserNotificationCenter& center, std::string message)
{
    using platform::UNAuthorizationStatus;
    using Error = platform::UserNotificationCenter::Error;
    const auto status = co_await platform::withContinuation<UNAuthorizationStatus>(
        [&center](platform::Continuation<UNAuthorizationStatus> done) {
            center.getNotificationSettings([done](UNAuthorizationStatus s) { done.resume(s); });
        });
    switch (status) {
    case UNAuthorizationStatus::authorized:
    case UNAuthorizationStatus::provisional:
        break;
    // Permission is requested only while the user has not decided. A refusal or an error ends the
    // task without a notification, and so does an earlier denial through the default case.
    case UNAuthorizationStatus::notDetermined: {
        const auto [granted, error] = co_await platform::withContinuation<std::pair<bool, Error>>(
            [&center](platform::Continuation<std::pair<bool, Error>> done) {
                center.requestAuthorization({.alert = true, .sound = true},
                    [done](bool granted, Error error) { done.resume(std::make_pair(granted, std::move(error))); });
            });
        if (error || !granted)
            co_return;
        break;
    }
    default:
        co_return;
    }
    // A new UUID makes each identifier unique; a request that reused an identifier would replace
    // the earlier notification instead of adding one.
    platform::UNNotificationRequest request{
        "audio-error-" + platform::newUUIDString(), std::string(kErrorNotificationTitle), message, true};
    // Capturing the request by reference is sound because it lives in the coroutine's frame, which
    // lasts across the suspension. The resulting error is discarded.
    co_await platform::withContinuation<Error>([&center, &request](platform::Continuation<Error> done) {
        center.add(std::move(request), [done](Error error) { done.resume(std::move(error)); });
    });
}

// ---- the default input, the headset gesture and the echo-cancellation rule ---------------------------

void AppState::enforceDefaultInput()
{
    // This method both starts and stops enforcement. Code that changes one of the conditions calls
    // it again, and it works out the result from the current state.
    if (!runtimeEnabled_ || !isConfigured_)
        return;
    // A voice-processing unit that did not bind per element captures through
    // the system default input: pinning the virtual microphone there would
    // feed the pipeline its own output.
    const bool allowed = !shouldUseVoiceProcessing() || (audioEngine_ && audioEngine_->vpioBoundViaCurrentDevice());
    // With voice processing in use and no engine yet, allowed is false and a running enforcer is
    // stopped. start() is also called on an existing enforcer, so a changed UID reaches it.
    if (allowed && enforceMic_ && !telephonyCallActive_ && hushcasterVirtualMicUID_) {
        if (!inputEnforcer_)
            inputEnforcer_ = DefaultInputEnforcer::create({services_.main, services_.log, services_.osLog});
        inputEnforcer_->start(*hushcasterVirtualMicUID_);
        return;
    }
    if (inputEnforcer_) {
        inputEnforcer_->stop();
        inputEnforcer_.reset();
    }
}

// Decides by precedence. An active fallback or the off mode refuses voice processing, so a
// fallback beats even an explicit voiceProcessing mode; that mode comes next and ignores the
// route; only automatic looks at the transport type, and an unknown one counts as needing echo
// cancellation.
bool AppState::voiceProcessingRule(AECMode mode, bool fallbackActive, std::optional<std::uint32_t> transportType)
{
    if (fallbackActive || mode == AECMode::off)
        return false;
    if (mode == AECMode::voiceProcessing)
        return true;
    if (!transportType)
        return true;
    // Routes whose output cannot reach the microphone (headsets, external
    // interfaces) need no echo cancellation.
    using platform::fourcc;
    // The codes are exactly four characters long, hence the space in "usb ". In automatic mode
    // "usb " is found and gives false, while a code that is not listed, such as "bltn" for
    // built-in devices, gives true.
    static constexpr std::array kNoEchoRoutes{
        fourcc("1394"), fourcc("blea"), fourcc("blue"), fourcc("ccwd"), fourcc("ccwl"), fourcc("usb "), fourcc("thun")};
    return std::find(kNoEchoRoutes.begin(), kNoEchoRoutes.end(), *transportType) == kNoEchoRoutes.end();
}

} // namespace hushcaster
