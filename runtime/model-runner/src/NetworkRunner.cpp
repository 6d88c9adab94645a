/*
 * Builds a runner around a network and steps it one spectral frame at a time. The create overloads
 * differ in where the network and arena sizes come from, and all end in assemble, which lays out
 * arena and history and then tries one frame. process_frame shifts the history, appends the new
 * frame, runs the network on a borrowed view of it and copies the result back into the caller's
 * frame. History and recurrent state carry over between frames until reset.
 */
#include "hcx/runner/NetworkRunner.h"

#include "EnhancementNetworks.h"

#include "hcxmodel/LoadedModel.h"
#include "tessel/Error.h"

#include <algorithm>
#include <new>

namespace hcx {
namespace {

using Built = Result<std::unique_ptr<NetworkRunner>, RunnerError>;

const char* network_name(ModelNetwork::Kind kind)
{
    switch (kind) {
    case ModelNetwork::Kind::DeepFilterNet:
        return "DeepFilterNet";
    case ModelNetwork::Kind::FastEnhancer:
        return "FastEnhancer";
    case ModelNetwork::Kind::Identity:
        break;
    }
    return "identity";
}

ArenaSizes declared_sizes(const ModelDefinition& definition)
{
    return {definition.bump_arena_size, definition.stack_arena_size, definition.heap_arena_size};
}

} // namespace

Built NetworkRunner::create(std::shared_ptr<const LoadedModel> model)
{
    // Copied out first, because the next line moves the model away.
    const ArenaSizes arenas = declared_sizes(model->definition());
    return build(std::move(model), arenas);
}

Built NetworkRunner::create(std::shared_ptr<const LoadedModel> model, const ArenaSizes& arenas)
{
    return build(std::move(model), arenas);
}

// The given network decides what runs and what kind() reports; the network named in the definition
// is not looked at, only its arena sizes are used.
Built NetworkRunner::create(std::shared_ptr<const LoadedModel> model, std::unique_ptr<Network> network)
{
    const ArenaSizes arenas = declared_sizes(model->definition());
    return assemble(std::move(model), std::move(network), arenas);
}

Built NetworkRunner::build(std::shared_ptr<const LoadedModel> model, const ArenaSizes& arenas)
{
    std::unique_ptr<Network> network;
    try {
        network = build_enhancement_network(model->definition());
    } catch (const tessel::Error& error) {
        // The model has not been moved yet, so its network kind can still be named in the message.
        // Exceptions other than tessel::Error pass through to the caller.
        return RunnerError{std::string("the model's ") + network_name(model->definition().network.kind) +
                           " network cannot be built: " + error.what()};
    }
    return assemble(std::move(model), std::move(network), arenas);
}

Built NetworkRunner::assemble(std::shared_ptr<const LoadedModel> model, std::unique_ptr<Network> network,
                              const ArenaSizes& arenas)
{
    const ModelDefinition& definition = model->definition();
    // The constructor is private, so std::make_unique cannot be used. Each early return below
    // destroys the partly built runner.
    std::unique_ptr<NetworkRunner> runner(new NetworkRunner());
    try {
        // The identity network uses no arena: whatever the model declares,
        // nothing is allocated for it.
        runner->arena_ = network ? tessel::Arena::create(arenas.bump, arenas.stack, arenas.heap)
                                 : tessel::Arena::create(0, 0, 0);
    } catch (const tessel::Error& error) {
        return RunnerError{error.what()};
    }
    runner->bins_ = definition.config.fft_size / 2 + 1;
    runner->frames_ = network ? network->history_frames() : 0;
    if (network && runner->frames_ == 0)
        return RunnerError{"the network reads no frame of history"};
    // Two parts (real, imaginary) per bin and frame: 481 bins and 3 frames take 2 * 481 * 3 = 2886
    // floats. process_frame never resizes it.
    runner->history_.assign(2 * runner->bins_ * runner->frames_, 0.0f);
    runner->network_ = std::move(network);
    runner->model_ = std::move(model);

    if (runner->network_) {
        // One silent frame walks the network's whole allocation sequence:
        // every later frame repeats it, so if this one fits, they all do.
        std::vector<Complex> frame(runner->bins_);
        try {
            runner->process_frame(frame);
        } catch (const std::bad_alloc&) {
            // std::bad_alloc is also a std::exception, so it is caught first to keep running out
            // of memory apart from a model that does not fit.
            throw;
        } catch (const std::exception& error) {
            return RunnerError{std::string("the model's network cannot run: ") + error.what()};
        }
        // The trial frame may have changed the recurrent states; clearing them makes the first
        // real frame start from silence.
        runner->reset();
    }
    return runner;
}

NetworkRunner::~NetworkRunner() = default;

std::string_view NetworkRunner::model_id() const { return model_->definition().id; }

const ModelConfig& NetworkRunner::config() const { return model_->definition().config; }

Network::Kind NetworkRunner::kind() const { return network_ ? network_->kind() : Network::Kind::Identity; }

std::optional<float> NetworkRunner::process_frame(std::span<Complex> frame)
{
    if (!network_)
        return std::nullopt;
    const std::uint64_t bins = bins_;
    const std::uint64_t frames = frames_;
    // Limits the copies in and out, so bins of a longer span beyond the model's own stay
    // untouched.
    const std::uint64_t n = std::min<std::uint64_t>(frame.size(), bins);
    float* history = history_.data();
    // Value (c, b, t) lives at c * bins * frames + b * frames + t; t = 0 is
    // the oldest slot. Shift one slot towards the past, then write the newest.
    for (std::uint64_t t = 0; t + 1 < frames; ++t) {
        for (std::uint64_t b = 0; b < bins; ++b) {
            for (std::uint64_t c = 0; c < 2; ++c) {
                // t rises, so each slot is read before it is overwritten. With a single frame of
                // history the loop does not run.
                float* row = history + c * bins * frames + b * frames;
                row[t] = row[t + 1];
            }
        }
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        // With 481 bins and 3 frames, bin 2 goes to 2 * 3 + 2 = 8 for the real part and 1443 + 8 =
        // 1451 for the imaginary part.
        history[k * frames + frames - 1] = frame[k].re;
        history[bins * frames + k * frames + frames - 1] = frame[k].im;
    }
    tessel::Tensor input = tessel::Tensor::borrowed(history, history_.size(), 4, {1, 2, bins, frames},
                                                    {2 * bins * frames, bins * frames, frames, 1});
    Network::Output result = network_->forward(*arena_, std::move(input));
    const float* out = result.out.data();
    // The output may be laid out differently from the history, so its own strides are used to find
    // part and bin.
    const std::uint64_t s1 = result.out.stride_slots()[1];
    const std::uint64_t s2 = result.out.stride_slots()[2];
    for (std::uint64_t k = 0; k < n; ++k) {
        frame[k].re = out[k * s2];
        frame[k].im = out[s1 + k * s2];
    }
    std::optional<float> probability;
    if (result.second && result.second->len() > 0)
        probability = result.second->data()[0];
    // Both outputs are released only now, after their values have been copied out, and before the
    // next frame uses the arena again.
    result.second.reset();
    result.out.drop();
    return probability;
}

void NetworkRunner::reset()
{
    // Overwrites in place and keeps the size; for the identity network the history is empty and
    // nothing happens.
    std::fill(history_.begin(), history_.end(), 0.0f);
    if (network_)
        network_->reset();
}

} // namespace hcx
