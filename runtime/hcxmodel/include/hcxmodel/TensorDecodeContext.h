#pragma once

#include <cstdint>
#include <optional>

namespace hcx {

// The data region of the model whose definition this thread is decoding.
// Tensor references inside the definition are resolved against it. The slot
// is empty except while ModelDefinition::decode runs; decoding never nests.
class TensorDecodeContext {
public:
    struct Region {
        const std::uint8_t* data = nullptr;
        std::uint64_t length = 0;
    };

    // This thread's region, or nothing outside a definition decode.
    static std::optional<Region> current();

    // Holds the region for one decode and empties the slot when it goes,
    // whether the decode succeeded or not. Finding the slot occupied is a
    // programming error (std::logic_error).
    class Scope {
    public:
        explicit Scope(Region region);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};

} // namespace hcx
