#pragma once

#include "hcx/dsp/RealFft.h"
#include "hcxmodel/ModelDefinition.h"

#include <optional>
#include <span>
#include <string_view>

namespace hcx {

// What the processor asks of the network it runs: the model's identifier and
// configuration, one spectral frame per hop, and a reset of all recurrent
// state. NetworkRunner is the one implementation.
// Threads: one thread at a time (the processor's processing thread).
// process_frame() and reset() are RT safe: no allocation outside the runner's
// own arena, no lock, no exception for a runner that was built successfully.
class ModelRunner {
public:
    virtual ~ModelRunner() = default;
    // The model definition's identifier, borrowed from the model.
    virtual std::string_view model_id() const = 0;
    virtual const ModelConfig& config() const = 0;
    // Replaces `frame` (fft_size / 2 + 1 bins of the model) by the enhanced
    // frame; returns the network's voice probability, or nothing.
    virtual std::optional<float> process_frame(std::span<Complex> frame) = 0;
    // Clears the spectral history and every recurrent state, in place.
    virtual void reset() = 0;
};

} // namespace hcx
