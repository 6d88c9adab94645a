/*
 * Turns a reference case, a set of named arrays and configuration values, into a complete model
 * file. Builder lays each requested array into a shared data region and returns tensors over it,
 * and one assembly function per network kind asks for the arrays by name to fill a parameter
 * record. modelFromCase() encodes that record together with the region, writes a first file, loads
 * it to measure the arenas, and returns the file with the measured sizes. The region has to be
 * filled before its bytes are taken, and it must live until encoding is done.
 */
#include "networkfixtures/NetworkFixture.h"

#include "arenasizer/ArenaSizer.h"
#include "hcxmodel/LoadedModel.h"
#include "hcxmodel/ModelFile.h"
#include "modelwriter/ModelWriter.h"
#include "modelwriter/NetworkParamsWriter.h"

#include <cstdlib>
#include <stdexcept>

namespace hcx::networkfixtures {

namespace {

using tessel::testing::ReferenceCase;

// Lays the case's arrays into a data region and assembles parameter records
// over them, under the names the NumPy reference uses.
class Builder {
public:
    // Holds references only, so the case and the region must outlive the builder.
    Builder(const ReferenceCase& c, modelwriter::DataRegion& region) : c_(c), region_(region) {}

    // Each call adds the array to the region again. The region is sized for one copy of each
    // array, so a key should be asked for once.
    tessel::Tensor tensor(const std::string& key)
    {
        const auto& a = c_.array(key);
        return region_.add(a.values, a.dims);
    }
    // An absent key means that the layer does without this tensor, which is how cases leave out
    // biases.
    std::optional<tessel::Tensor> optional(const std::string& key)
    {
        if (!c_.has(key)) {
            return std::nullopt;
        }
        return tensor(key);
    }
    // Takes the key without its prefix: "df_order" here is the entry that has() knows as
    // "cfg.df_order".
    std::uint64_t cfg(const std::string& key) const { return c_.cfg(key); }

