/*
 * Pins down the small value types behind the app's settings as exact text: the strings stored for
 * enumerators, the JSON written and read for microphone and channel choices, and the decimal form
 * of floats. Most checks compare literal text as well as round trips, because encoder and decoder
 * could change together and still agree while older stored settings stopped loading. The last
 * tests cover device-name matching and a callback list that is edited while it runs. The tests
 * share no fixture, so their order does not matter.
 */
#include "hushcaster/controller/AppStateTypes.h"
#include "hushcaster/controller/ChangeSignal.h"
#include "hushcaster/controller/DeviceNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace hushcaster {
namespace {

TEST(AppStateTypes, RawValuesAreExactAndCaseSensitive)
{
    // The stored text need not match the enumerator's spelling: automatic is written as "auto", so
    // renaming an enumerator must leave this string alone.
    EXPECT_EQ(rawValue(AppStateAECMode::automatic), "auto");
    EXPECT_EQ(fromRawValue<AppStateAECMode>("auto"), AppStateAECMode::automatic);
    EXPECT_EQ(fromRawValue<AppStateAECMode>("voiceProcessing"), AppStateAECMode::voiceProcessing);
    EXPECT_EQ(fromRawValue<AppStateAECMode>("VoiceProcessing"), std::nullopt);
    EXPECT_EQ(fromRawValue<AppStateEngine>("Neural"), std::nullopt);
    EXPECT_EQ(fromRawValue<AppStateAppearance>("dark"), AppStateAppearance::dark);
    EXPECT_EQ(fromRawValue<AppStateProcessingActivationMode>("alwaysOn"), AppStateProcessingActivationMode::alwaysOn);
    // These loops prove only that text and value agree in both directions; the literals above are
    // what fix the spelling.
    for (auto e : kAllEngines)
        EXPECT_EQ(fromRawValue<AppStateEngine>(rawValue(e)), e);
    for (auto a : kAllAppearances)
        EXPECT_EQ(fromRawValue<AppStateAppearance>(rawValue(a)), a);
}

TEST(AppStateTypes, StatusEquality)
{
    EXPECT_EQ(AppStateStatus::error("a"), AppStateStatus::error("a"));
    EXPECT_NE(AppStateStatus::error("a"), AppStateStatus::error("b"));
    EXPECT_NE(AppStateStatus::idle(), AppStateStatus::running());
    EXPECT_EQ(AppStateStatus::running(), AppStateStatus::running());
}

TEST(AppStateTypes, SelectionModeJson)
{
    EXPECT_EQ(AppStateMicSelectionMode::tierList().toJSON(), R"({"tierList":{}})");
    // A quote inside a uid has to leave the encoder escaped, otherwise the stored text would end
    // the string early.
    EXPECT_EQ(AppStateMicSelectionMode::pinned("U\"1").toJSON(), R"({"pinned":{"uid":"U\"1"}})");
    EXPECT_EQ(AppStateMicSelectionMode::fromJSON(R"({"pinned":{"uid":"U"}})"), AppStateMicSelectionMode::pinned("U"));
    EXPECT_EQ(AppStateMicSelectionMode::fromJSON(R"({"tierList":{}})"), AppStateMicSelectionMode::tierList());
    EXPECT_NE(AppStateMicSelectionMode::pinned("U"), AppStateMicSelectionMode::pinned("V"));

    struct Bad {
        const char* json;
        const char* error; // null: any text
    };
    // Zero keys and two keys share one exact message, so the key count is reported even when the
    // keys present are valid. The remaining rows cover a missing uid, a uid of the wrong type, an
    // unknown key, a payload that is not an object, a top-level array and truncated text.
    const Bad bad[] = {
        {"{}", "Invalid number of keys found, expected one."},
        {R"({"tierList":{},"pinned":{"uid":"U"}})", "Invalid number of keys found, expected one."},
        {R"({"pinned":{}})", nullptr},
        {R"({"pinned":{"uid":7}})", nullptr},
        {R"({"locked":{}})", nullptr},
        {R"({"tierList":1})", nullptr},
        {"[]", nullptr},
        {"{", nullptr},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.json);
        try {
            AppStateMicSelectionMode::fromJSON(b.json);
            // ADD_FAILURE records the failure without throwing, so later rows still run. An
            // exception of another type would pass this handler and fail the test.
            ADD_FAILURE() << "decoded";
        } catch (const SettingsDecodingError& e) {
            if (b.error) {
                EXPECT_STREQ(e.what(), b.error);
            }
        }
    }
}

