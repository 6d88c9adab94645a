/*
 * Builds a runner from a model's bytes, then moves each frame between the caller's split real and
 * imaginary halves and the runner's complex values. Recurrent state carries over between steps, so
 * frames must come in order.
 */
#include "networkfixtures/NetworkStepper.h"

#include "hcxmodel/ModelFile.h"
#include "tessel/Error.h"

#include <stdexcept>

namespace hcx::networkfixtures {

NetworkStepper::NetworkStepper(const std::vector<std::uint8_t>& model) : buffer_(model)
{
    auto decoded = ModelFile::decode(buffer_.data(), buffer_.size());
    if (!decoded)
        throw std::invalid_argument("model does not decode");
    if (decoded.value().definition.network.kind == ModelNetwork::Kind::Identity)
        throw std::invalid_argument("identity model has no network");
    model_ = LoadedModel::borrowed(buffer_.data(), buffer_.size(), std::move(decoded).value());
    auto built = NetworkRunner::create(model_);
    if (!built)
        throw tessel::Error(built.error().message);
    runner_ = std::move(built).value();
    // Sized once, so that step() need not allocate.
    frame_.resize(runner_->bins());
}

float NetworkStepper::step(float* frame)
{
    const std::uint64_t bins = frame_.size();
    // With 481 bins, frame[0] pairs with frame[481].
    for (std::uint64_t k = 0; k < bins; ++k)
        frame_[k] = {frame[k], frame[bins + k]};
    const auto probability = runner_->process_frame(frame_);
    for (std::uint64_t k = 0; k < bins; ++k) {
        frame[k] = frame_[k].re;
        frame[bins + k] = frame_[k].im;
    }
    return probability ? *probability : -1.0f;
}

} // namespace hcx::networkfixtures
