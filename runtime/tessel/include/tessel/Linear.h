#pragma once

#include "tessel/Arena.h"
#include "tessel/Params.h"

namespace tessel {

// A dense layer on the last axis: Y = X W (+ bias per row). The weight's first
// two dimensions, read through its strides, are in_features x out_features, so
// any stored layout is multiplied as it lies.
struct Linear {
    const Tensor* weight = nullptr;
    std::uint64_t in_features = 0;
    std::uint64_t out_features = 0;
    const Tensor* bias = nullptr;

    // Refuses (Error) a weight whose first two extents are not
    // in_features x out_features, or a bias shorter than out_features.
    static Linear make(const LinearParams& params, std::uint64_t in_features, std::uint64_t out_features);

    // x: 2-D [rows, in] read through its strides, or 3-D/4-D with last extent
    // in (copied contiguous first if needed). Consumes x; the result is a Heap
    // tensor with x's extents and out_features last.
    Tensor forward(Tensor x, Arena& arena) const;
};

// Checks that a weight or parameter tensor can serve rows x cols through its
// first two dimensions (Error otherwise).
void require_matrix(const Tensor& t, std::uint64_t rows, std::uint64_t cols, const char* what);
// Checks that a vector parameter has at least count elements readable
// consecutively (or at its last stride when strided is set).
void require_vector(const Tensor& t, std::uint64_t count, bool strided, const char* what);

} // namespace tessel
