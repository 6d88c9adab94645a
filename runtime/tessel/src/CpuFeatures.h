#pragma once

// The vector units the kernels chosen at run time need: the attributes that
// compile a function for them, and whether this processor has them.

#include <cpuid.h>

#define TESSEL_AVX2 __attribute__((target("avx2,fma,f16c")))
#define TESSEL_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace tessel {

// F16C widens packed halves; every processor with AVX2 and FMA has it.
// (Read from CPUID: not every compiler's __builtin_cpu_supports knows it.)
inline bool has_f16c()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
}

// With F16C too.
inline bool has_avx2_fma()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c();
}

inline bool has_avx512()
{
    return has_avx2_fma() && __builtin_cpu_supports("avx512f");
}

} // namespace tessel
