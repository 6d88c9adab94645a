/*
 * Checks how ModelFile::decode reads network parameter records, using model files built in memory
 * with the modelwriter helpers. Named samples are decoded and compared with an exact error or an
 * exact tensor layout, and one test pins the encoded record sizes. The round-trip test goes the
 * other way: it fills records in code, encodes them against a data region, writes a whole model
 * and compares what decodes with what was written. Decoded tensors can point into the input bytes,
 * so each buffer stays in scope for as long as its decoded model is read.
 */
#include "hcxmodel/ModelFile.h"
#include "hcxmodel/NetworkParams.h"
#include "modelwriter/ModelWriter.h"
#include "modelwriter/NetworkParamsWriter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hcx {
namespace {

using modelwriter::AlignedBuffer;
using modelwriter::DataRegion;
using E = ValueDecodeError;

// Malformed parameter records, each refused with the first error it holds;
// the same files are in the fuzzer's seed corpus.
TEST(NetworkParams, MalformedRecordsAreRefusedWithTheirError)
{
    // One sample and its expected outcome. A set error has to match in full, arguments included,
    // so a record refused for another reason fails the test too.
    struct Case {
        const char* sample;
        std::optional<ValueDecodeError> error; // nothing: decodes
    };
    // For the variant errors the numbers are the lowest and highest accepted value, then the value
    // found: an activation of 5 is outside 0 to 4. Optional members carry a tag of 0 or 1, so a
    // tag of 2 is refused in the same way, under the name of the option.
    const std::vector<Case> cases = {
        {"valid-deepfilternet-zero", std::nullopt},
        {"valid-fastenhancer-zero", std::nullopt},
        {"valid-params-upsample-transposed", std::nullopt}, // refused only when a network is built
        {"valid-params-tensor", std::nullopt},
        {"valid-params-tensor-empty-at-end", std::nullopt},
        {"params-activation-5", E::invalid_variant("Activation", 0, 4, 5)},
        {"params-upsample-2", E::invalid_variant("UpsampleConv", 0, 1, 2)},
        {"params-separable-2", E::invalid_bool(2)},
        {"params-vad-tag-2", E::invalid_variant("Option<VadConfig>", 0, 1, 2)},
        {"params-rnn-block-tag-2", E::invalid_variant("Option<RnnFormerBlockParams>", 0, 1, 2)},
        {"params-truncated-filterbank", E::truncated(1)},
        {"params-tensor-outside-data", E::invalid(E::kTensorOutsideData)},
        {"params-tensor-odd-length", E::invalid(E::kTensorLengthNotElements)},
        {"params-tensor-misaligned", E::invalid(E::kTensorMisaligned)},
        // Shape and strides that reach past the tensor's own bytes, overflow,
        // or more than four dimensions: refused at load, never read.
        {"params-tensor-shape-outside", E::invalid(kTensorShapeOutsideData)},
        {"params-tensor-stride-overflow", E::invalid(kTensorShapeOutsideData)},
        {"params-tensor-ndim-5", E::invalid(kTensorShapeOutsideData)},
    };
    for (const auto& c : cases) {
        // Adds the sample's name to each failure message below, as all cases share the same
        // assertions.
        SCOPED_TRACE(c.sample);
        const auto bytes = modelwriter::writeSample(c.sample);
        ASSERT_TRUE(bytes);
        // Declared before the decode result, and so destroyed after it: tensors in the result may
        // borrow these bytes.
        AlignedBuffer buffer(*bytes);
        const auto decoded = ModelFile::decode(buffer.data(), buffer.size());
        if (!c.error) {
            // The streamed error is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(decoded.ok()) << decoded.error();
        } else {
            // Stops the test here if the sample decodes, because the next line needs a result that
            // holds an error.
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error(), ModelError::decode_error(*c.error));
        }
    }
}

