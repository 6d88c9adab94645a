#pragma once

#include "hcxmodel/ModelDefinition.h"
#include "hcxmodel/ModelError.h"
#include "hcxmodel/Result.h"

#include <cstdint>

namespace hcx {

// Fixed values of the model file container.
inline constexpr std::uint32_t kModelMagic = 0x7105C0A1; // bytes A1 C0 05 71
inline constexpr std::uint8_t kModelMarker = 0xC5;
inline constexpr std::uint32_t kModelFormatVersion = 3;
inline constexpr std::uint64_t kModelAlignment = 64;

// A decoded model: its definition and the whole buffer it was decoded from.
// Weight tensors inside the definition point into that buffer, which the
// ModelFile neither owns nor frees: the bytes must outlive it.
struct ModelFile {
    ModelDefinition definition;
    const std::uint8_t* bytes = nullptr;
    std::uint64_t length = 0;

    // Checks the container in its fixed order and decodes the definition.
    // Only reads the bytes (never past `length`); uses this thread's
    // TensorDecodeContext. Takes no lock.
    static Result<ModelFile, ModelError> decode(const std::uint8_t* bytes, std::uint64_t length);
};

} // namespace hcx