    // The keys present decide the layer's form: the main weight is required, while the bias, the
    // pointwise convolution and the normalisation are filled only if the case holds them.
    tessel::Conv2dNormActParams cna(const std::string& name)
    {
        tessel::Conv2dNormActParams p;
        p.conv.weight = tensor(name + ".weight");
        p.conv.bias = optional(name + ".bias");
        if (c_.has(name + ".pw_weight")) {
            p.pointwise = tessel::Conv2dParams{tensor(name + ".pw_weight"), optional(name + ".pw_bias")};
        }
        // The weight's presence stands for the whole normalisation: once it is there, the bias,
        // mean and variance are read without a check of their own.
        if (c_.has(name + ".bn_weight")) {
            p.norm = tessel::BatchNorm2dParams{tensor(name + ".bn_weight"), tensor(name + ".bn_bias"),
                                               tensor(name + ".bn_mean"), tensor(name + ".bn_var")};
        }
        return p;
    }
    tessel::LinearParams linear(const std::string& name)
    {
        return tessel::LinearParams{tensor(name + ".weight"), optional(name + ".bias")};
    }
    // Group g is a linear layer of its own under the suffix ".g" and its index: "encoder_gru.in"
    // with 2 groups reads "encoder_gru.in.g0.weight" and "encoder_gru.in.g1.weight", plus any
    // biases.
    tessel::GroupedLinearParams grouped(const std::string& name, std::uint64_t groups)
    {
        tessel::GroupedLinearParams p;
        p.count = groups;
        for (std::uint64_t g = 0; g < groups; ++g) {
            p.layers[g] = linear(name + ".g" + std::to_string(g));
        }
        return p;
    }
    // Layers are numbered from 0 under ".l", so "encoder_gru.gru" with one layer reads
    // "encoder_gru.gru.l0.w_ih" and "encoder_gru.gru.l0.w_hh". Each of the two biases is optional
    // by itself.
    tessel::GruParams gru(const std::string& name, std::uint64_t layers)
    {
        tessel::GruParams p;
        p.count = layers;
        for (std::uint64_t l = 0; l < layers; ++l) {
            const std::string prefix = name + ".l" + std::to_string(l);
            p.layers[l] = tessel::GruLayerParams{tensor(prefix + ".w_ih"), tensor(prefix + ".w_hh"),
                                                 optional(prefix + ".b_ih"), optional(prefix + ".b_hh")};
        }
        return p;
    }
    tessel::SqueezedGruParams squeezed(const std::string& name, std::uint64_t layers, std::uint64_t groups)
    {
        tessel::SqueezedGruParams p;
        p.input_linear = grouped(name + ".in", groups);
        p.gru = gru(name + ".gru", layers);
        // Group 0's weight decides for the whole output layer. If it is absent, output_linear
        // stays unset; if it is present, the other groups must be there too.
        if (c_.has(name + ".out.g0.weight")) {
            p.output_linear = grouped(name + ".out", groups);
        }
        return p;
    }

private:
    const ReferenceCase& c_;
    modelwriter::DataRegion& region_;
};

// The number is cast as it stands, so the case must number its activations by the values of
// tessel::Activation.
tessel::Activation activation(std::uint64_t index)
{
    return static_cast<tessel::Activation>(index);
}

// The configuration is read before the weights because the layer and group counts in it decide
// which array names are asked for further down.
tessel::DeepFilterNetParams deepFilterNet(Builder& b)
{
    tessel::DeepFilterNetParams p;
    p.fft_size = b.cfg("fft_size");
    p.hop_size = b.cfg("hop_size");
    p.erb_bands = b.cfg("erb_bands");
    p.df_bins = b.cfg("df_bins");
    p.df_order = b.cfg("df_order");
    p.df_lookahead = b.cfg("df_lookahead");
    p.conv_lookahead = b.cfg("conv_lookahead");
    p.input_kernel = {b.cfg("input_kernel_time"), b.cfg("input_kernel_freq")};
    p.conv_kernel = {b.cfg("conv_kernel_time"), b.cfg("conv_kernel_freq")};
    p.conv_channels = b.cfg("conv_channels");
    p.separable = b.cfg("separable") != 0;
    // Set here rather than read from the case, so the case's decoder weights must be shaped for
    // pixel shuffle.
    p.upsample_conv = tessel::UpsampleConv::PixelShuffle;
    p.embedding_size = b.cfg("embedding_size");
    p.encoder_gru_layers = b.cfg("encoder_gru_layers");
    p.erb_decoder_gru_layers = b.cfg("erb_decoder_gru_layers");
    p.df_decoder_gru_layers = b.cfg("df_decoder_gru_layers");
    p.linear_groups = b.cfg("linear_groups");
    p.mask_activation = activation(b.cfg("mask_activation"));
    p.df_activation = activation(b.cfg("df_activation"));
    // One group count serves every grouped linear layer, those inside the squeezed GRUs included.
    const std::uint64_t G = p.linear_groups;
    p.erb_filterbank = b.tensor("erb_filterbank");
    p.erb_conv0 = b.cna("erb_conv0");
    p.erb_conv1 = b.cna("erb_conv1");
    p.erb_conv2 = b.cna("erb_conv2");
    p.erb_conv3 = b.cna("erb_conv3");
    p.df_conv0 = b.cna("df_conv0");
    p.df_conv1 = b.cna("df_conv1");
    p.df_embedding_linear = b.grouped("df_embedding_linear", G);
    p.encoder_gru = b.squeezed("encoder_gru", p.encoder_gru_layers, G);
    p.erb_dec_gru = b.squeezed("erb_dec_gru", p.erb_decoder_gru_layers, G);
    p.erb_dec_skip3 = b.cna("erb_dec_skip3");
    p.erb_dec_conv3 = b.cna("erb_dec_conv3");
    p.erb_dec_skip2 = b.cna("erb_dec_skip2");
    p.erb_dec_conv2 = b.cna("erb_dec_conv2");
    p.erb_dec_skip1 = b.cna("erb_dec_skip1");
    p.erb_dec_conv1 = b.cna("erb_dec_conv1");
    p.erb_dec_skip0 = b.cna("erb_dec_skip0");
    p.erb_dec_output_conv = b.cna("erb_dec_output_conv");
    p.df_dec_gru = b.squeezed("df_dec_gru", p.df_decoder_gru_layers, G);
    p.df_dec_skip_conv = b.cna("df_dec_skip_conv");
    p.df_dec_output_linear = b.grouped("df_dec_output_linear", G);
    // With vad at 0 no other "vad_" entry is read, and both the configuration and the decoder stay
    // unset. Otherwise the two are filled together.
    if (b.cfg("vad") != 0) {
        tessel::VadConfig v;
        v.channels = b.cfg("vad_channels");
        // A constant here, unlike the frequency kernel, which the case gives.
        v.kernel_time = 1;
        v.kernel_freq = b.cfg("vad_kernel_freq");
        v.blocks = b.cfg("vad_blocks");
        v.lookahead = b.cfg("vad_lookahead");
        p.vad = v;
        tessel::VadDecoderParams d;
        d.conv_in = b.cna("vad_conv_in");
        d.linear1 = b.linear("vad_linear1");
        d.linear2 = b.linear("vad_linear2");
        d.count = v.blocks;
        for (std::uint64_t i = 0; i < v.blocks && i < 4; ++i) {
            d.blocks[i] = b.cna("vad_block" + std::to_string(i));
        }
        p.vad_decoder = std::move(d);
    }
    p.erb_inverse_filterbank = b.tensor("erb_inverse_filterbank");
    return p;
}

tessel::FastEnhancerParams fastEnhancer(Builder& b)
{
    tessel::FastEnhancerParams p;
    p.n_fft = b.cfg("n_fft");
    p.channels = b.cfg("channels");
    p.input_kernel_w = b.cfg("input_kernel_w");
    p.freq_stride = b.cfg("freq_stride");
    p.decoder_kernel_w = b.cfg("decoder_kernel_w");
    p.decoder_layers = b.cfg("decoder_layers");
    p.encoder_kernel_w = b.cfg("encoder_kernel_w");
    p.lookahead_frames = b.cfg("lookahead_frames");
    p.encoder_blocks = b.cfg("encoder_blocks");
    p.lookahead_blocks = b.cfg("lookahead_blocks");
    p.frames = b.cfg("frames");
    p.rnn_blocks = b.cfg("rnn_blocks");
    p.rnn_channels = b.cfg("rnn_channels");
    p.rnn_freqs = b.cfg("rnn_freqs");
    p.ffn_hidden = b.cfg("ffn_hidden");
    p.activation = activation(b.cfg("activation"));
    // The count tells how many entries of encoder_block_params are in use, so it must equal the
    // bound of the loop that fills them. The RNN and decoder counts below follow the same rule.
    p.encoder_count = p.encoder_blocks;
    p.input_conv = b.cna("input_conv");
    for (std::uint64_t i = 0; i < p.encoder_blocks; ++i) {
        p.encoder_block_params[i] = b.cna("encoder_block" + std::to_string(i));
    }
    p.rnn_linear_in = b.linear("rnn_linear_in");
    p.rnn_linear_out = b.linear("rnn_linear_out");
    p.rnn_conv_in = b.cna("rnn_conv_in");
    p.rnn_conv_out = b.cna("rnn_conv_out");
    p.rnn_count = p.rnn_blocks;
    for (std::uint64_t i = 0; i < p.rnn_blocks; ++i) {
        const std::string name = "rnn_block" + std::to_string(i);
        // Each block has a GRU of exactly one layer, so block 0 reads its weights from
        // "rnn_block0.gru.l0.w_ih" and so on.
        p.rnn_block_params[i] = tessel::RnnFormerBlockParams{b.gru(name + ".gru", 1), b.linear(name + ".linear1"),
                                                             b.linear(name + ".linear2"), b.linear(name + ".linear3"),
                                                             b.linear(name + ".linear4")};
    }
    p.decoder_count = p.decoder_layers;
    p.output_conv = b.cna("output_conv");
    p.output_block = b.cna("output_block");
    for (std::uint64_t i = 0; i < p.decoder_layers; ++i) {
        const std::string name = "decoder" + std::to_string(i);
        p.decoder_layer_params[i] = tessel::DecoderLayerParams{b.cna(name + ".conv1"), b.cna(name + ".conv2")};
    }
    return p;
}

} // namespace

// The builder may end with this call, since the tensors in the record lie in the caller's region.
tessel::DeepFilterNetParams deepFilterNetParams(const ReferenceCase& c, modelwriter::DataRegion& region)
{
    Builder b(c, region);
    return deepFilterNet(b);
}

tessel::FastEnhancerParams fastEnhancerParams(const ReferenceCase& c, modelwriter::DataRegion& region)
{
    Builder b(c, region);
    return fastEnhancer(b);
}

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference. Each pair must match a generated file, as loadCase() forms the file name from it.
const std::vector<NetworkCase>& networkCases()
{
    static const std::vector<NetworkCase> cases = {
        {"deep_filter_net", "dfn_full"},
        {"deep_filter_net", "dfn_separable_small"},
        {"fast_enhancer", "fe_small"},
        {"fast_enhancer", "fe_large"},
        {"fast_enhancer", "fe_one_frame"},
    };
    return cases;
}

// Empty if the variable is unset; building a std::string from getenv's null pointer would be
// undefined behaviour.
std::string caseDirectory()
{
    const char* dir = std::getenv("TESSEL_NETWORK_DIR");
    return dir == nullptr ? std::string() : std::string(dir);
}

// For example, fast_enhancer and fe_small give "fast_enhancer.fe_small.bin" in the case directory.
ReferenceCase loadCase(const NetworkCase& c)
{
    return ReferenceCase::load(caseDirectory() + "/" + c.kind + "." + c.name + ".bin");
}

std::vector<std::uint8_t> modelFromCase(const ReferenceCase& c, const std::string& kind, const std::string& id)
{
    // Starts from the identity model's configuration and changes only the delay. A df_lookahead of
    // 2 gives 3 hops, which is 1440 samples or 30 ms with hops of 480 at 48 kHz; a FastEnhancer
    // gets 1 hop.
    ModelConfig config = modelwriter::ModelSpec::identityConfig();
    // The output frame lies df_lookahead hops behind the newest one.
    config.delay_hops = kind == "deep_filter_net" ? c.cfg("df_lookahead") + 1 : 1;
    return modelFromCase(c, kind, id, config);
}

std::vector<std::uint8_t> modelFromCase(const ReferenceCase& c, const std::string& kind, const std::string& id,
                                        const ModelConfig& config)
{
    const bool dfn = kind == "deep_filter_net";
    // Checked first, because everything below treats whatever is not a DeepFilterNet as a
    // FastEnhancer.
    if (!dfn && kind != "fast_enhancer") {
        throw std::invalid_argument("not a network case kind: " + kind);
    }
    // Room for all the case's floats plus 16 floats, or 64 bytes, of slack per array: 3 arrays
    // with 100 floats in total get 148.
    modelwriter::DataRegion region(c.float_count() + 16 * c.array_count());
    modelwriter::ModelSpec modelSpec;
    modelSpec.id = id;
    // The number must agree with the payload chosen next, as it says which kind of network the
    // payload describes.
    modelSpec.network = dfn ? 1 : 2;
    modelSpec.network_payload = dfn ? modelwriter::encodeDeepFilterNetParams(deepFilterNetParams(c, region), region)
                               : modelwriter::encodeFastEnhancerParams(fastEnhancerParams(c, region), region);
    modelSpec.config = config;
    modelwriter::ContainerOptions options;
    // Taken only now, because building the parameter records above is what put the weights into
    // the region.
    options.data = region.bytes();
    const auto ample = modelwriter::writeModel(modelSpec, options);

    // Must stay alive until measuring is done, as the borrowed model works on this memory instead
    // of owning a copy.
    modelwriter::AlignedBuffer aligned(ample);
    auto decoded = ModelFile::decode(aligned.data(), aligned.size());
    if (!decoded) {
        throw std::invalid_argument("the writer produced a model that does not decode");
    }
    // The arena sizes come from loading the file just written, so they fit this very network.
    // decoded is moved from here and must not be used afterwards.
    const auto sizes =
        arenasizer::measure(LoadedModel::borrowed(aligned.data(), aligned.size(), std::move(decoded).value()));
    return arenasizer::withArenaSizes(ample, sizes);
}

} // namespace hcx::networkfixtures
