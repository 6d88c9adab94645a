#pragma once

namespace hcx {

// The runtime's version, as hcx_get_sdk_version returns it and the telemetry
// reports it; defined once, by the build (HUSHCORE_VERSION).
inline constexpr char kSdkVersion[] = HCX_SDK_VERSION;

} // namespace hcx
