#pragma once

// Writes the networks' parameter records in the model file's value encoding.
// Weights are laid into a DataRegion first; the records hold Borrowed tensors
// over it, and every tensor reference is written relative to its start.

#include "modelwriter/ModelWriter.h"

#include "tessel/Params.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace hcx::modelwriter {

// The data region of a model file under construction. Its capacity is fixed
// up front so the tensors it hands out stay valid.
class DataRegion {
public:
    explicit DataRegion(std::size_t capacityFloats) : floats_(capacityFloats) {}
    DataRegion(const DataRegion&) = delete;
    DataRegion& operator=(const DataRegion&) = delete;

    // Copies `values` to the next 64-byte boundary and returns a row-major
    // Borrowed tensor of `extents` over them (throws std::length_error when
    // the capacity is exceeded or the extents do not match the values).
    tessel::Tensor add(std::span<const float> values, std::initializer_list<std::uint64_t> extents);
    tessel::Tensor add(std::span<const float> values, std::span<const std::uint64_t> extents);
    // The same with explicit right-aligned shape and stride slots, for
    // weights stored in another layout than the one they are read in.
    tessel::Tensor addStrided(std::span<const float> values, std::uint64_t ndim, const tessel::Shape4& shape,
                              const tessel::Shape4& strides);

    const float* base() const { return floats_.data(); }
    // The region's bytes (little-endian floats), as ContainerOptions::data.
    std::vector<std::uint8_t> bytes() const;

private:
    std::vector<float> floats_;
    std::size_t used_ = 0;
};

// A tensor reference as written: byte offsets into the data region, then
// dimension count, shape and strides. All zero for an empty tensor.
void writeTensor(ValueWriter& w, const tessel::Tensor& tensor, const DataRegion& region);

std::vector<std::uint8_t> encodeDeepFilterNetParams(const tessel::DeepFilterNetParams& params,
                                                    const DataRegion& region);
std::vector<std::uint8_t> encodeFastEnhancerParams(const tessel::FastEnhancerParams& params,
                                                   const DataRegion& region);

} // namespace hcx::modelwriter
