/*
 * Two network records, DeepFilterNetParams and FastEnhancerParams, gather a model's sizes and
 * weights by nesting the smaller layer records. Builders such as Gru::make and GroupedLinear::make
 * take those by reference, and the layers hold Tensor pointers rather than copies, so a record
 * must keep its address while layers use it. Records can be moved but not copied, because Tensor
 * is move-only. GRU and grouped-linear records also carry a PackedLayers, through which networks
 * built from one record share a single packing of its weights.
 */
#pragma once

// The parameter records of a model's network, as decoded from the model file.
// Every tensor is a Borrowed view into the file's data region; the records are
// read-only after decoding and outlive every layer built from them.

#include "tessel/PackedRows.h"
#include "tessel/Tensor.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace tessel {

enum class Activation : std::uint32_t {
    ReLU = 0,
    Sigmoid = 1,
    SiLU = 2,
    Tanh = 3,
    Linear = 4,
};
// One past the highest enumerator, so a raw number names an activation exactly when it is below
// this: 4 is Linear, 5 is nothing. A new enumerator needs this raised by hand.
inline constexpr std::uint32_t kActivationCount = 5;

// "ReLU", "Sigmoid", "SiLU", "Tanh" or "Linear".
const char* activation_name(Activation activation);

// Applies the activation in place; Linear does nothing.
void apply(Activation activation, Tensor& tensor);

enum class UpsampleConv : std::uint32_t {
    PixelShuffle = 0,
    Transposed = 1,
};
inline constexpr std::uint32_t kUpsampleConvCount = 2;

struct LinearParams {
    Tensor weight;
    std::optional<Tensor> bias;
};

struct Conv2dParams {
    Tensor weight;
    std::optional<Tensor> bias;
};

struct BatchNorm2dParams {
    Tensor weight;
    Tensor bias;
    Tensor running_mean;
    Tensor running_var;
};

// The pointwise and norm parts may be absent independently of each other. No activation is stored
// here.
struct Conv2dNormActParams {
    Conv2dParams conv;
    std::optional<Conv2dParams> pointwise;
    std::optional<BatchNorm2dParams> norm;
};

// The 3H columns hold the reset, update and new gates in that order: with 64 inputs and H = 256,
// weight_ih is 64 x 768 and weight_hh is 256 x 768. SqueezedGru requires the biases although they
// are optional here.
struct GruLayerParams {
    Tensor weight_ih;
    Tensor weight_hh;
    std::optional<Tensor> bias_ih;
    std::optional<Tensor> bias_hh;
};

struct GruParams {
    std::uint64_t count = 0; // kept, never read: layers come from the configuration
    // Slot l belongs to layer l; the four slots match the limit Gru::make enforces on num_layers.
    std::array<std::optional<GruLayerParams>, 4> layers;
    // The layers' weights packed for one-row steps, once for this record.
    std::shared_ptr<PackedLayers> packed = std::make_shared<PackedLayers>();
};

struct GroupedLinearParams {
    std::uint64_t count = 0; // kept, never read
    // Group sizes use integer division: a hidden size of 100 in 8 groups gives 12 outputs each, 96
    // in total. PackedLayers::kLayers is also 8, so the two lengths must grow together.
    std::array<std::optional<LinearParams>, 8> layers;
    // The groups' weights packed for one-row products, once for this record.
    std::shared_ptr<PackedLayers> packed = std::make_shared<PackedLayers>();
};

struct SqueezedGruParams {
    GroupedLinearParams input_linear;
    GruParams gru;
    std::optional<GroupedLinearParams> output_linear;
};

struct VadConfig {
    std::uint64_t spare = 0;
    std::uint64_t channels = 0;
    std::uint64_t kernel_time = 0;
    std::uint64_t kernel_freq = 0;
    std::uint64_t blocks = 0;
    std::uint64_t lookahead = 0;
};

struct VadDecoderParams {
    Conv2dNormActParams conv_in;
    LinearParams linear1;
    LinearParams linear2;
    std::uint64_t count = 0; // not read
    std::array<std::optional<Conv2dNormActParams>, 4> blocks;
};

struct KernelSize {
    std::uint64_t time = 0;
    std::uint64_t freq = 0;
};

