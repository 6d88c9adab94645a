#pragma once

#include "hcx/runner/ModelRunner.h"
#include "hcxmodel/LoadedModel.h"
#include "hcxmodel/ModelFile.h"
#include "hcxmodel/Result.h"
#include "tessel/Arena.h"
#include "tessel/Tensor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hcx {

// A built network: layer records over the model's borrowed weights. It runs
// one frame over the runner's history view and takes every intermediate and
// recurrent state from the runner's arena. The identity network has no
// record at all (NetworkRunner holds none).
class Network {
public:
    // Kinds of the built network; they differ from the variant numbers of
    // the model file's network field.
    enum class Kind : std::uint64_t { DeepFilterNet = 0, FastEnhancer = 1, Identity = 2 };

    struct Output {
        // [1, 2, bins, 1]: real and imaginary parts on dimension 1.
        tessel::Tensor out;
        // The voice-activity output, when the network has one.
        std::optional<tessel::Tensor> second;
    };

    virtual ~Network() = default;
    virtual Kind kind() const = 0;
    // History length in frames the network looks at (at least 1).
    virtual std::uint64_t history_frames() const = 0;
    // One frame. `input` is a Borrowed view of the history,
    // [1, 2, bins, history_frames()]; it is consumed.
    virtual Output forward(tessel::Arena& arena, tessel::Tensor input) = 0;
    // Zeroes every recurrent state in place; allocates nothing.
    virtual void reset() = 0;
};

// Why a runner could not be built for a model.
struct RunnerError {
    std::string message;
};

// Bytes of the three arena regions a runner lays over its buffer.
struct ArenaSizes {
    std::uint64_t bump = 0;
    std::uint64_t stack = 0;
    std::uint64_t heap = 0;

    bool operator==(const ArenaSizes&) const = default;
};

// The model runner: a built network, a zero-filled 64-byte-aligned arena of
// align64(S1) + align64(S2) + S3 bytes cut into the bump, stack and heap
// regions, and the spectral history the network reads.
//
// A network runs the same allocation sequence on every frame, so building
// the runner runs one silent frame and then resets: a model whose declared
// arena sizes (or weights) do not fit its own network is refused here, at
// processor creation, and never fails on the audio thread.
//
// This is the one way a network is stepped: the processor, the arena sizer
// and the tests and benchmarks of the networks all run frames through it.
//
// Threads: built on any thread; then used by one thread at a time.
class NetworkRunner final : public ModelRunner {
public:
    // Builds the network the model names: identity, DeepFilterNet or
    // FastEnhancer. A network whose parameters cannot run, or that does not
    // fit the declared arena sizes, is refused with the reason.
    static Result<std::unique_ptr<NetworkRunner>, RunnerError> create(std::shared_ptr<const LoadedModel> model);
    // The same in arenas of the given sizes instead of the declared ones
    // (the arena sizer measures with these).
    static Result<std::unique_ptr<NetworkRunner>, RunnerError> create(std::shared_ptr<const LoadedModel> model,
                                                                      const ArenaSizes& arenas);
    // Builds the runner around an already built network (nullptr: identity).
    static Result<std::unique_ptr<NetworkRunner>, RunnerError> create(std::shared_ptr<const LoadedModel> model,
                                                                      std::unique_ptr<Network> network);
    ~NetworkRunner() override;

    std::string_view model_id() const override;
    const ModelConfig& config() const override;
    std::optional<float> process_frame(std::span<Complex> frame) override;
    void reset() override;

    Network::Kind kind() const;
    std::uint64_t bins() const { return bins_; }
    std::uint64_t frames() const { return frames_; }
    const tessel::Arena& arena() const { return *arena_; }

private:
    NetworkRunner() = default;
    static Result<std::unique_ptr<NetworkRunner>, RunnerError> build(std::shared_ptr<const LoadedModel> model,
                                                                     const ArenaSizes& arenas);
    static Result<std::unique_ptr<NetworkRunner>, RunnerError> assemble(std::shared_ptr<const LoadedModel> model,
                                                                        std::unique_ptr<Network> network,
                                                                        const ArenaSizes& arenas);

    std::shared_ptr<const LoadedModel> model_;
    // Declared before the network so that it outlives it: the network's
    // states and intermediates live in arena memory.
    std::unique_ptr<tessel::Arena> arena_;
    std::unique_ptr<Network> network_;
    std::vector<float> history_;
    std::uint64_t bins_ = 0;
    std::uint64_t frames_ = 0;
};

} // namespace hcx
