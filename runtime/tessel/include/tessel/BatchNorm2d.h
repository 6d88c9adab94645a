#pragma once

#include "tessel/Arena.h"
#include "tessel/Params.h"

#include <memory>

namespace tessel {

// Inference-time batch normalisation over axis 1 of a 4-D tensor. Element c of
// each parameter is read at c times the tensor's last stride.
struct BatchNorm2d {
    const Tensor* weight = nullptr;
    const Tensor* bias = nullptr;
    const Tensor* running_mean = nullptr;
    const Tensor* running_var = nullptr;
    std::uint64_t num_features = 0;
    float eps = 1e-5f;
    // Per channel, worked out once by make: scale = weight / sqrt(var + eps)
    // in [0, C), shift = bias - mean * scale in [C, 2C).
    std::shared_ptr<const float[]> folded;

    // Refuses (Error) parameters shorter than num_features.
    static BatchNorm2d make(const BatchNorm2dParams& params, std::uint64_t num_features);

    // x: [B, C, H, W] with C = num_features, read through its strides; consumed.
    Tensor forward(Tensor x, Arena& arena) const;
    // The same normalisation over a contiguous [B, C, H, W] tensor in place,
    // then ReLU when relu is set: no second tensor and one pass instead of
    // two. Gives exactly what forward followed by Tensor::relu gives.
    void forward_in_place(Tensor& x, bool relu) const;
};

} // namespace tessel
