#pragma once

// The vector units the kernels chosen at run time need: the attributes that
// compile a function for them, and whether this processor has them.

#define TESSEL_AVX2 __attribute__((target("avx2,fma")))
#define TESSEL_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace tessel {

inline bool has_avx2_fma()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

inline bool has_avx512()
{
    return has_avx2_fma() && __builtin_cpu_supports("avx512f");
}

} // namespace tessel
