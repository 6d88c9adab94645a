#pragma once

// Steps a model's network one spectral frame at a time the way the model
// runner drives it: the history shifts one slot toward the past, the new
// frame goes into the newest slot, and the network reads a borrowed view of
// the whole history. For tests and benchmarks of the networks on their own.

#include "hcxmodel/ModelFile.h"
#include "modelwriter/ModelWriter.h"

#include "tessel/Arena.hpp"
#include "tessel/DeepFilterNet.hpp"
#include "tessel/FastEnhancer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace hcx::networkfixtures {

class NetworkStepper {
public:
    // Decodes the model (copied into aligned memory) and builds its network
    // in arenas of the sizes the model declares. Throws std::invalid_argument
    // for a file that does not decode or an identity model, tessel::Error
    // when the network cannot be built.
    explicit NetworkStepper(const std::vector<std::uint8_t>& model);

    const ModelDefinition& definition() const { return file_->definition; }
    std::uint64_t bins() const { return bins_; }
    const tessel::Arena& arena() const { return *arena_; }

    // frame: 2 * bins values, real parts then imaginary parts; replaced by
    // the enhanced frame. Returns the voice probability, or -1 without one.
    float step(float* frame);

    // Zero history and zero recurrent states.
    void reset();

private:
    using Network = std::variant<tessel::DeepFilterNet, tessel::FastEnhancer>;

    modelwriter::AlignedBuffer buffer_;
    std::unique_ptr<ModelFile> file_;
    std::optional<Network> network_;
    std::unique_ptr<tessel::Arena> arena_;
    std::vector<float> history_;
    std::uint64_t bins_ = 0;
    std::uint64_t frames_ = 0;
};

} // namespace hcx::networkfixtures
