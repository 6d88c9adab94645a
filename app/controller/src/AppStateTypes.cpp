/*
 * Converts the controller's settings between their in-memory types and text: enum names, JSON
 * documents and short decimal floats. Enum reading searches with the same rawValue() that writes,
 * so each spelling is defined once, and changing one makes previously written text unreadable. The
 * JSON decoders pass through parseDocument(), which checks depth and syntax, and then check the
 * shape themselves, throwing SettingsDecodingError instead of repairing or skipping bad data. The
 * JSON encoders finish in dumpSetting(). Nothing here keeps state between calls.
 */
#include "hushcaster/controller/AppStateTypes.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace hushcaster {

using nlohmann::json;

std::string_view rawValue(AppStateEngine value)
{
    return value == AppStateEngine::neural ? "neural" : "off";
}

std::string_view rawValue(AppStateAECMode value)
{
    switch (value) {
    case AppStateAECMode::off:
        return "off";
    case AppStateAECMode::voiceProcessing:
        return "voiceProcessing";
    case AppStateAECMode::automatic:
        break;
    }
    // The text is "auto", not the enumerator's name, while the activation mode below does write
    // "automatic". The two are not interchangeable when read back.
    return "auto";
}

std::string_view rawValue(AppStateProcessingActivationMode value)
{
    return value == AppStateProcessingActivationMode::alwaysOn ? "alwaysOn" : "automatic";
}

std::string_view rawValue(AppStateAppearance value)
{
    switch (value) {
    case AppStateAppearance::light:
        return "light";
    case AppStateAppearance::dark:
        return "dark";
    case AppStateAppearance::system:
        break;
    }
    return "system";
}

namespace {
// Matching is exact and case-sensitive, and an unknown name yields nullopt, leaving the fallback
// to the caller. An enumerator left out of its array could still be written but would not be found
// here.
template <class E, std::size_t N>
std::optional<E> findRaw(const std::array<E, N>& all, std::string_view raw)
{
    for (E e : all)
        if (rawValue(e) == raw)
            return e;
    return std::nullopt;
}

// Settings documents are refused past a small depth before they are built:
// what is done with a value afterwards (printing it for a nested decoder,
// copying it) recurses once per level.
json parseDocument(std::string_view text)
{
    if (platform::isJSONNestedDeeperThan(text, platform::UserDefaults::kMaxNesting))
        throw SettingsDecodingError("The given data nests too deep.");
    // The last argument turns parse exceptions off; a syntax error comes back as a discarded value
    // instead, tested next.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded())
        throw SettingsDecodingError("The given data was not valid JSON.");
    return document;
}
} // namespace

template <>
std::optional<AppStateEngine> fromRawValue(std::string_view raw)
{
    return findRaw(kAllEngines, raw);
}
template <>
std::optional<AppStateAECMode> fromRawValue(std::string_view raw)
{
    return findRaw(kAllAECModes, raw);
}
template <>
std::optional<AppStateProcessingActivationMode> fromRawValue(std::string_view raw)
{
    return findRaw(kAllProcessingActivationModes, raw);
}
template <>
std::optional<AppStateAppearance> fromRawValue(std::string_view raw)
{
    return findRaw(kAllAppearances, raw);
}

// The document's text; text in it that is not valid UTF-8 cannot be written.
static std::string dumpSetting(const json& document)
{
    try {
        return document.dump();
    } catch (const json::type_error&) {
        throw SettingsEncodingError("its text is not valid UTF-8");
    }
}

std::string encodeMicTierList(const std::vector<AppStateMicTierEntry>& list)
{
    // Starts as an explicit array so that an empty list is written as "[]"; a default-constructed
    // value would be written as "null".
    json array = json::array();
    for (const auto& e : list)
        array.push_back({{"uid", e.uid}, {"name", e.name}});
    return dumpSetting(array);
}

std::vector<AppStateMicTierEntry> decodeMicTierList(std::string_view text)
{
    json document = parseDocument(text);
    if (!document.is_array())
        throw SettingsDecodingError("Expected to decode Array but found another value instead.");
    std::vector<AppStateMicTierEntry> list;
    for (const auto& item : document) {
        // The contains() checks must come first: item is const, and indexing a const object with
        // an absent key is undefined. One bad entry refuses the whole list, while extra keys are
        // ignored.
        if (!item.is_object() || !item.contains("uid") || !item.contains("name") || !item["uid"].is_string()
            || !item["name"].is_string())
            throw SettingsDecodingError("A tier entry needs the strings \"uid\" and \"name\".");
        list.push_back({item["uid"].get<std::string>(), item["name"].get<std::string>()});
    }
    return list;
}