TEST(NetworkParams, AllZeroRecordsHaveTheirFixedSizes)
{
    // No tensor is added before encoding, so a region of size 0 is enough.
    const DataRegion region(0);
    // These numbers pin the encoded layout: a field added, removed or widened in a record changes
    // its size and fails here.
    EXPECT_EQ(modelwriter::encodeDeepFilterNetParams(tessel::DeepFilterNetParams{}, region).size(), 318u);
    EXPECT_EQ(modelwriter::encodeFastEnhancerParams(tessel::FastEnhancerParams{}, region).size(), 137u);
}

TEST(NetworkParams, TensorsBorrowTheDataRegionAtTheEdges)
{
    {
        AlignedBuffer buffer(*modelwriter::writeSample("valid-params-tensor"));
        const auto decoded = ModelFile::decode(buffer.data(), buffer.size());
        ASSERT_TRUE(decoded.ok());
        const tessel::Tensor& fb = decoded.value().definition.network.deep_filter_net->erb_filterbank;
        EXPECT_EQ(fb.storage(), tessel::TensorStorage::Borrowed);
        // The pointer comparison proves that nothing was copied: 16 floats of 4 bytes are exactly
        // the last 64 bytes of the file, so the tensor ends where the buffer ends.
        EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(fb.data()), buffer.data() + buffer.size() - 64);
        EXPECT_EQ(fb.len(), 16u);
        EXPECT_EQ(fb.ndim(), 2u);
        EXPECT_EQ(fb.at({3, 3}), 0.5f);
    }
    {
        // The other edge: a tensor without elements needs no bytes, so it decodes even at the very
        // end of the data.
        AlignedBuffer buffer(*modelwriter::writeSample("valid-params-tensor-empty-at-end"));
        const auto decoded = ModelFile::decode(buffer.data(), buffer.size());
        ASSERT_TRUE(decoded.ok());
        const tessel::Tensor& fb = decoded.value().definition.network.deep_filter_net->erb_filterbank;
        EXPECT_EQ(fb.len(), 0u);
        EXPECT_EQ(fb.ndim(), 1u);
        // Dimensions are aligned to the right in the four slots. The single dimension of length 0
        // sits in the last slot with stride 1; the unused leading slots hold shape 1 and stride 0.
        EXPECT_EQ(fb.shape_slots(), (tessel::Shape4{1, 1, 1, 0}));
        EXPECT_EQ(fb.stride_slots(), (tessel::Shape4{0, 0, 0, 1}));
    }
}

// Returns n values rising by one, so that a shifted or swapped element shows up: ramp(4, 0.5f)
// gives 0.5, 1.5, 2.5, 3.5. The small values used here are exact in float, which allows comparison
// with EXPECT_EQ.
std::vector<float> ramp(std::size_t n, float from)
{
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = from + float(i);
    return v;
}

// Compares layout and values. Elements are compared in storage order, not by index, so the shape
// and stride checks are what catch a transposed view.
void expectSameTensor(const tessel::Tensor& got, const tessel::Tensor& want)
{
    // Different lengths leave this helper before the loop, which would otherwise read past the
    // shorter tensor. The calling test still carries on.
    ASSERT_EQ(got.len(), want.len());
    EXPECT_EQ(got.ndim(), want.ndim());
    EXPECT_EQ(got.shape_slots(), want.shape_slots());
    EXPECT_EQ(got.stride_slots(), want.stride_slots());
    for (std::uint64_t i = 0; i < want.len(); ++i)
        EXPECT_EQ(got.data()[i], want.data()[i]);
}

