#pragma once

#include "tessel/Conv2dNormAct.h"
#include "tessel/Conv2dNormActPixelShuffle.h"
#include "tessel/Gru.h"
#include "tessel/Linear.h"

#include <array>
#include <optional>
#include <utility>

namespace tessel {

struct FastEnhancerEncoder {
    Conv2dNormAct input_conv;
    std::array<std::optional<Conv2dNormAct>, 8> blocks;
    std::uint64_t block_count = 0;
};

// One GRU per frequency position across time, then a feed-forward over
// frequency; `state` is the GRU hidden state carried between frames.
struct RnnFormerBlock {
    std::optional<Tensor> state;
    Gru gru;
    Linear linear1;
    Linear linear2;
    Linear linear3;
    Linear linear4;

    // x [d0, d1, d2, d3] (time, batch, frequency, channel); consumed.
    Tensor forward(Arena& arena, Tensor x);
};

struct RnnFormer {
    Conv2dNormAct conv_in;
    Conv2dNormAct conv_out;
    std::array<std::optional<RnnFormerBlock>, 8> blocks;
    Linear linear_in;
    Linear linear_out;
    std::uint64_t block_count = 0;
};

struct DecoderLayer {
    Conv2dNormAct conv1;
    Conv2dNormAct conv2;
};

struct FastEnhancerDecoder {
    Conv2dNormAct output_conv;
    std::array<std::optional<DecoderLayer>, 8> layers;
    Conv2dNormActPixelShuffle output_block;
    std::uint64_t layer_count = 0;
    std::uint64_t frames = 0;
};

// The FastEnhancer network, one spectral frame per call: a convolutional
// encoder over frequency with look-ahead, RnnFormer blocks, and a decoder with
// skips from the encoder that yields a complex filter with one tap per
// history frame for every bin below Nyquist; the Nyquist bin comes out 0.
//
// Weights are borrowed from the parameter record, which must outlive the
// network. The only state is each RnnFormer block's GRU state (BumpArena
// memory after the first frame). Runs on the processing thread only.
class FastEnhancer {
public:
    // Builds the layers for a spectrum of `bins` bins (the model's
    // fft_size / 2 + 1). Throws Error when the parameters cannot run:
    // n_fft giving other bins ("mismatched transform sizes"), freq_stride 0,
    // missing block records ("Params should exist", "Item should exist"),
    // counts above 8, more decoder layers than encoder blocks, a history
    // shorter than the look-ahead, or weights of other shapes.
    static FastEnhancer make(const FastEnhancerParams& params, std::uint64_t bins);

    // input: the history view [1, 2, bins, frames]; consumed. Returns the
    // enhanced frame [1, 2, bins, 1] in the HeapArena and never a voice
    // probability. Every temporary is released before it returns.
    std::pair<Tensor, std::optional<Tensor>> forward(Arena& arena, Tensor input);

    // Zeroes every block state in place (absent ones are skipped).
    void reset();

    std::uint64_t frames() const { return decoder.frames; }

    FastEnhancerEncoder encoder;
    RnnFormer rnn_former;
    FastEnhancerDecoder decoder;
    std::uint64_t lookahead_frames = 0;
};

} // namespace tessel
