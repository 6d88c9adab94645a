#pragma once

// Steps a model's network one spectral frame at a time through the model
// runner, the one stepping path the processor uses, with frames laid out as
// the reference cases hold them. For tests and benchmarks of the networks on
// their own.

#include "hcx/dsp/RealFft.h"
#include "hcx/runner/NetworkRunner.h"
#include "hcxmodel/LoadedModel.h"
#include "modelwriter/ModelWriter.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace hcx::networkfixtures {

class NetworkStepper {
public:
    // Decodes the model (copied into aligned memory) and builds its runner in
    // arenas of the sizes the model declares. Throws std::invalid_argument
    // for a file that does not decode or an identity model, tessel::Error
    // when the network cannot be built or does not fit its arenas.
    explicit NetworkStepper(const std::vector<std::uint8_t>& model);

    const ModelDefinition& definition() const { return model_->definition(); }
    const std::shared_ptr<const LoadedModel>& model() const { return model_; }
    std::uint64_t bins() const { return runner_->bins(); }
    const tessel::Arena& arena() const { return runner_->arena(); }

    // frame: 2 * bins values, real parts then imaginary parts; replaced by
    // the enhanced frame. Returns the voice probability, or -1 without one.
    // Allocates nothing.
    float step(float* frame);

    // Zero history and zero recurrent states.
    void reset() { runner_->reset(); }

private:
    modelwriter::AlignedBuffer buffer_;
    std::shared_ptr<const LoadedModel> model_;
    std::unique_ptr<NetworkRunner> runner_;
    std::vector<Complex> frame_;
};

} // namespace hcx::networkfixtures
