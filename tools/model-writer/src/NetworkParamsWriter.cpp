/*
 * Serialises network parameter structs into the byte records that a model definition carries.
 * DataRegion is filled first and hands out tensors pointing into its storage; the encode functions
 * then walk a parameter struct in a fixed order, and writeTensor turns each pointer into byte
 * offsets from the region's start. The record has no field names or overall length, so the order
 * of the calls is the format and a reader must follow it exactly. The same region must be passed
 * to the encoder and supply the data bytes of the file.
 */
#include "modelwriter/NetworkParamsWriter.h"

#include <cstring>
#include <stdexcept>

namespace hcx::modelwriter {
namespace {

// An absent tensor is a single 0 byte. A present one without data is a 1 followed by eleven zeros,
// so the two stay distinguishable.
void writeOptionalTensor(ValueWriter& w, const std::optional<tessel::Tensor>& t, const DataRegion& region)
{
    w.byte(t ? 1 : 0);
    if (t)
        writeTensor(w, *t, region);
}

// The callback runs only for a present value and must append to the same writer, so that its bytes
// directly follow the tag.
template <class T, class F>
void writeOptional(ValueWriter& w, const std::optional<T>& value, F&& write)
{
    w.byte(value ? 1 : 0);
    if (value)
        write(*value);
}

// Holds references only, so the writer and region must outlive it. Each method appends one
// struct's fields in file order, and nested structs add no framing of their own.
struct RecordWriter {
    ValueWriter& w;
    const DataRegion& region;

    void tensor(const tessel::Tensor& t) { writeTensor(w, t, region); }
    void u64(std::uint64_t v) { w.unsignedValue(v); }

    void linear(const tessel::LinearParams& p)
    {
        tensor(p.weight);
        writeOptionalTensor(w, p.bias, region);
    }
    void conv(const tessel::Conv2dParams& p)
    {
        tensor(p.weight);
        writeOptionalTensor(w, p.bias, region);
    }
    void norm(const tessel::BatchNorm2dParams& p)
    {
        tensor(p.weight);
        tensor(p.bias);
        tensor(p.running_mean);
        tensor(p.running_var);
    }
    // With nothing set this takes 14 bytes: eleven for the weight reference and one each for the
    // bias, pointwise and norm tags.
    void convNormAct(const tessel::Conv2dNormActParams& p)
    {
        conv(p.conv);
        writeOptional(w, p.pointwise, [&](const auto& v) { conv(v); });
        writeOptional(w, p.norm, [&](const auto& v) { norm(v); });
    }
    void gru(const tessel::GruParams& p)
    {
        // The count is written as given and does not limit the loop. Each slot in the array gets a
        // tag, so unused slots still take a byte and the number of tags stays fixed.
        u64(p.count);
        for (const auto& layer : p.layers) {
            writeOptional(w, layer, [&](const tessel::GruLayerParams& l) {
                tensor(l.weight_ih);
                tensor(l.weight_hh);
                writeOptionalTensor(w, l.bias_ih, region);
                writeOptionalTensor(w, l.bias_hh, region);
            });
        }
    }
    void groupedLinear(const tessel::GroupedLinearParams& p)
    {
        u64(p.count);
        for (const auto& layer : p.layers)
            writeOptional(w, layer, [&](const auto& v) { linear(v); });
    }
    void squeezedGru(const tessel::SqueezedGruParams& p)
    {
        groupedLinear(p.input_linear);
        gru(p.gru);
        writeOptional(w, p.output_linear, [&](const auto& v) { groupedLinear(v); });
    }
};

} // namespace

tessel::Tensor DataRegion::add(std::span<const float> values, std::span<const std::uint64_t> extents)
{
    // Extents fill the slots from the right, so 4 by 4 becomes the shape 1, 1, 4, 4 with strides
    // 16, 16, 4, 1, while the dimension count stays 2.
    const tessel::Shape4 shape = tessel::right_align(extents);
    return addStrided(values, extents.size(), shape, tessel::row_major_strides(shape));
}

tessel::Tensor DataRegion::add(std::span<const float> values, std::initializer_list<std::uint64_t> extents)
{
    return add(values, std::span<const std::uint64_t>(extents.begin(), extents.size()));
}

tessel::Tensor DataRegion::addStrided(std::span<const float> values, std::uint64_t ndim, const tessel::Shape4& shape,
                                      const tessel::Shape4& strides)
{
    // Sixteen floats are 64 bytes, so after 5 floats the next tensor starts at 16. The rounding is
    // relative to the region's start; the container's padding aligns that start within the file.
    // Capacity must include these gaps: 5 floats and then 3 need 19.
    const std::size_t start = (used_ + 15) / 16 * 16;
    if (start + values.size() > floats_.size())
        throw std::length_error("data region capacity exceeded");
    std::copy(values.begin(), values.end(), floats_.begin() + std::ptrdiff_t(start));
    used_ = start + values.size();
    return tessel::Tensor::borrowed(floats_.data() + start, values.size(), ndim, shape, strides);
}

std::vector<std::uint8_t> DataRegion::bytes() const
{
    // Covers everything up to the last value, gaps included, so offsets from writeTensor index
    // these bytes directly. Gaps hold the zeros the vector was created with, and unused capacity
    // is left out.
    std::vector<std::uint8_t> out(4 * used_);
    for (std::size_t i = 0; i < used_; ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &floats_[i], 4);
        for (int b = 0; b < 4; ++b)
            out[4 * i + std::size_t(b)] = std::uint8_t(bits >> (8 * b));
    }
    return out;
}

