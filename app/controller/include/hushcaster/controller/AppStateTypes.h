#pragma once

// The value types nested in AppState (AppState::Status, AppState::Engine, …)
// and their settings forms.

#include "hushcaster/engine/InputChannelSelection.h"

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hushcaster {

// What the status pill shows. Equal when the case is equal and, for an
// error, the messages are equal.
class AppStateStatus {
public:
    enum class Case { error, idle, requestingPermission, starting, running };

    static AppStateStatus error(std::string message) { return AppStateStatus(Case::error, std::move(message)); }
    static AppStateStatus idle() { return AppStateStatus(Case::idle); }
    static AppStateStatus requestingPermission() { return AppStateStatus(Case::requestingPermission); }
    static AppStateStatus starting() { return AppStateStatus(Case::starting); }
    static AppStateStatus running() { return AppStateStatus(Case::running); }

    Case kind() const { return case_; }
    bool isError() const { return case_ == Case::error; }
    // The error's message; empty for the other cases.
    const std::string& message() const { return message_; }

    friend bool operator==(const AppStateStatus&, const AppStateStatus&) = default;

private:
    explicit AppStateStatus(Case c, std::string message = {}) : case_(c), message_(std::move(message)) {}
    Case case_;
    std::string message_;
};

// The enumerations stored by their raw values. Each offers allCases (in
// declaration order) and rawValue(); fromRawValue() compares exactly.
enum class AppStateEngine { neural, off };
enum class AppStateAECMode { off, voiceProcessing, automatic };
enum class AppStateProcessingActivationMode { alwaysOn, automatic };
enum class AppStateAppearance { system, light, dark };

std::string_view rawValue(AppStateEngine value);
std::string_view rawValue(AppStateAECMode value); // automatic is "auto"
std::string_view rawValue(AppStateProcessingActivationMode value);
std::string_view rawValue(AppStateAppearance value);

template <class E>
std::optional<E> fromRawValue(std::string_view raw);
template <>
std::optional<AppStateEngine> fromRawValue(std::string_view raw);
template <>
std::optional<AppStateAECMode> fromRawValue(std::string_view raw);
template <>
std::optional<AppStateProcessingActivationMode> fromRawValue(std::string_view raw);
template <>
std::optional<AppStateAppearance> fromRawValue(std::string_view raw);

inline constexpr std::array kAllEngines{AppStateEngine::neural, AppStateEngine::off};
inline constexpr std::array kAllAECModes{AppStateAECMode::off, AppStateAECMode::voiceProcessing,
    AppStateAECMode::automatic};
inline constexpr std::array kAllProcessingActivationModes{AppStateProcessingActivationMode::alwaysOn,
    AppStateProcessingActivationMode::automatic};
inline constexpr std::array kAllAppearances{AppStateAppearance::system, AppStateAppearance::light,
    AppStateAppearance::dark};

// A settings document that cannot be decoded; what() describes why.
struct SettingsDecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A setting that cannot be encoded (text that is not valid UTF-8, as a
// device's name may be); what() describes why.
struct SettingsEncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One ranked microphone of the tier list. Identified by uid; equal when both
// fields are. JSON: {"uid": "...", "name": "..."}.
struct AppStateMicTierEntry {
    std::string uid;
    std::string name;
    friend bool operator==(const AppStateMicTierEntry&, const AppStateMicTierEntry&) = default;
};

// The tier list as a JSON array of entries (throws SettingsEncodingError),
// and back (throws SettingsDecodingError).
std::string encodeMicTierList(const std::vector<AppStateMicTierEntry>& list);
std::vector<AppStateMicTierEntry> decodeMicTierList(std::string_view json);

// How the capture microphone is chosen: the first present entry of the tier
// list, or exactly one pinned device.
// JSON: {"tierList":{}} or {"pinned":{"uid":"..."}}.
class AppStateMicSelectionMode {
public:
    static AppStateMicSelectionMode tierList() { return AppStateMicSelectionMode(std::nullopt); }
    static AppStateMicSelectionMode pinned(std::string uid) { return AppStateMicSelectionMode(std::move(uid)); }

    bool isPinned() const { return pinnedUID_.has_value(); }
    // The pinned device's UID; none in tier-list mode.
    const std::optional<std::string>& pinnedUID() const { return pinnedUID_; }

    // Throws SettingsEncodingError.
    std::string toJSON() const;
    // Throws SettingsDecodingError: an object whose number of keys is not
    // exactly one ("Invalid number of keys found, expected one."), another
    // key than the two case names, a missing or non-string "uid".
    static AppStateMicSelectionMode fromJSON(std::string_view json);

    friend bool operator==(const AppStateMicSelectionMode&, const AppStateMicSelectionMode&) = default;

private:
    explicit AppStateMicSelectionMode(std::optional<std::string> uid) : pinnedUID_(std::move(uid)) {}
    std::optional<std::string> pinnedUID_;
};

// Device UID → channel choice, as one JSON object of InputChannelSelection
// values (throws SettingsEncodingError), and back (throws
// SettingsDecodingError).
using InputChannelPreferences = std::map<std::string, InputChannelSelection>;
std::string encodeInputChannelPreferences(const InputChannelPreferences& preferences);
InputChannelPreferences decodeInputChannelPreferences(std::string_view json);

// The shortest decimal text that reads back as the same 32-bit float, in the
// form the application's log lines use: "0.0", "0.25", "16777216.0",
// "0.0001", "1e-05", "1e+08", "-inf", "nan".
std::string shortestFloatText(float value);

} // namespace hushcaster
