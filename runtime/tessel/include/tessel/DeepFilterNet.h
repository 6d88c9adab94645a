#pragma once

#include "tessel/Conv2dNormAct.h"
#include "tessel/Conv2dNormActPixelShuffle.h"
#include "tessel/GroupedLinear.h"
#include "tessel/Linear.h"
#include "tessel/SqueezedGru.h"

#include <array>
#include <optional>
#include <utility>

namespace tessel {

// The DeepFilterNet-style enhancer, one spectral frame per call: ERB-band
// log-power features and the low complex bins feed a convolutional encoder
// and a grouped GRU; an ERB decoder gives band gains for every bin, a
// deep-filter decoder a complex filter over the history for the lowest
// df_bins bins, and an optional decoder a voice probability.
//
// Every weight is borrowed from the parameter record, which must outlive the
// network. The only state is the three GRU hidden states (BumpArena memory
// after the first frame). Runs on the processing thread only.
class DeepFilterNet {
public:
    // Builds the layers for a spectrum of `bins` bins (the model's
    // fft_size / 2 + 1). Throws Error when the parameters cannot run: a
    // filterbank or transform size other than `bins` ("mismatched transform
    // sizes"), missing weights, an unsupported upsampling or activation, or
    // sizes that break the forward pass's windows and shapes.
    static DeepFilterNet make(const DeepFilterNetParams& params, std::uint64_t bins);

    // input: the history view [1, 2, bins, df_order] (plane 0 real, plane 1
    // imaginary, last frame the newest); consumed. Returns the enhanced frame
    // df_lookahead frames before the newest, [1, 2, bins, 1] in the
    // HeapArena, and with a voice-activity decoder a [1, 1] HeapArena tensor
    // holding the voice probability. Every temporary is released before it
    // returns. Allocates nothing outside the arena.
    std::pair<Tensor, std::optional<Tensor>> forward(Arena& arena, Tensor input);

    // Zeroes the three GRU states in place (absent ones are skipped).
    void reset();

    // History length the runner keeps: df_order.
    std::uint64_t frames() const { return df_order_; }
    bool has_vad() const { return vad_.has_value(); }
    float wnorm() const { return wnorm_; }

private:
    struct VadDecoder {
        Conv2dNormAct conv_in;
        std::array<std::optional<Conv2dNormAct>, 4> blocks;
        std::uint64_t block_count = 0;
        Linear linear1;
        Linear linear2;
    };

    const Tensor* erb_filterbank_ = nullptr;
    const Tensor* erb_inverse_filterbank_ = nullptr;
    // encoder
    Conv2dNormAct erb_conv0_, erb_conv1_, erb_conv2_, erb_conv3_;
    Conv2dNormAct df_conv0_, df_conv1_;
    GroupedLinear df_embedding_linear_;
    SqueezedGru encoder_gru_;
    // ERB decoder
    SqueezedGru erb_dec_gru_;
    Conv2dNormAct erb_dec_skip3_, erb_dec_conv3_, erb_dec_skip2_, erb_dec_skip1_, erb_dec_skip0_;
    Conv2dNormAct erb_dec_output_conv_;
    Conv2dNormActPixelShuffle erb_dec_conv2_, erb_dec_conv1_;
    // deep-filter decoder
    Conv2dNormAct df_dec_skip_conv_;
    SqueezedGru df_dec_gru_;
    GroupedLinear df_dec_output_linear_;
    Activation df_activation_ = Activation::Linear;
    std::optional<VadDecoder> vad_;

    std::uint64_t bins_ = 0;
    std::uint64_t erb_bands_ = 0;
    std::uint64_t df_bins_ = 0;
    std::uint64_t df_order_ = 0;
    std::uint64_t window_start_ = 0; // encoder window [w0, w1)
    std::uint64_t window_end_ = 0;
    std::uint64_t current_frame_ = 0;
    float wnorm_ = 1.0f;
};

} // namespace tessel