// Default construction already allocates eight PackedLayers: two in each of the three
// SqueezedGruParams and one in each of the two GroupedLinearParams. Build it on a loading thread.
struct DeepFilterNetParams {
    std::uint64_t fft_size = 0;
    std::uint64_t hop_size = 0;
    std::uint64_t erb_bands = 0;
    std::uint64_t df_bins = 0;
    std::uint64_t df_order = 0;
    std::uint64_t df_lookahead = 0;
    std::uint64_t conv_lookahead = 0;
    KernelSize input_kernel;
    KernelSize conv_kernel;
    std::uint64_t conv_channels = 0;
    bool separable = false;
    UpsampleConv upsample_conv = UpsampleConv::PixelShuffle;
    std::uint64_t embedding_size = 0;
    std::uint64_t encoder_gru_layers = 0;
    std::uint64_t erb_decoder_gru_layers = 0;
    std::uint64_t df_decoder_gru_layers = 0;
    std::uint64_t linear_groups = 0;
    // ReLU is both the default and value 0, so a field nobody filled cannot be told from a real
    // choice.
    Activation mask_activation = Activation::ReLU;
    Activation df_activation = Activation::ReLU;
    std::optional<VadConfig> vad;
    Tensor erb_filterbank;
    Conv2dNormActParams erb_conv0;
    Conv2dNormActParams erb_conv1;
    Conv2dNormActParams erb_conv2;
    Conv2dNormActParams erb_conv3;
    Conv2dNormActParams df_conv0;
    Conv2dNormActParams df_conv1;
    GroupedLinearParams df_embedding_linear;
    SqueezedGruParams encoder_gru;
    SqueezedGruParams erb_dec_gru;
    Conv2dNormActParams erb_dec_skip3;
    Conv2dNormActParams erb_dec_conv3;
    Conv2dNormActParams erb_dec_skip2;
    Conv2dNormActParams erb_dec_conv2;
    Conv2dNormActParams erb_dec_skip1;
    Conv2dNormActParams erb_dec_conv1;
    Conv2dNormActParams erb_dec_skip0;
    Conv2dNormActParams erb_dec_output_conv;
    SqueezedGruParams df_dec_gru;
    Conv2dNormActParams df_dec_skip_conv;
    GroupedLinearParams df_dec_output_linear;
    // Optional separately from vad; nothing in this record makes the two present together, so test
    // each before use.
    std::optional<VadDecoderParams> vad_decoder;
    Tensor erb_inverse_filterbank;
};

struct RnnFormerBlockParams {
    GruParams gru;
    LinearParams linear1;
    LinearParams linear2;
    LinearParams linear3;
    LinearParams linear4;
};

struct DecoderLayerParams {
    Conv2dNormActParams conv1;
    Conv2dNormActParams conv2;
};

struct FastEnhancerParams {
    std::uint64_t n_fft = 0;
    std::uint64_t channels = 0;
    std::uint64_t input_kernel_w = 0;
    std::uint64_t freq_stride = 0;
    std::uint64_t decoder_kernel_w = 0;
    std::uint64_t decoder_layers = 0;
    std::uint64_t encoder_kernel_w = 0;
    std::uint64_t lookahead_frames = 0;
    std::uint64_t encoder_blocks = 0;
    std::uint64_t lookahead_blocks = 0;
    std::uint64_t frames = 0;
    std::uint64_t rnn_blocks = 0;
    std::uint64_t rnn_channels = 0;
    std::uint64_t rnn_freqs = 0;
    std::uint64_t ffn_hidden = 0;
    Activation activation = Activation::ReLU;
    std::uint64_t encoder_count = 0; // not read
    Conv2dNormActParams input_conv;
    std::array<std::optional<Conv2dNormActParams>, 8> encoder_block_params;
    LinearParams rnn_linear_in;
    LinearParams rnn_linear_out;
    Conv2dNormActParams rnn_conv_in;
    Conv2dNormActParams rnn_conv_out;
    std::uint64_t rnn_count = 0; // not read
    // Each block's GRU record has its own PackedLayers, so layer 0 of one block never collides
    // with layer 0 of another.
    std::array<std::optional<RnnFormerBlockParams>, 8> rnn_block_params;
    std::uint64_t decoder_count = 0; // not read
    Conv2dNormActParams output_conv;
    Conv2dNormActParams output_block;
    std::array<std::optional<DecoderLayerParams>, 8> decoder_layer_params;
};

} // namespace tessel