void writeTensor(ValueWriter& w, const tessel::Tensor& t, const DataRegion& region)
{
    if (t.data() == nullptr) {
        for (int i = 0; i < 11; ++i)
            w.byte(0);
        return;
    }
    // The subtraction is only meaningful for a tensor that points into this region. Three floats
    // placed at index 16 are written as start 64 and end 76, the end being exclusive.
    const std::uint64_t start = std::uint64_t(t.data() - region.base()) * 4;
    w.unsignedValue(start);
    w.unsignedValue(start + 4 * t.len());
    w.unsignedValue(t.ndim());
    // Four shape slots and four strides are written whatever the dimension count, which keeps a
    // reference at eleven fields. Strides count elements, unlike the byte offsets above.
    for (auto s : t.shape_slots())
        w.unsignedValue(s);
    for (auto s : t.stride_slots())
        w.unsignedValue(s);
}

std::vector<std::uint8_t> encodeDeepFilterNetParams(const tessel::DeepFilterNetParams& p, const DataRegion& region)
{
    ValueWriter w;
    RecordWriter r{w, region};
    // A braced list in a range-for needs a single element type, so the flag and the enums are
    // written separately between the lists. The sample offsets in ModelWriter.cpp count on this
    // exact sequence.
    for (auto v : {p.fft_size, p.hop_size, p.erb_bands, p.df_bins, p.df_order, p.df_lookahead, p.conv_lookahead,
                   p.input_kernel.time, p.input_kernel.freq, p.conv_kernel.time, p.conv_kernel.freq,
                   p.conv_channels})
        r.u64(v);
    w.boolean(p.separable);
    r.u64(std::uint32_t(p.upsample_conv));
    for (auto v : {p.embedding_size, p.encoder_gru_layers, p.erb_decoder_gru_layers, p.df_decoder_gru_layers,
                   p.linear_groups})
        r.u64(v);
    r.u64(std::uint32_t(p.mask_activation));
    r.u64(std::uint32_t(p.df_activation));
    writeOptional(w, p.vad, [&](const tessel::VadConfig& c) {
        for (auto v : {c.spare, c.channels, c.kernel_time, c.kernel_freq, c.blocks, c.lookahead})
            r.u64(v);
    });
    r.tensor(p.erb_filterbank);
    for (const auto* c : {&p.erb_conv0, &p.erb_conv1, &p.erb_conv2, &p.erb_conv3, &p.df_conv0, &p.df_conv1})
        r.convNormAct(*c);
    r.groupedLinear(p.df_embedding_linear);
    r.squeezedGru(p.encoder_gru);
    r.squeezedGru(p.erb_dec_gru);
    for (const auto* c : {&p.erb_dec_skip3, &p.erb_dec_conv3, &p.erb_dec_skip2, &p.erb_dec_conv2, &p.erb_dec_skip1,
                          &p.erb_dec_conv1, &p.erb_dec_skip0, &p.erb_dec_output_conv})
        r.convNormAct(*c);
    r.squeezedGru(p.df_dec_gru);
    r.convNormAct(p.df_dec_skip_conv);
    r.groupedLinear(p.df_dec_output_linear);
    writeOptional(w, p.vad_decoder, [&](const tessel::VadDecoderParams& v) {
        r.convNormAct(v.conv_in);
        r.linear(v.linear1);
        r.linear(v.linear2);
        r.u64(v.count);
        for (const auto& block : v.blocks)
            writeOptional(w, block, [&](const auto& b) { r.convNormAct(b); });
    });
    // Has to stay last: the truncated-filterbank sample cuts the definition five bytes before the
    // end of the record and expects to hit this reference.
    r.tensor(p.erb_inverse_filterbank);
    return w.take();
}

std::vector<std::uint8_t> encodeFastEnhancerParams(const tessel::FastEnhancerParams& p, const DataRegion& region)
{
    ValueWriter w;
    RecordWriter r{w, region};
    for (auto v : {p.n_fft, p.channels, p.input_kernel_w, p.freq_stride, p.decoder_kernel_w, p.decoder_layers,
                   p.encoder_kernel_w, p.lookahead_frames, p.encoder_blocks, p.lookahead_blocks, p.frames,
                   p.rnn_blocks, p.rnn_channels, p.rnn_freqs, p.ffn_hidden})
        r.u64(v);
    r.u64(std::uint32_t(p.activation));
    // The count comes before input_conv, while the slots it belongs to follow after it.
    r.u64(p.encoder_count);
    r.convNormAct(p.input_conv);
    for (const auto& block : p.encoder_block_params)
        writeOptional(w, block, [&](const auto& b) { r.convNormAct(b); });
    r.linear(p.rnn_linear_in);
    r.linear(p.rnn_linear_out);
    r.convNormAct(p.rnn_conv_in);
    r.convNormAct(p.rnn_conv_out);
    r.u64(p.rnn_count);
    // In an all-zero record the first tag here is byte 92: 17 leading integers, 14 bytes for
    // input_conv, 8 encoder tags, 24 for the two linear layers, 28 for the two convolutions and
    // one for rnn_count.
    for (const auto& block : p.rnn_block_params) {
        writeOptional(w, block, [&](const tessel::RnnFormerBlockParams& b) {
            r.gru(b.gru);
            r.linear(b.linear1);
            r.linear(b.linear2);
            r.linear(b.linear3);
            r.linear(b.linear4);
        });
    }
    // As with the encoder, the output convolutions sit between this count and the decoder layer
    // slots.
    r.u64(p.decoder_count);
    r.convNormAct(p.output_conv);
    r.convNormAct(p.output_block);
    for (const auto& layer : p.decoder_layer_params) {
        writeOptional(w, layer, [&](const tessel::DecoderLayerParams& l) {
            r.convNormAct(l.conv1);
            r.convNormAct(l.conv2);
        });
    }
    return w.take();
}

} // namespace hcx::modelwriter
