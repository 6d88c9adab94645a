/*
 * Holds the user's choice of input channels and turns it into indices for a device with n
 * channels, or to and from JSON. The stored index may exceed what a device offers; channelMap fits
 * it to the device at the time of use, while toJSON writes it unchanged.
 */
#include "hushcaster/engine/InputChannelSelection.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace hushcaster {

std::vector<int> InputChannelSelection::channelMap(int n) const
{
    const int i = std::max(index_, 0);
    if (n <= 0)
        return {};
    // Must come before the switch: with one channel the stereo case would compute n - 2 = -1.
    if (n == 1)
        return {0};
    switch (kind_) {
    case Kind::mono:
        return {std::min(i, n - 1)};
    case Kind::stereoPair: {
        // Shifts the pair down until both channels exist: index 5 on a 4-channel device gives {2,
        // 3}.
        const int c = std::min(i, n - 2);
        return {c, c + 1};
    }
    case Kind::automatic:
        break;
    }
    return n == 2 ? std::vector<int>{0, 1} : std::vector<int>{0};
}

std::string InputChannelSelection::toJSON() const
{
    nlohmann::json value;
    switch (kind_) {
    case Kind::mono:
        value["mono"] = {{"_0", index_}};
        break;
    case Kind::stereoPair:
        value["stereoPair"] = {{"_0", index_}};
        break;
    case Kind::automatic:
        value["automatic"] = nlohmann::json::object();
        break;
    }
    return value.dump();
}

// Accepts an object with exactly one of the three known keys; unrelated keys are ignored. Failures
// surface as DecodingError because parse is told not to throw.
InputChannelSelection InputChannelSelection::fromJSON(const std::string& text)
{
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        throw DecodingError("The given data was not a valid JSON object.");
    int keys = 0;
    for (const char* key : {"automatic", "mono", "stereoPair"})
        keys += value.contains(key) ? 1 : 0;
    if (keys != 1)
        throw DecodingError("Invalid number of keys found, expected one.");
    if (value.contains("automatic")) {
        if (!value["automatic"].is_object())
            throw DecodingError("Expected to decode a keyed container for \"automatic\".");
        return automatic();
    }
    const bool isMono = value.contains("mono");
    // The const operator[] needs an existing key, which the key count above guarantees.
    const auto& payload = value[isMono ? "mono" : "stereoPair"];
    if (!payload.is_object() || !payload.contains("_0"))
        throw DecodingError("No value associated with key \"_0\".");
    const auto& index = payload["_0"];
    if (!index.is_number_integer() || index.get<long long>() < INT32_MIN || index.get<long long>() > INT32_MAX)
        throw DecodingError("Expected to decode Int for key \"_0\".");
    const int i = index.get<int>();
    return isMono ? mono(i) : stereoPair(i);
}

} // namespace hushcaster
