// Versions and the write-once wrapper identifier.

#include "SdkWrapperId.h"
#include "hcx/common/Version.h"
#include "hcxmodel/ModelFile.h"
#include "hushcore.h"

#include <atomic>

namespace hcx {
namespace {

constexpr std::uint32_t kUnset = UINT32_MAX;
constexpr std::uint32_t kLastWrapperId = HCX_SDK_WRAPPER_ID_LIVEKIT;

// Goes from unset to its final value exactly once per process.
std::atomic<std::uint32_t> gWrapperId{kUnset};

} // namespace

std::uint32_t sdk_wrapper_id()
{
    const std::uint32_t id = gWrapperId.load(std::memory_order_acquire);
    return id == kUnset ? std::uint32_t(HCX_SDK_WRAPPER_ID_C) : id;
}

} // namespace hcx

extern "C" {

uint32_t hcx_get_compatible_model_version(void)
{
    return hcx::kModelFormatVersion;
}

const char* hcx_get_sdk_version(void)
{
    return hcx::kSdkVersion;
}

void hcx_set_sdk_wrapper_id(HcxSdkWrapperId id)
{
    if (id > hcx::kLastWrapperId)
        return;
    std::uint32_t expected = hcx::kUnset;
    hcx::gWrapperId.compare_exchange_strong(expected, id, std::memory_order_acq_rel);
}

} // extern "C"
