/*
 * Turns a serialized value stream into the parameter records of two networks. Small helpers read
 * one record each and move the shared ValueReader forward; the two network decoders at the end
 * call them in turn. The stream holds no field names, so the order of the assignments is the
 * format, and one read too many or too few shifts everything after it. Every weight goes through
 * decode_tensor, which needs the current thread's TensorDecodeContext to hold the data region.
 */
#include "hcxmodel/NetworkParams.h"

#include "hcxmodel/TensorDecodeContext.h"

#include <stdexcept>

namespace hcx {
namespace {

using tessel::Tensor;

// Element offset of the last element that shape and strides address, or
// nothing when some extent is 0 (the tensor addresses no element). Fails on
// overflow.
bool last_element(const tessel::Shape4& shape, const tessel::Shape4& strides, std::uint64_t& last, bool& empty)
{
    last = 0;
    empty = false;
    // Zero extents are sought first because shape[i] - 1 below would wrap for an unsigned 0.
    for (int i = 0; i < 4; ++i) {
        if (shape[i] == 0) {
            empty = true;
            return true;
        }
    }
    // The furthest element lies at the sum of (extent - 1) * stride: shape {2, 3, 1, 1} with
    // strides {3, 1, 1, 1} gives 1*3 + 2*1 = 5. Overflow must fail, since a wrapped offset could
    // look small enough to pass.
    for (int i = 0; i < 4; ++i) {
        std::uint64_t term = 0;
        if (__builtin_mul_overflow(shape[i] - 1, strides[i], &term) || __builtin_add_overflow(last, term, &last))
            return false;
    }
    return true;
}

// Reads the one-byte tag and runs decode only for 1; a 0 consumes nothing more. type_name is used
// only in the error for a tag above 1.
template <class T, class F>
std::optional<T> optional(ValueReader& r, std::string_view type_name, F&& decode)
{
    if (!r.optional_tag(type_name))
        return std::nullopt;
    return decode(r);
}

std::optional<Tensor> optional_tensor(ValueReader& r)
{
    return optional<Tensor>(r, "Option<Tensor>", decode_tensor);
}

tessel::LinearParams decode_linear(ValueReader& r)
{
    tessel::LinearParams p;
    p.weight = decode_tensor(r);
    p.bias = optional_tensor(r);
    return p;
}

tessel::Conv2dParams decode_conv(ValueReader& r)
{
    tessel::Conv2dParams p;
    p.weight = decode_tensor(r);
    p.bias = optional_tensor(r);
    return p;
}

tessel::BatchNorm2dParams decode_batch_norm(ValueReader& r)
{
    tessel::BatchNorm2dParams p;
    p.weight = decode_tensor(r);
    p.bias = decode_tensor(r);
    p.running_mean = decode_tensor(r);
    p.running_var = decode_tensor(r);
    return p;
}

tessel::Conv2dNormActParams decode_conv_norm_act(ValueReader& r)
{
    tessel::Conv2dNormActParams p;
    p.conv = decode_conv(r);
    p.pointwise = optional<tessel::Conv2dParams>(r, "Option<Conv2dParams>", decode_conv);
    p.norm = optional<tessel::BatchNorm2dParams>(r, "Option<BatchNorm2dParams>", decode_batch_norm);
    return p;
}

std::optional<tessel::Conv2dNormActParams> optional_conv_norm_act(ValueReader& r)
{
    return optional<tessel::Conv2dNormActParams>(r, "Option<Conv2dNormActParams>", decode_conv_norm_act);
}

tessel::GruLayerParams decode_gru_layer(ValueReader& r)
{
    tessel::GruLayerParams p;
    p.weight_ih = decode_tensor(r);
    p.weight_hh = decode_tensor(r);
    p.bias_ih = optional_tensor(r);
    p.bias_hh = optional_tensor(r);
    return p;
}

// The loop visits every slot of layers whatever count says, because each slot has its own tag in
// the stream. Stopping at count would leave the remaining tags to be read as the next field.
tessel::GruParams decode_gru(ValueReader& r)
{
    tessel::GruParams p;
    p.count = r.u64();
    for (auto& layer : p.layers)
        layer = optional<tessel::GruLayerParams>(r, "Option<GruLayerParams>", decode_gru_layer);
    return p;
}

tessel::GroupedLinearParams decode_grouped_linear(ValueReader& r)
{
    tessel::GroupedLinearParams p;
    p.count = r.u64();
    for (auto& layer : p.layers)
        layer = optional<tessel::LinearParams>(r, "Option<LinearParams>", decode_linear);
    return p;
}

tessel::SqueezedGruParams decode_squeezed_gru(ValueReader& r)
{
    tessel::SqueezedGruParams p;
    p.input_linear = decode_grouped_linear(r);
    p.gru = decode_gru(r);
    p.output_linear = optional<tessel::GroupedLinearParams>(r, "Option<GroupedLinearParams>", decode_grouped_linear);
    return p;
}

tessel::Activation decode_activation(ValueReader& r)
{
    const std::uint32_t index = r.u32();
    // The check must precede the cast so that a number past the last enumerator can't become an
    // Activation; the error reports the accepted range 0 to kActivationCount - 1.
    if (index >= tessel::kActivationCount)
        ValueReader::fail(ValueDecodeError::invalid_variant("Activation", 0, tessel::kActivationCount - 1, index));
    return static_cast<tessel::Activation>(index);
}

tessel::UpsampleConv decode_upsample_conv(ValueReader& r)
{
    const std::uint32_t index = r.u32();
    if (index >= tessel::kUpsampleConvCount)
        ValueReader::fail(ValueDecodeError::invalid_variant("UpsampleConv", 0, tessel::kUpsampleConvCount - 1, index));
    return static_cast<tessel::UpsampleConv>(index);
}

tessel::VadConfig decode_vad_config(ValueReader& r)
{
    tessel::VadConfig c;
    c.spare = r.u64();
    c.channels = r.u64();
    c.kernel_time = r.u64();
    c.kernel_freq = r.u64();
    c.blocks = r.u64();
    c.lookahead = r.u64();
    return c;
}

tessel::VadDecoderParams decode_vad_decoder(ValueReader& r)
{
    tessel::VadDecoderParams p;
    p.conv_in = decode_conv_norm_act(r);
    p.linear1 = decode_linear(r);
    p.linear2 = decode_linear(r);
    p.count = r.u64();
    for (auto& block : p.blocks)
        block = optional_conv_norm_act(r);
    return p;
}

tessel::RnnFormerBlockParams decode_rnn_former_block(ValueReader& r)
{
    tessel::RnnFormerBlockParams p;
    p.gru = decode_gru(r);
    p.linear1 = decode_linear(r);
    p.linear2 = decode_linear(r);
    p.linear3 = decode_linear(r);
    p.linear4 = decode_linear(r);
    return p;
}

tessel::DecoderLayerParams decode_decoder_layer(ValueReader& r)
{
    tessel::DecoderLayerParams p;
    p.conv1 = decode_conv_norm_act(r);
    p.conv2 = decode_conv_norm_act(r);
    return p;
}

} // namespace

// Reads start and end byte offsets, the dimension count, four extents and four strides, and builds
// a view into the region from them. The offsets are checked before the shape is read, so a record
// with several faults reports the offset one first. Bad input goes out through ValueReader::fail,
// while a missing region is a caller's mistake and throws std::logic_error.
Tensor decode_tensor(ValueReader& r)
{
    const auto region = TensorDecodeContext::current();
    if (!region)
        throw std::logic_error("tensor decoded outside a model definition decode");
    const std::uint64_t start = r.u64();
    const std::uint64_t end = r.u64();
    // With start <= end <= length, start needs no bound of its own and the subtraction below can't
    // wrap. Equal offsets are accepted and give a length of 0.
    if (end < start || end > region->length)
        ValueReader::fail(ValueDecodeError::invalid(ValueDecodeError::kTensorOutsideData));
    if ((end - start) % 4 != 0)
        ValueReader::fail(ValueDecodeError::invalid(ValueDecodeError::kTensorLengthNotElements));
    // The final address is tested, not start alone, because the region may itself begin off a
    // 4-byte boundary: base 0x1002 with start 2 passes, base 0x1000 with start 2 fails.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(region->data) + start;
    if (address % 4 != 0)
        ValueReader::fail(ValueDecodeError::invalid(ValueDecodeError::kTensorMisaligned));
    const std::uint64_t ndim = r.u64();
    tessel::Shape4 shape{};
    tessel::Shape4 strides{};
    // All four extents and strides are stored even when ndim is smaller, so each must be read to
    // stay in step.
    for (auto& s : shape)
        s = r.u64();
    for (auto& s : strides)
        s = r.u64();
    const std::uint64_t len = (end - start) / 4;
    std::uint64_t last = 0;
    bool empty = false;
    // Offsets are in bytes but shape, strides and len are in floats: start 16 and end 40 give len
    // 6, so a last offset of 5 fits and 6 fails. A tensor with a zero extent passes with any
    // strides, even when len is 0.
    if (ndim > 4 || !last_element(shape, strides, last, empty) || (!empty && last >= len))
        ValueReader::fail(ValueDecodeError::invalid(kTensorShapeOutsideData));
    // The engine only reads model bytes; the records keep them const in use.
    auto* data = reinterpret_cast<float*>(address);
    return Tensor::borrowed(data, len, ndim, shape, strides);
}

tessel::DeepFilterNetParams decode_deep_filter_net_params(ValueReader& r)
{
    tessel::DeepFilterNetParams p;
    p.fft_size = r.u64();
    p.hop_size = r.u64();
    p.erb_bands = r.u64();
    p.df_bins = r.u64();
    p.df_order = r.u64();
    p.df_lookahead = r.u64();
    p.conv_lookahead = r.u64();
    p.input_kernel.time = r.u64();
    p.input_kernel.freq = r.u64();
    p.conv_kernel.time = r.u64();
    p.conv_kernel.freq = r.u64();
    p.conv_channels = r.u64();
    p.separable = r.boolean();
    p.upsample_conv = decode_upsample_conv(r);
    p.embedding_size = r.u64();
    p.encoder_gru_layers = r.u64();
    p.erb_decoder_gru_layers = r.u64();
    p.df_decoder_gru_layers = r.u64();
    p.linear_groups = r.u64();
    p.mask_activation = decode_activation(r);
    p.df_activation = decode_activation(r);
    p.vad = optional<tessel::VadConfig>(r, "Option<VadConfig>", decode_vad_config);
    p.erb_filterbank = decode_tensor(r);
    p.erb_conv0 = decode_conv_norm_act(r);
    p.erb_conv1 = decode_conv_norm_act(r);
    p.erb_conv2 = decode_conv_norm_act(r);
    p.erb_conv3 = decode_conv_norm_act(r);
    p.df_conv0 = decode_conv_norm_act(r);
    p.df_conv1 = decode_conv_norm_act(r);
    p.df_embedding_linear = decode_grouped_linear(r);
    p.encoder_gru = decode_squeezed_gru(r);
    p.erb_dec_gru = decode_squeezed_gru(r);
    p.erb_dec_skip3 = decode_conv_norm_act(r);
    p.erb_dec_conv3 = decode_conv_norm_act(r);
    p.erb_dec_skip2 = decode_conv_norm_act(r);
    p.erb_dec_conv2 = decode_conv_norm_act(r);
    p.erb_dec_skip1 = decode_conv_norm_act(r);
    p.erb_dec_conv1 = decode_conv_norm_act(r);
    p.erb_dec_skip0 = decode_conv_norm_act(r);
    p.erb_dec_output_conv = decode_conv_norm_act(r);
    p.df_dec_gru = decode_squeezed_gru(r);
    p.df_dec_skip_conv = decode_conv_norm_act(r);
    p.df_dec_output_linear = decode_grouped_linear(r);
    // A tag of its own decides this record, whether or not vad was present above.
    p.vad_decoder = optional<tessel::VadDecoderParams>(r, "Option<VadDecoderParams>", decode_vad_decoder);
    p.erb_inverse_filterbank = decode_tensor(r);
    return p;
}

tessel::FastEnhancerParams decode_fast_enhancer_params(ValueReader& r)
{
    tessel::FastEnhancerParams p;
    p.n_fft = r.u64();
    p.channels = r.u64();
    p.input_kernel_w = r.u64();
    p.freq_stride = r.u64();
    p.decoder_kernel_w = r.u64();
    p.decoder_layers = r.u64();
    p.encoder_kernel_w = r.u64();
    p.lookahead_frames = r.u64();
    p.encoder_blocks = r.u64();
    p.lookahead_blocks = r.u64();
    p.frames = r.u64();
    p.rnn_blocks = r.u64();
    p.rnn_channels = r.u64();
    p.rnn_freqs = r.u64();
    p.ffn_hidden = r.u64();
    p.activation = decode_activation(r);
    p.encoder_count = r.u64();
    p.input_conv = decode_conv_norm_act(r);
    for (auto& block : p.encoder_block_params)
        block = optional_conv_norm_act(r);
    p.rnn_linear_in = decode_linear(r);
    p.rnn_linear_out = decode_linear(r);
    p.rnn_conv_in = decode_conv_norm_act(r);
    p.rnn_conv_out = decode_conv_norm_act(r);
    p.rnn_count = r.u64();
    for (auto& block : p.rnn_block_params)
        block = optional<tessel::RnnFormerBlockParams>(r, "Option<RnnFormerBlockParams>", decode_rnn_former_block);
    // decoder_count comes before the two output records, but the layers come after them; moving
    // the read next to its loop would break the format.
    p.decoder_count = r.u64();
    p.output_conv = decode_conv_norm_act(r);
    p.output_block = decode_conv_norm_act(r);
    for (auto& layer : p.decoder_layer_params)
        layer = optional<tessel::DecoderLayerParams>(r, "Option<DecoderLayerParams>", decode_decoder_layer);
    return p;
}

} // namespace hcx
