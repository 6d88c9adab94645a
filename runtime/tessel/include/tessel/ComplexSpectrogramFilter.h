#pragma once

#include "tessel/Arena.h"

namespace tessel {

// The deep filter: a complex multiply-accumulate over K taps.
struct ComplexSpectrogramFilter {
    // x, w: [B, 2, F, K] (plane 0 real, plane 1 imaginary), both consumed
    // (w first). Result [B, 2, F, 1] in the HeapArena:
    // out = sum over k ascending of w[k] * x[k] (complex).
    static Tensor forward(Arena& arena, Tensor x, Tensor w);
};

} // namespace tessel