TEST(AppStateTypes, TierListAndChannelPreferencesJson)
{
    std::vector<AppStateMicTierEntry> list{{"A", "Mic \"A\""}, {"B", "Mic B"}};
    EXPECT_EQ(decodeMicTierList(encodeMicTierList(list)), list);
    EXPECT_EQ(encodeMicTierList({}), "[]");
    // One malformed entry makes the whole list undecodable; it is not skipped.
    EXPECT_THROW(decodeMicTierList(R"([{"uid":"A","name":1}])"), SettingsDecodingError);
    EXPECT_THROW(decodeMicTierList(R"({"uid":"A","name":"n"})"), SettingsDecodingError);

    InputChannelPreferences prefs{{"X", InputChannelSelection::stereoPair(2)}, {"Y", InputChannelSelection::automatic()}};
    // An associated value without a label is stored under "_0", and a case with no value keeps an
    // empty object.
    EXPECT_EQ(encodeInputChannelPreferences(prefs), R"({"X":{"stereoPair":{"_0":2}},"Y":{"automatic":{}}})");
    EXPECT_EQ(decodeInputChannelPreferences(encodeInputChannelPreferences(prefs)), prefs);
    EXPECT_THROW(decodeInputChannelPreferences(R"({"X":{"mono":{}}})"), SettingsDecodingError);
    EXPECT_THROW(decodeInputChannelPreferences("[]"), SettingsDecodingError);
}

// A stored document nested deeper than any setting is refused before it is
// built, whichever decoder reads it: printing or copying it recurses once
// per level.
TEST(AppStateTypes, DeeplyNestedSettingsAreUndecodable)
{
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string deep = nested(200000);
    const std::function<void(const std::string&)> decoders[] = {
        [](const std::string& t) { decodeInputChannelPreferences(t); },
        [](const std::string& t) { decodeMicTierList(t); },
        [](const std::string& t) { AppStateMicSelectionMode::fromJSON(t); },
    };
    // Each decoder receives all three texts, including those whose outer shape belongs to another
    // decoder, so the depth limit cannot depend on the expected shape.
    for (const std::string& text : {R"({"X":)" + deep + "}", deep, R"({"pinned":)" + deep + "}"}) {
        for (const auto& decode : decoders)
            EXPECT_THROW(decode(text), SettingsDecodingError);
    }
    // The documents settings hold stay far inside the bound.
    InputChannelPreferences prefs{{"X", InputChannelSelection::mono(1)}};
    EXPECT_EQ(decodeInputChannelPreferences(encodeInputChannelPreferences(prefs)), prefs);
}

TEST(AppStateTypes, ShortestFloatText)
{
    struct Case {
        float value;
        const char* text;
    };
    // The rows bracket both switches to exponent form: 0.0001 stays plain while 0.00001 becomes
    // 1e-05, and 16777215 stays plain while 16777216 becomes 1.6777216e+07. Negative zero keeps
    // its sign, and whole numbers in plain form keep ".0".
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {0.25f, "0.25"},
        {0.1f, "0.1"},
        {1.5e-3f, "0.0015"},
        {1e-4f, "0.0001"},
        {1e-5f, "1e-05"},
        {1.25e-7f, "1.25e-07"},
        {123.5f, "123.5"},
        {16777216.0f, "1.6777216e+07"},
        {16777215.0f, "16777215.0"},
        {1e8f, "1e+08"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {NAN, "nan"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortestFloatText(c.value), c.text) << c.value;
    // Every text reads back as the same float.
    for (float v : {0.3f, 1.0f / 3.0f, 3.4028235e38f, 1.17549435e-38f, 7.0e-45f, 0.012345679f})
        EXPECT_EQ(std::strtof(shortestFloatText(v).c_str(), nullptr), v) << shortestFloatText(v);
}

TEST(DeviceNames, MarkersAndProductWordIgnoreCase)
{
    EXPECT_TRUE(caseInsensitiveContains("SOUNDFLOWER (2ch)", "Soundflower"));
    EXPECT_TRUE(caseInsensitiveContains("my vb-cable", "VB-Cable"));
    EXPECT_FALSE(caseInsensitiveContains("VB Cable", "VB-Cable"));
    EXPECT_TRUE(localizedCaseInsensitiveContains("HUSHCASTER Mirror", "Hushcaster"));
    EXPECT_TRUE(localizedCaseInsensitiveContains("Straße Mic", "STRASSE")); // full case folding
    EXPECT_FALSE(localizedCaseInsensitiveContains("Hush caster", "Hushcaster"));
    // Plain byte order would put "Banana" first, since 'B' is 66 and 'a' is 97.
    EXPECT_LT(localizedCaseInsensitiveCompare("apple", "Banana"), 0);
    EXPECT_EQ(localizedCaseInsensitiveCompare("mic", "MIC"), 0);
    EXPECT_GT(localizedCaseInsensitiveCompare("Mic 2", "Mic 10"), 0); // text order, not numeric
}

TEST(ChangeSignal, SubscribersMayLeaveWhileItFires)
{
    ChangeSignal signal;
    std::vector<int> calls;
    // Declared before the first callback, which captures it by reference and so sees the token
    // assigned further down.
    ChangeSignal::Token second = 0;
    signal.connect([&] {
        calls.push_back(1);
        signal.disconnect(second);
    });
    second = signal.connect([&] { calls.push_back(2); });
    signal.connect([&] { calls.push_back(3); });
    signal.send();
    signal.send();
    // The first callback removes the second before its turn, so 2 never appears, yet the third
    // still runs. The second send disconnects the same token again, which must do no harm.
    EXPECT_EQ(calls, (std::vector<int>{1, 3, 1, 3}));
}

} // namespace
} // namespace hushcaster