// What the writer writes decodes to the same record: values, optional
// members, independent array slots (whatever the count says) and tensors
// with their own layout.
TEST(NetworkParams, WrittenRecordsDecodeToTheSameRecords)
{
    // Holds the bytes of all tensors added below. The same region is then passed to the encoder
    // and supplies the data of the written file, so record and data belong together.
    DataRegion region(4096);
    tessel::DeepFilterNetParams dfn;
    dfn.fft_size = 960;
    dfn.hop_size = 480;
    dfn.erb_bands = 32;
    dfn.df_order = 5;
    dfn.input_kernel = {3, 3};
    dfn.separable = true;
    dfn.upsample_conv = tessel::UpsampleConv::Transposed;
    dfn.linear_groups = 8;
    dfn.mask_activation = tessel::Activation::Sigmoid;
    dfn.df_activation = tessel::Activation::Tanh;
    dfn.vad = tessel::VadConfig{0, 16, 1, 3, 2, 0};
    const auto fb = ramp(6, 1.0f);
    dfn.erb_filterbank = region.add(fb, {3, 2});
    const auto w = ramp(12, 10.0f);
    // Stored [out 4, in 3] and read as in x out.
    dfn.df_embedding_linear.count = 2;
    // Two dimensions, in x out = 3 x 4, over 12 values. The strides 1 and 3 put element (i, o) at
    // offset i + 3 * o, so the decoder has to keep the strides and not assume a packed layout.
    dfn.df_embedding_linear.layers[0] = tessel::LinearParams{region.addStrided(w, 2, {1, 1, 3, 4}, {12, 12, 1, 3}),
                                                             region.add(ramp(4, 0.5f), {4})};
    // Slot 5 lies beyond the count of 2 and must survive all the same. Its missing bias also
    // covers an absent optional tensor next to a present weight.
    dfn.df_embedding_linear.layers[5] = tessel::LinearParams{region.add(w, {3, 4}), std::nullopt};
    dfn.encoder_gru.gru.count = 1;
    dfn.encoder_gru.gru.layers[0] = tessel::GruLayerParams{region.add(ramp(6, 2.0f), {1, 6}),
                                                           region.add(ramp(12, 3.0f), {2, 6}), std::nullopt,
                                                           region.add(ramp(6, 4.0f), {6})};
    dfn.erb_dec_conv2.norm = tessel::BatchNorm2dParams{region.add(ramp(2, 1), {2}), region.add(ramp(2, 2), {2}),
                                                       region.add(ramp(2, 3), {2}), region.add(ramp(2, 4), {2})};
    tessel::VadDecoderParams vad;
    // Only the last of the three counted blocks is set, so a gap before a filled slot is covered
    // as well.
    vad.count = 3;
    vad.blocks[2] = tessel::Conv2dNormActParams{};
    vad.blocks[2]->conv.weight = region.add(ramp(3, 7.0f), {1, 3});
    dfn.vad_decoder = std::move(vad);
    dfn.erb_inverse_filterbank = region.add(fb, {2, 3});

    modelwriter::ModelSpec modelSpec;
    // Number in the file's network field; it decodes to Kind::DeepFilterNet, as checked below.
    modelSpec.network = 1;
    modelSpec.network_payload = modelwriter::encodeDeepFilterNetParams(dfn, region);
    modelwriter::ContainerOptions options;
    // Taken after the last add, so that the file contains the bytes of every tensor.
    options.data = region.bytes();
    AlignedBuffer buffer(modelwriter::writeModel(modelSpec, options));
    const auto decoded = ModelFile::decode(buffer.data(), buffer.size());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const auto& d = *decoded.value().definition.network.deep_filter_net;
    EXPECT_EQ(decoded.value().definition.network.kind, ModelNetwork::Kind::DeepFilterNet);
    EXPECT_EQ(d.fft_size, 960u);
    EXPECT_EQ(d.input_kernel.freq, 3u);
    EXPECT_TRUE(d.separable);
    EXPECT_EQ(d.upsample_conv, tessel::UpsampleConv::Transposed);
    EXPECT_EQ(d.mask_activation, tessel::Activation::Sigmoid);
    EXPECT_EQ(d.df_activation, tessel::Activation::Tanh);
    ASSERT_TRUE(d.vad);
    EXPECT_EQ(d.vad->kernel_freq, 3u);
    expectSameTensor(d.erb_filterbank, dfn.erb_filterbank);
    expectSameTensor(d.erb_inverse_filterbank, dfn.erb_inverse_filterbank);
    EXPECT_EQ(d.df_embedding_linear.count, 2u);
    // Exactly slots 0 and 5 are filled; the six others must stay empty.
    for (std::size_t g = 0; g < 8; ++g)
        EXPECT_EQ(d.df_embedding_linear.layers[g].has_value(), g == 0 || g == 5) << g;
    expectSameTensor(d.df_embedding_linear.layers[0]->weight, dfn.df_embedding_linear.layers[0]->weight);
    // Index (2, 1) reads offset 2 + 3 * 1 = 5 of a ramp starting at 10, which is 15. A packed 3 x
    // 4 reading would take offset 2 * 4 + 1 = 9 and give 19.
    EXPECT_EQ(d.df_embedding_linear.layers[0]->weight.at({2, 1}), 10.0f + 1 * 3 + 2);
    EXPECT_FALSE(d.df_embedding_linear.layers[5]->bias);
    const auto& layer = *d.encoder_gru.gru.layers[0];
    EXPECT_FALSE(layer.bias_ih);
    ASSERT_TRUE(layer.bias_hh);
    expectSameTensor(*layer.bias_hh, *dfn.encoder_gru.gru.layers[0]->bias_hh);
    ASSERT_TRUE(d.erb_dec_conv2.norm);
    expectSameTensor(d.erb_dec_conv2.norm->running_var, dfn.erb_dec_conv2.norm->running_var);
    ASSERT_TRUE(d.vad_decoder);
    EXPECT_FALSE(d.vad_decoder->blocks[0]);
    ASSERT_TRUE(d.vad_decoder->blocks[2]);
    expectSameTensor(d.vad_decoder->blocks[2]->conv.weight, dfn.vad_decoder->blocks[2]->conv.weight);

    // A fresh region, since the second file must carry only the data its own record refers to.
    DataRegion feRegion(256);
    tessel::FastEnhancerParams fe;
    fe.n_fft = 512;
    fe.freq_stride = 4;
    fe.ffn_hidden = 64;
    fe.activation = tessel::Activation::SiLU;
    // A default record in a slot is still present, which differs from an empty slot: slot 7 must
    // decode as set and slot 0 as unset.
    fe.encoder_block_params[7] = tessel::Conv2dNormActParams{};
    fe.rnn_block_params[1] = tessel::RnnFormerBlockParams{};
    fe.rnn_block_params[1]->linear3.weight = feRegion.add(ramp(8, 1.0f), {2, 4});
    fe.decoder_layer_params[0] = tessel::DecoderLayerParams{};
    // The spec and options are reused, so network number, payload and data have to be replaced
    // together; an old payload would be read as the wrong kind of record.
    modelSpec.network = 2;
    modelSpec.network_payload = modelwriter::encodeFastEnhancerParams(fe, feRegion);
    options.data = feRegion.bytes();
    AlignedBuffer feBuffer(modelwriter::writeModel(modelSpec, options));
    const auto feDecoded = ModelFile::decode(feBuffer.data(), feBuffer.size());
    ASSERT_TRUE(feDecoded.ok()) << feDecoded.error();
    const auto& f = *feDecoded.value().definition.network.fast_enhancer;
    EXPECT_EQ(f.n_fft, 512u);
    EXPECT_EQ(f.ffn_hidden, 64u);
    EXPECT_EQ(f.activation, tessel::Activation::SiLU);
    EXPECT_TRUE(f.encoder_block_params[7]);
    EXPECT_FALSE(f.encoder_block_params[0]);
    ASSERT_TRUE(f.rnn_block_params[1]);
    expectSameTensor(f.rnn_block_params[1]->linear3.weight, fe.rnn_block_params[1]->linear3.weight);
    EXPECT_TRUE(f.decoder_layer_params[0]);
    EXPECT_FALSE(f.decoder_layer_params[1]);
}

} // namespace
} // namespace hcx