// Writes an object whose single key names the case, such as {"pinned":{"uid":"abc"}} or
// {"tierList":{}}. fromJSON() relies on there being exactly one key.
std::string AppStateMicSelectionMode::toJSON() const
{
    json document;
    if (pinnedUID_)
        document["pinned"] = {{"uid", *pinnedUID_}};
    else
        document["tierList"] = json::object();
    return dumpSetting(document);
}

AppStateMicSelectionMode AppStateMicSelectionMode::fromJSON(std::string_view text)
{
    json document = parseDocument(text);
    if (!document.is_object())
        throw SettingsDecodingError("Expected to decode Dictionary but found another value instead.");
    // Refuses both an empty object and one naming two cases, and guarantees that begin() below
    // points at an entry.
    if (document.size() != 1)
        throw SettingsDecodingError("Invalid number of keys found, expected one.");
    const auto entry = document.begin();
    const std::string key = entry.key();
    const json& payload = entry.value();
    if (!payload.is_object())
        throw SettingsDecodingError("Expected to decode Dictionary but found another value instead.");
    if (key == "tierList")
        return tierList();
    if (key == "pinned") {
        auto uid = payload.find("uid");
        if (uid == payload.end() || !uid->is_string())
            throw SettingsDecodingError("No string value associated with key \"uid\".");
        return pinned(uid->get<std::string>());
    }
    throw SettingsDecodingError("Unknown case \"" + key + "\".");
}

std::string encodeInputChannelPreferences(const InputChannelPreferences& preferences)
{
    json document = json::object();
    // toJSON() returns text, so it is parsed again to nest as an object; assigned directly it
    // would be stored as a quoted string.
    for (const auto& [uid, selection] : preferences)
        document[uid] = json::parse(selection.toJSON());
    return dumpSetting(document);
}

InputChannelPreferences decodeInputChannelPreferences(std::string_view text)
{
    json document = parseDocument(text);
    if (!document.is_object())
        throw SettingsDecodingError("Expected to decode Dictionary but found another value instead.");
    InputChannelPreferences preferences;
    for (const auto& [uid, value] : document.items()) {
        try {
            // The selection's decoder takes text, so the value is printed again for it. Its own
            // error type is translated below, so callers see a SettingsDecodingError.
            preferences.emplace(uid, InputChannelSelection::fromJSON(value.dump()));
        } catch (const InputChannelSelection::DecodingError& e) {
            throw SettingsDecodingError(e.what());
        }
    }
    return preferences;
}

// Gives the fewest digits that read back as the same float, always with a fraction or an exponent
// for finite values. Magnitudes from 1e-4 up to but not including 2^24 are written in plain
// decimal, others with an exponent.
std::string shortestFloatText(float value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // Negative zero compares equal to zero, so only the sign bit can tell them apart.
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";

    // The shortest round-trip digits and their decimal exponent.
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string text(buffer, end);
    std::string sign;
    if (text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    auto e = text.find('e');
    // For 1234.5 the text is "1.2345e+03", giving exponent 3 here and digits "12345" below.
    int exponent = std::atoi(text.c_str() + e + 1);
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.')
            digits += c;

    const float magnitude = std::fabs(value);
    if (magnitude >= 1e-4f && magnitude < 16777216.0f) {
        std::string out;
        if (exponent < 0) {
            // 0.00125 has digits "125" and exponent -3, so two zeros go after the point.
            out = "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
        } else if (std::size_t(exponent) + 1 >= digits.size()) {
            // All digits lie before the point: 1200 has digits "12" and exponent 3, so two zeros
            // are added to give "1200.0".
            out = digits + std::string(std::size_t(exponent) + 1 - digits.size(), '0') + ".0";
        } else {
            // The point falls inside the digits: 1234.5 is split after exponent + 1 = 4 of them.
            out = digits.substr(0, std::size_t(exponent) + 1) + "." + digits.substr(std::size_t(exponent) + 1);
        }
        return sign + out;
    }
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1)
        mantissa += "." + digits.substr(1);
    std::string exp = std::to_string(std::abs(exponent));
    // The exponent has at least two digits, so 0.00001 becomes "1e-05" and 16777216 becomes
    // "1.6777216e+07".
    if (exp.size() < 2)
        exp = "0" + exp;
    return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + exp;
}

} // namespace hushcaster
