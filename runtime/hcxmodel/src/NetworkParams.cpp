#include "hcxmodel/NetworkParams.h"

#include "hcxmodel/TensorDecodeContext.h"

#include <stdexcept>

namespace hcx {
namespace {

using tessel::Tensor;

// Element offset of the last element that shape and strides address, or
// nothing when some extent is 0 (the tensor addresses no element). Fails on
// overflow.
bool lastElement(const tessel::Shape4& shape, const tessel::Shape4& strides, std::uint64_t& last, bool& empty)
{
    last = 0;
    empty = false;
    for (int i = 0; i < 4; ++i) {
        if (shape[i] == 0) {
            empty = true;
            return true;
        }
    }
    for (int i = 0; i < 4; ++i) {
        std::uint64_t term = 0;
        if (__builtin_mul_overflow(shape[i] - 1, strides[i], &term) || __builtin_add_overflow(last, term, &last))
            return false;
    }
    return true;
}

template <class T, class F>
std::optional<T> optional(ValueReader& r, std::string_view typeName, F&& decode)
{
    if (!r.optionalTag(typeName))
        return std::nullopt;
    return decode(r);
}

std::optional<Tensor> optionalTensor(ValueReader& r)
{
    return optional<Tensor>(r, "Option<Tensor>", decodeTensor);
}

tessel::LinearParams decodeLinear(ValueReader& r)
{
    tessel::LinearParams p;
    p.weight = decodeTensor(r);
    p.bias = optionalTensor(r);
    return p;
}

tessel::Conv2dParams decodeConv(ValueReader& r)
{
    tessel::Conv2dParams p;
    p.weight = decodeTensor(r);
    p.bias = optionalTensor(r);
    return p;
}

tessel::BatchNorm2dParams decodeBatchNorm(ValueReader& r)
{
    tessel::BatchNorm2dParams p;
    p.weight = decodeTensor(r);
    p.bias = decodeTensor(r);
    p.running_mean = decodeTensor(r);
    p.running_var = decodeTensor(r);
    return p;
}

tessel::Conv2dNormActParams decodeConvNormAct(ValueReader& r)
{
    tessel::Conv2dNormActParams p;
    p.conv = decodeConv(r);
    p.pointwise = optional<tessel::Conv2dParams>(r, "Option<Conv2dParams>", decodeConv);
    p.norm = optional<tessel::BatchNorm2dParams>(r, "Option<BatchNorm2dParams>", decodeBatchNorm);
    return p;
}

std::optional<tessel::Conv2dNormActParams> optionalConvNormAct(ValueReader& r)
{
    return optional<tessel::Conv2dNormActParams>(r, "Option<Conv2dNormActParams>", decodeConvNormAct);
}

tessel::GruLayerParams decodeGruLayer(ValueReader& r)
{
    tessel::GruLayerParams p;
    p.weight_ih = decodeTensor(r);
    p.weight_hh = decodeTensor(r);
    p.bias_ih = optionalTensor(r);
    p.bias_hh = optionalTensor(r);
    return p;
}

tessel::GruParams decodeGru(ValueReader& r)
{
    tessel::GruParams p;
    p.count = r.u64();
    for (auto& layer : p.layers)
        layer = optional<tessel::GruLayerParams>(r, "Option<GruLayerParams>", decodeGruLayer);
    return p;
}

tessel::GroupedLinearParams decodeGroupedLinear(ValueReader& r)
{
    tessel::GroupedLinearParams p;
    p.count = r.u64();
    for (auto& layer : p.layers)
        layer = optional<tessel::LinearParams>(r, "Option<LinearParams>", decodeLinear);
    return p;
}

tessel::SqueezedGruParams decodeSqueezedGru(ValueReader& r)
{
    tessel::SqueezedGruParams p;
    p.input_linear = decodeGroupedLinear(r);
    p.gru = decodeGru(r);
    p.output_linear = optional<tessel::GroupedLinearParams>(r, "Option<GroupedLinearParams>", decodeGroupedLinear);
    return p;
}

tessel::Activation decodeActivation(ValueReader& r)
{
    const std::uint32_t index = r.u32();
    if (index >= tessel::kActivationCount)
        ValueReader::fail(ValueDecodeError::invalidVariant("Activation", 0, tessel::kActivationCount - 1, index));
    return static_cast<tessel::Activation>(index);
}

tessel::UpsampleConv decodeUpsampleConv(ValueReader& r)
{
    const std::uint32_t index = r.u32();
    if (index >= tessel::kUpsampleConvCount)
        ValueReader::fail(ValueDecodeError::invalidVariant("UpsampleConv", 0, tessel::kUpsampleConvCount - 1, index));
    return static_cast<tessel::UpsampleConv>(index);
}

tessel::VadConfig decodeVadConfig(ValueReader& r)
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

tessel::VadDecoderParams decodeVadDecoder(ValueReader& r)
{
    tessel::VadDecoderParams p;
    p.conv_in = decodeConvNormAct(r);
    p.linear1 = decodeLinear(r);
    p.linear2 = decodeLinear(r);
    p.count = r.u64();
    for (auto& block : p.blocks)
        block = optionalConvNormAct(r);
    return p;
}

tessel::RnnFormerBlockParams decodeRnnFormerBlock(ValueReader& r)
{
    tessel::RnnFormerBlockParams p;
    p.gru = decodeGru(r);
    p.linear1 = decodeLinear(r);
    p.linear2 = decodeLinear(r);
    p.linear3 = decodeLinear(r);
    p.linear4 = decodeLinear(r);
    return p;
}

tessel::DecoderLayerParams decodeDecoderLayer(ValueReader& r)
{
    tessel::DecoderLayerParams p;
    p.conv1 = decodeConvNormAct(r);
    p.conv2 = decodeConvNormAct(r);
    return p;
}

} // namespace

Tensor decodeTensor(ValueReader& r)
{
    const auto region = TensorDecodeContext::current();
    if (!region)
        throw std::logic_error("tensor decoded outside a model definition decode");
    const std::uint64_t start = r.u64();
    const std::uint64_t end = r.u64();
    if (end < start || end > region->length)
        ValueReader::fail(ValueDecodeError::invalid(ValueDecodeError::kTensorOutsideData));
    if ((end - start) % 4 != 0)
        ValueReader::fail(ValueDecodeError::invalid(ValueDecodeError::kTensorLengthNotElements));
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(region->data) + start;
    if (address % 4 != 0)
        ValueReader::fail(ValueDecodeError::invalid(ValueDecodeError::kTensorMisaligned));
    const std::uint64_t ndim = r.u64();
    tessel::Shape4 shape{};
    tessel::Shape4 strides{};
    for (auto& s : shape)
        s = r.u64();
    for (auto& s : strides)
        s = r.u64();
    const std::uint64_t len = (end - start) / 4;
    std::uint64_t last = 0;
    bool empty = false;
    if (ndim > 4 || !lastElement(shape, strides, last, empty) || (!empty && last >= len))
        ValueReader::fail(ValueDecodeError::invalid(kTensorShapeOutsideData));
    // The engine only reads model bytes; the records keep them const in use.
    auto* data = reinterpret_cast<float*>(address);
    return Tensor::borrowed(data, len, ndim, shape, strides);
}

tessel::DeepFilterNetParams decodeDeepFilterNetParams(ValueReader& r)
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
    p.upsample_conv = decodeUpsampleConv(r);
    p.embedding_size = r.u64();
    p.encoder_gru_layers = r.u64();
    p.erb_decoder_gru_layers = r.u64();
    p.df_decoder_gru_layers = r.u64();
    p.linear_groups = r.u64();
    p.mask_activation = decodeActivation(r);
    p.df_activation = decodeActivation(r);
    p.vad = optional<tessel::VadConfig>(r, "Option<VadConfig>", decodeVadConfig);
    p.erb_filterbank = decodeTensor(r);
    p.erb_conv0 = decodeConvNormAct(r);
    p.erb_conv1 = decodeConvNormAct(r);
    p.erb_conv2 = decodeConvNormAct(r);
    p.erb_conv3 = decodeConvNormAct(r);
    p.df_conv0 = decodeConvNormAct(r);
    p.df_conv1 = decodeConvNormAct(r);
    p.df_embedding_linear = decodeGroupedLinear(r);
    p.encoder_gru = decodeSqueezedGru(r);
    p.erb_dec_gru = decodeSqueezedGru(r);
    p.erb_dec_skip3 = decodeConvNormAct(r);
    p.erb_dec_conv3 = decodeConvNormAct(r);
    p.erb_dec_skip2 = decodeConvNormAct(r);
    p.erb_dec_conv2 = decodeConvNormAct(r);
    p.erb_dec_skip1 = decodeConvNormAct(r);
    p.erb_dec_conv1 = decodeConvNormAct(r);
    p.erb_dec_skip0 = decodeConvNormAct(r);
    p.erb_dec_output_conv = decodeConvNormAct(r);
    p.df_dec_gru = decodeSqueezedGru(r);
    p.df_dec_skip_conv = decodeConvNormAct(r);
    p.df_dec_output_linear = decodeGroupedLinear(r);
    p.vad_decoder = optional<tessel::VadDecoderParams>(r, "Option<VadDecoderParams>", decodeVadDecoder);
    p.erb_inverse_filterbank = decodeTensor(r);
    return p;
}

tessel::FastEnhancerParams decodeFastEnhancerParams(ValueReader& r)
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
    p.activation = decodeActivation(r);
    p.encoder_count = r.u64();
    p.input_conv = decodeConvNormAct(r);
    for (auto& block : p.encoder_block_params)
        block = optionalConvNormAct(r);
    p.rnn_linear_in = decodeLinear(r);
    p.rnn_linear_out = decodeLinear(r);
    p.rnn_conv_in = decodeConvNormAct(r);
    p.rnn_conv_out = decodeConvNormAct(r);
    p.rnn_count = r.u64();
    for (auto& block : p.rnn_block_params)
        block = optional<tessel::RnnFormerBlockParams>(r, "Option<RnnFormerBlockParams>", decodeRnnFormerBlock);
    p.decoder_count = r.u64();
    p.output_conv = decodeConvNormAct(r);
    p.output_block = decodeConvNormAct(r);
    for (auto& layer : p.decoder_layer_params)
        layer = optional<tessel::DecoderLayerParams>(r, "Option<DecoderLayerParams>", decodeDecoderLayer);
    return p;
}

} // namespace hcx
