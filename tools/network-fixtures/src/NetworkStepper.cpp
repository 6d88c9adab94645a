#include "networkfixtures/NetworkStepper.h"

#include <algorithm>
#include <stdexcept>

namespace hcx::networkfixtures {

NetworkStepper::NetworkStepper(const std::vector<std::uint8_t>& model) : buffer_(model)
{
    auto decoded = ModelFile::decode(buffer_.data(), buffer_.size());
    if (!decoded) {
        throw std::invalid_argument("model does not decode");
    }
    file_ = std::make_unique<ModelFile>(std::move(decoded).value());
    const auto& d = file_->definition;
    bins_ = d.config.fft_size / 2 + 1;
    switch (d.network.kind) {
    case ModelNetwork::Kind::DeepFilterNet:
        network_.emplace(tessel::DeepFilterNet::make(*d.network.deep_filter_net, bins_));
        break;
    case ModelNetwork::Kind::FastEnhancer:
        network_.emplace(tessel::FastEnhancer::make(*d.network.fast_enhancer, bins_));
        break;
    case ModelNetwork::Kind::Identity: throw std::invalid_argument("identity model has no network");
    }
    frames_ = std::visit([](auto& n) { return n.frames(); }, *network_);
    history_.assign(2 * bins_ * frames_, 0.0f);
    arena_ = tessel::Arena::create(d.bump_arena_size, d.stack_arena_size, d.heap_arena_size);
}

float NetworkStepper::step(float* frame)
{
    const std::uint64_t F = bins_, K = frames_;
    for (std::uint64_t c = 0; c < 2; ++c) {
        for (std::uint64_t b = 0; b < F; ++b) {
            float* slot = history_.data() + c * F * K + b * K;
            std::copy(slot + 1, slot + K, slot);
            slot[K - 1] = frame[c * F + b];
        }
    }
    tessel::Tensor view = tessel::Tensor::borrowed(history_.data(), {1, 2, F, K});
    auto [out, vad] = std::visit([&](auto& n) { return n.forward(*arena_, std::move(view)); }, *network_);
    for (std::uint64_t b = 0; b < F; ++b) {
        frame[b] = out.data()[b * out.stride(2)];
        frame[F + b] = out.data()[out.stride(1) + b * out.stride(2)];
    }
    const float p = vad ? vad->data()[0] : -1.0f;
    vad.reset();
    out.drop();
    return p;
}

void NetworkStepper::reset()
{
    std::fill(history_.begin(), history_.end(), 0.0f);
    std::visit([](auto& n) { n.reset(); }, *network_);
}

} // namespace hcx::networkfixtures
