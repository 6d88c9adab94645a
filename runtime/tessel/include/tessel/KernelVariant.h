#pragma once

// Which of the optimised kernels the layers use: the widest variant this
// processor runs unless forced narrower. The matrix products, the packed-row
// products, the activations and the convolution paths all follow it, so a
// process can run a network exactly as a processor without AVX-512 (or
// without AVX2) would.
//
// Forcing is for tools and tests that must cover every processor (the arena
// sizer, the network tests). Force before networks are loaded and never while
// one runs on another thread: a loaded network keeps the convolution paths it
// was prepared for.

namespace tessel {

// Narrowest first.
enum class KernelVariant { portable, avx2, avx512 };

inline constexpr KernelVariant kKernelVariants[] = {KernelVariant::portable, KernelVariant::avx2, KernelVariant::avx512};

const char* kernel_variant_name(KernelVariant variant);
// The widest variant this processor runs.
KernelVariant widest_kernel_variant();
// The variant the kernels use now.
KernelVariant kernel_variant();
// Uses `variant` from now on; false (and no change) when this processor
// cannot run it.
bool force_kernel_variant(KernelVariant variant);

} // namespace tessel
