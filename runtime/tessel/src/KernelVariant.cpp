/*
 * Keeps one kernel choice for the whole process: the widest variant the processor supports, until
 * force_kernel_variant stores another.
 */
#include "tessel/KernelVariant.h"

#include "CpuFeatures.h"

#include <atomic>

namespace tessel {
namespace {

std::atomic<KernelVariant>& chosen()
{
    // Initialised on first use, once even if several threads arrive together.
    static std::atomic<KernelVariant> variant{widest_kernel_variant()};
    return variant;
}

} // namespace

const char* kernel_variant_name(KernelVariant variant)
{
    switch (variant) {
    case KernelVariant::portable:
        return "portable";
    case KernelVariant::avx2:
        return "avx2";
    case KernelVariant::avx512:
        return "avx512";
    }
    return "unknown";
}

KernelVariant widest_kernel_variant()
{
    if (has_avx512()) {
        return KernelVariant::avx512;
    }
    return has_avx2_fma() ? KernelVariant::avx2 : KernelVariant::portable;
}

KernelVariant kernel_variant()
{
    // Relaxed order is enough, as no other data is published through this value.
    return chosen().load(std::memory_order_relaxed);
}

bool force_kernel_variant(KernelVariant variant)
{
    // Relies on the enumerators running from narrowest to widest. A refused variant leaves the
    // current choice unchanged.
    if (variant > widest_kernel_variant()) {
        return false;
    }
    chosen().store(variant, std::memory_order_relaxed);
    return true;
}

} // namespace tessel
