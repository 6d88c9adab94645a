/*
 * Adapts the tessel engines to the Network interface and picks one from the model definition. A
 * single template serves both engines: it builds the engine from the parameter record and forwards
 * each call to it.
 */
#include "EnhancementNetworks.h"

#include "tessel/DeepFilterNet.h"
#include "tessel/Error.h"
#include "tessel/FastEnhancer.h"

namespace hcx {
namespace {

// Holds the parameter record too, so the weights the layers point into live
// as long as the network.
template <class Params, class Engine, Network::Kind K>
class EngineNetwork final : public Network {
public:
    // The argument is moved from first, so the engine is built from params_, which is initialised
    // earlier because it is declared earlier.
    EngineNetwork(std::shared_ptr<const Params> params, std::uint64_t bins)
        : params_(std::move(params)), engine_(Engine::make(*params_, bins))
    {
    }
    Kind kind() const override { return K; }
    std::uint64_t history_frames() const override { return engine_.frames(); }
    Output forward(tessel::Arena& arena, tessel::Tensor input) override
    {
        auto [out, second] = engine_.forward(arena, std::move(input));
        return Output{std::move(out), std::move(second)};
    }
    void reset() override { engine_.reset(); }

private:
    // Must stay declared before engine_: it is needed to build the engine and is destroyed after
    // it.
    std::shared_ptr<const Params> params_;
    Engine engine_;
};

using DeepFilterNetwork =
    EngineNetwork<tessel::DeepFilterNetParams, tessel::DeepFilterNet, Network::Kind::DeepFilterNet>;
using FastEnhancerNetwork =
    EngineNetwork<tessel::FastEnhancerParams, tessel::FastEnhancer, Network::Kind::FastEnhancer>;

} // namespace

std::unique_ptr<Network> build_enhancement_network(const ModelDefinition& definition)
{
    // Bins of a real transform: a size of 960 gives 481.
    const std::uint64_t bins = definition.config.fft_size / 2 + 1;
    const ModelNetwork& network = definition.network;
    switch (network.kind) {
    case ModelNetwork::Kind::DeepFilterNet:
        // Checked before the constructor dereferences the record; a failure throws.
        tessel::require(network.deep_filter_net != nullptr, "the model carries no DeepFilterNet parameters");
        return std::make_unique<DeepFilterNetwork>(network.deep_filter_net, bins);
    case ModelNetwork::Kind::FastEnhancer:
        tessel::require(network.fast_enhancer != nullptr, "the model carries no FastEnhancer parameters");
        return std::make_unique<FastEnhancerNetwork>(network.fast_enhancer, bins);
    case ModelNetwork::Kind::Identity: break;
    }
    return nullptr;
}

} // namespace hcx
