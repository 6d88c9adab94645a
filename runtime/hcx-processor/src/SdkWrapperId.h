#pragma once

#include <cstdint>

namespace hcx {

// The process-wide wrapper identifier: HCX_SDK_WRAPPER_ID_C (0) until
// hcx_set_sdk_wrapper_id stores its first accepted value. Any thread.
std::uint32_t sdk_wrapper_id();

} // namespace hcx
