#pragma once
// The display names of the SDK wrapper identifiers, as the telemetry reports
// them (the runtime's version is hcx::kSdkVersion).

#include <cstdint>
#include <string_view>

namespace hcx {

// Display name of an HcxSdkWrapperId value; identifiers that cannot be
// recorded (above 7) read as the default, "c".
constexpr std::string_view sdk_wrapper_display_name(std::uint32_t wrapper_id) noexcept {
    constexpr std::string_view kNames[] = {"c", "cpp", "rs", "py", "node", "wasm", "pipecat", "livekit"};
    return wrapper_id < std::size(kNames) ? kNames[wrapper_id] : kNames[0];
}

}  // namespace hcx
