/*
 * Enhances one spectrum frame per call from a short history of frames. An encoder turns log band
 * powers and the low complex bins into an embedding, which feeds two decoders and an optional
 * voice-activity head. One decoder gives gains per band, the other complex filter taps for the
 * lowest df_bins bins; forward filters those bins, joins the untouched upper ones and applies the
 * gains to all. make checks that sizes agree before building layers. The network points into its
 * params, which must outlive it, and GRU state carries over between calls until reset.
 */
#include "tessel/DeepFilterNet.h"

#include "tessel/ComplexSpectrogramFilter.h"
#include "tessel/Error.h"

#include <cmath>
#include <string>

namespace tessel {

namespace {

using u64 = std::uint64_t;

// The common shape of the network's blocks: ReLU after a norm, width kept at stride 1, and time
// padded only on the past side so that a single frame stays a single frame.
Conv2dNormActConfig block_config(const KernelSize& kernel, u64 in, u64 out, bool separable)
{
    Conv2dNormActConfig c;
    c.kernel_h = kernel.time;
    c.kernel_w = kernel.freq;
    c.in_channels = in;
    c.out_channels = out;
    c.lookahead = 0;
    c.stride_w = 1;
    c.dilation_w = 1;
    c.activation = Activation::ReLU;
    c.same_pad_w = true;
    c.causal_pad_h = true;
    c.separable = separable;
    c.norm = true;
    return c;
}

// The two input convolutions see exactly the encoder window: no time padding.
Conv2dNormActConfig input_config(const KernelSize& kernel, u64 in, u64 out, u64 lookahead, bool separable)
{
    Conv2dNormActConfig c = block_config(kernel, in, out, separable);
    // With causal_pad_h off, Conv2dNormAct::make does not read the lookahead. It takes effect
    // through the window bounds set in DeepFilterNet::make instead.
    c.lookahead = lookahead;
    c.causal_pad_h = false;
    return c;
}

// Halves the frequency axis: with same padding and kernel 3, 32 bins give (32 + 2 - 3) / 2 + 1 =
// 16 in integer division.
Conv2dNormActConfig strided(Conv2dNormActConfig c)
{
    c.stride_w = 2;
    return c;
}

// Undoes one strided block by doubling the bins at an unchanged channel count. The norm is checked
// here because PixelShuffle's make would simply leave it out.
Conv2dNormActPixelShuffle upsample_block(const KernelSize& kernel, u64 channels, bool separable,
                                         const Conv2dNormActParams& params)
{
    require(params.norm.has_value(), "Conv2dNormAct is configured with a norm layer but no weights were provided");
    PixelShuffleConfig c;
    c.kernel_h = kernel.time;
    c.kernel_w = kernel.freq;
    c.in_channels = channels;
    c.out_channels = channels;
    c.upscale = 2;
    // A single channel has nothing to split, so it takes the dense path and needs no pointwise
    // weights.
    c.separable = separable && channels > 1;
    c.activation = Activation::ReLU;
    return Conv2dNormActPixelShuffle::make(c, params);
}

// The band-power features: 10 log10(p + 1e-10) / 40.
float log_feature(float power)
{
    // The small offset keeps the logarithm finite: zero power gives 10 * -10 / 40 = -2.5, and
    // power 1 gives about 0.
    return 10.0f * std::log10(power + 1e-10f) / 40.0f;
}

} // namespace

// Validates first, since the size arithmetic below is unsigned and relies on exact divisions, then
// builds the encoder, the two decoders and the optional voice head. p must stay alive and in place
// as long as the network is used.
DeepFilterNet DeepFilterNet::make(const DeepFilterNetParams& p, u64 bins)
{
    const u64 E = p.erb_bands;
    const u64 D = p.df_bins;
    const u64 K = p.df_order;
    const u64 C = p.conv_channels;
    const u64 H = p.embedding_size;
    const u64 G = p.linear_groups;
    const u64 T = p.input_kernel.time;

    // A real transform of fft_size 960 has 960 / 2 + 1 = 481 bins.
    require(p.fft_size != 0 && p.fft_size / 2 + 1 == bins,
            "mismatched transform sizes: the network's fft_size does not give the model's bins");
    require(p.erb_filterbank.ndim() >= 2 && p.erb_filterbank.dim(0) == bins,
            "mismatched transform sizes: erb_filterbank rows differ from the model's bins");
    require(p.erb_inverse_filterbank.ndim() >= 2 && p.erb_inverse_filterbank.dim(1) == bins,
            "mismatched transform sizes: erb_inverse_filterbank columns differ from the model's bins");
    require(p.hop_size != 0, "DeepFilterNet hop_size must be at least 1");
    // Two strided blocks quarter the bands, and two upsampling blocks must bring back exactly E
    // for the skip additions to line up.
    require(E >= 4 && E % 4 == 0, "DeepFilterNet erb_bands must be a positive multiple of 4");
    // df_conv1 halves these bins, and the linear layer after it expects exactly D / 2 of them.
    require(D >= 2 && D % 2 == 0 && D <= bins, "DeepFilterNet df_bins must be even, at least 2 and at most bins");
    require(K >= 1 && p.df_lookahead < K, "DeepFilterNet df_lookahead must be below df_order");
    require(p.conv_lookahead <= p.df_lookahead, "DeepFilterNet conv_lookahead must not exceed df_lookahead");
    // One past the last frame the encoder sees. With K 5, both lookaheads 2 and T 3, w1 is 5, the
    // window is frames 2 to 4 and the current frame is 5 - 2 - 1 = 2. The checks around it keep
    // the window inside the K frames and window_start_ from wrapping.
    const u64 w1 = K - p.df_lookahead + p.conv_lookahead;
    require(T >= 1 && T <= w1, "DeepFilterNet input kernel is longer than the encoder window");
    require(C >= 1 && H >= 1, "DeepFilterNet channels and embedding size must be at least 1");
    require_matrix(p.erb_filterbank, bins, E, "erb_filterbank");
    require_matrix(p.erb_inverse_filterbank, E, bins, "erb_inverse_filterbank");

    DeepFilterNet net;
    net.erb_filterbank_ = &p.erb_filterbank;
    net.erb_inverse_filterbank_ = &p.erb_inverse_filterbank;
    net.bins_ = bins;
    net.erb_bands_ = E;
    net.df_bins_ = D;
    net.df_order_ = K;
    net.window_end_ = w1;
    net.window_start_ = w1 - T;
    net.current_frame_ = K - p.df_lookahead - 1;
    // Applied to the spectrum on entry and divided out on exit. An fft_size of 960 with hop_size
    // 480 gives 960 / 921600, or 1 / 960.
    net.wnorm_ = static_cast<float>(2 * p.hop_size) /
                 (static_cast<float>(p.fft_size) * static_cast<float>(p.fft_size));

    const bool sep = p.separable;
    // Encoder.
    net.erb_conv0_ = Conv2dNormAct::make(input_config(p.input_kernel, 1, C, p.conv_lookahead, sep), p.erb_conv0);
    net.erb_conv1_ = Conv2dNormAct::make(strided(block_config(p.conv_kernel, C, C, sep)), p.erb_conv1);
    net.erb_conv2_ = Conv2dNormAct::make(strided(block_config(p.conv_kernel, C, C, sep)), p.erb_conv2);
    net.erb_conv3_ = Conv2dNormAct::make(block_config(p.conv_kernel, C, C, sep), p.erb_conv3);
    net.df_conv0_ = Conv2dNormAct::make(input_config(p.input_kernel, 2, C, p.conv_lookahead, sep), p.df_conv0);
    net.df_conv1_ = Conv2dNormAct::make(strided(block_config(p.conv_kernel, C, C, sep)), p.df_conv1);
    net.df_embedding_linear_ = GroupedLinear::make({C * D / 2, C * E / 4, G}, p.df_embedding_linear);
    SqueezedGruConfig enc;
    // Two halves of C * E / 4 each: the flattened band features and the projected spectral
    // features. C 16 and E 32 give 256.
    enc.input_size = 2 * C * E / 4;
    enc.hidden_size = H;
    enc.num_layers = p.encoder_gru_layers;
    enc.groups = G;
    enc.batch_first = true;
    enc.relu = true;
    net.encoder_gru_ = SqueezedGru::make(enc, p.encoder_gru);

    if (p.upsample_conv != UpsampleConv::PixelShuffle) {
        throw Error("not implemented: Transposed upsampling convolution not supported yet");
    }
    // ERB decoder.
    SqueezedGruConfig erb = enc;
    erb.input_size = H;
    erb.num_layers = p.erb_decoder_gru_layers;
    erb.output_layer = true;
    erb.output_size = C * E / 4;
    net.erb_dec_gru_ = SqueezedGru::make(erb, p.erb_dec_gru);
    const KernelSize one{1, 1};
    net.erb_dec_skip3_ = Conv2dNormAct::make(block_config(one, C, C, sep), p.erb_dec_skip3);
    net.erb_dec_conv3_ = Conv2dNormAct::make(block_config(p.conv_kernel, C, C, sep), p.erb_dec_conv3);
    net.erb_dec_skip2_ = Conv2dNormAct::make(block_config(one, C, C, sep), p.erb_dec_skip2);
    net.erb_dec_skip1_ = Conv2dNormAct::make(block_config(one, C, C, sep), p.erb_dec_skip1);
    net.erb_dec_skip0_ = Conv2dNormAct::make(block_config(one, C, C, sep), p.erb_dec_skip0);
    net.erb_dec_conv2_ = upsample_block(p.conv_kernel, C, sep, p.erb_dec_conv2);
    net.erb_dec_conv1_ = upsample_block(p.conv_kernel, C, sep, p.erb_dec_conv1);
    // One output channel makes the gcd 1, so this convolution is dense even when separable is set.
    Conv2dNormActConfig out = block_config(p.conv_kernel, C, 1, sep);
    out.activation = p.mask_activation;
    net.erb_dec_output_conv_ = Conv2dNormAct::make(out, p.erb_dec_output_conv);

    // Deep-filter decoder.
    net.df_dec_skip_conv_ = Conv2dNormAct::make(block_config(one, C, 2 * K, sep), p.df_dec_skip_conv);
    SqueezedGruConfig dfd = enc;
    dfd.input_size = H;
    dfd.num_layers = p.df_decoder_gru_layers;
    net.df_dec_gru_ = SqueezedGru::make(dfd, p.df_dec_gru);
    net.df_dec_output_linear_ = GroupedLinear::make({H, D * 2 * K, G}, p.df_dec_output_linear);
    require(G >= 1 && (D * 2 * K) % G == 0, "DeepFilterNet df_dec_output_linear does not split into its groups");
    if (p.df_activation != Activation::Tanh && p.df_activation != Activation::Linear) {
        throw Error(std::string("Unsupported activation ") + activation_name(p.df_activation) + " in DfDecoder");
    }
    net.df_activation_ = p.df_activation;

    // Voice-activity decoder.
    if (p.vad) {
        const VadConfig& v = *p.vad;
        require(p.vad_decoder.has_value(), "Expected VAD decoder params");
        // The embedding holds one frame and these blocks get no time padding, so a longer kernel
        // would not fit.
        require(v.kernel_time == 1, "DeepFilterNet voice-activity kernels must span one frame");
        const VadDecoderParams& vp = *p.vad_decoder;
        Conv2dNormActConfig vc = block_config({v.kernel_time, v.kernel_freq}, 1, v.channels, false);
        vc.lookahead = v.lookahead;
        vc.causal_pad_h = false;
        VadDecoder dec;
        dec.conv_in = Conv2dNormAct::make(vc, vp.conv_in);
        // Only the first convolution reads the single-channel embedding; the blocks after it go
        // from v.channels to v.channels.
        vc.in_channels = v.channels;
        // Capped at 4, which also bounds the index into the block arrays: a config of 6 builds 4.
        dec.block_count = v.blocks < 4 ? v.blocks : 4;
        for (u64 i = 0; i < dec.block_count; ++i) {
            require(vp.blocks[i].has_value(), "Params should exist");
            dec.blocks[i] = Conv2dNormAct::make(vc, *vp.blocks[i]);
        }
        dec.linear1 = Linear::make(vp.linear1, H, 1);
        dec.linear2 = Linear::make(vp.linear2, v.channels, 1);
        net.vad_ = dec;
    }
    return net;
}

// Takes [1, 2, F, K], with real and imaginary parts on axis 1 and the oldest frame first, and
// returns the enhanced current frame as [1, 2, F, 1] plus the voice probability if that head
// exists. Each call advances the GRUs, so frames must come in stream order.
std::pair<Tensor, std::optional<Tensor>> DeepFilterNet::forward(Arena& arena, Tensor input)
{
    const u64 F = bins_, D = df_bins_, K = df_order_, E = erb_bands_;
    const u64 T = window_end_ - window_start_;
    require(input.ndim() == 4 && input.dim(0) == 1 && input.dim(1) == 2 && input.dim(2) == F && input.dim(3) == K,
            "Unexpected shape");
    const auto i64 = [](u64 v) { return static_cast<std::int64_t>(v); };

    // 1. The scaled spectrum of the whole history.
    Tensor S = input.to_contiguous(arena);
    input.drop();
    for (u64 i = 0; i < S.len(); ++i) {
        S.data()[i] = S.data()[i] * wnorm_;
    }
    // 2. The frames the encoder sees.
    Tensor X = S.view({{0, kEnd}, {0, kEnd}, {0, kEnd}, {i64(window_start_), i64(window_end_)}}).to_contiguous(arena);
    // 3. ERB features [1, 1, T, E].
    Tensor P = arena.stack.alloc({T, F});
    const float* xr = X.data();
    // The imaginary plane follows the real one. Both are stored bin by bin, while P is written
    // frame by frame so that the product with the [F, E] filterbank gives [T, E].
    const float* xi = X.data() + F * T;
    for (u64 t = 0; t < T; ++t) {
        for (u64 f = 0; f < F; ++f) {
            const float re = xr[f * T + t];
            const float im = xi[f * T + t];
            P.data()[t * F + f] = re * re + im * im;
        }
    }
    Tensor feat_erb = arena.heap.alloc_tensor({T, E});
    Tensor::matmul(P, *erb_filterbank_, feat_erb);
    for (u64 i = 0; i < feat_erb.len(); ++i) {
        feat_erb.data()[i] = log_feature(feat_erb.data()[i]);
    }
    feat_erb.unsqueeze(0);
    feat_erb.unsqueeze(0);
    P.drop();
    // 4. Spectral features [1, 2, T, D]: the scaled spectrum itself.
    Tensor Xt = X.permute({0, 1, 3, 2}, arena);
    Tensor feat_spec = Xt.view({{0, kEnd}, {0, kEnd}, {0, kEnd}, {0, i64(D)}}).to_contiguous(arena);

    // 5. Encoder: one time step each.
    Tensor e0 = erb_conv0_.forward(feat_erb.borrow(), arena);
    Tensor e1 = erb_conv1_.forward(e0.borrow(), arena);
    Tensor e2 = erb_conv2_.forward(e1.borrow(), arena);
    Tensor e3 = erb_conv3_.forward(e2.borrow(), arena);
    Tensor c0 = df_conv0_.forward(feat_spec.borrow(), arena);
    Tensor c1 = df_conv1_.forward(c0.borrow(), arena);

    // 6. Embedding: [e3 | relu(linear(c1))] through the encoder GRU.
    Tensor c1t = c1.permute({0, 2, 3, 1}, arena);
    c1.drop();
    c1t.flatten();
    Tensor cemb = df_embedding_linear_.forward(arena, std::move(c1t));
    cemb.relu();
    Tensor e3f = e3.permute({0, 2, 3, 1}, arena);
    e3f.flatten();
    const Tensor* parts[2] = {&e3f, &cemb};
    Tensor joined = Tensor::concat_last_stack(parts, arena);
    e3f.drop();
    cemb.drop();
    Tensor emb = encoder_gru_.forward(arena, std::move(joined));

    // 7. Voice probability.
    std::optional<Tensor> vad;
    if (vad_) {
        // emb itself must survive this step, since both decoders still read it.
        Tensor v = emb.to_contiguous(arena);
        v.unsqueeze(1);
        v = vad_->conv_in.forward(std::move(v), arena);
        for (u64 i = 0; i < vad_->block_count; ++i) {
            v = vad_->blocks[i]->forward(std::move(v), arena);
        }
        // The convolutions run along the embedding's H values as if they were bins. linear1
        // reduces those to one per channel, the axes are swapped, and linear2 reduces the channels
        // to one value.
        v = vad_->linear1.forward(std::move(v), arena);
        const u64 cv = v.dim(1);
        v.set_shape({v.dim(0), cv, v.dim(2)});
        Tensor vt = arena.stack.alloc({v.dim(0), v.dim(2), cv});
        const std::uint64_t order[3] = {0, 2, 1};
        v.permute_into(vt, order);
        v.drop();
        Tensor prob = vad_->linear2.forward(std::move(vt), arena);
        prob.set_shape({prob.dim(0), prob.dim(1)});
        prob.sigmoid();
        vad = std::move(prob);
    }

    // 8. ERB decoder: band gains m [1, 1, 1, E].
    Tensor x = erb_dec_gru_.forward(arena, emb.to_contiguous(arena));
    // Splits the C * E / 4 outputs into E / 4 bins, with -1 working out to C. The permute then
    // gives e3's layout [1, C, 1, E / 4].
    x.reshape(i64(e3.dim(0)), i64(e3.dim(2)), i64(e3.dim(3)), -1);
    Tensor xd = x.permute({0, 3, 1, 2}, arena);
    x.drop();
    Tensor p3 = erb_dec_skip3_.forward(e3.borrow(), arena);
    p3.add_assign(xd);
    xd.drop();
    Tensor t3 = erb_dec_conv3_.forward(std::move(p3), arena);
    Tensor p2 = erb_dec_skip2_.forward(e2.borrow(), arena);
    p2.add_assign(t3);
    t3.drop();
    // From here each upsampling doubles the bands, so t2 matches e1 at E / 2 and t1 matches e0 at
    // E.
    Tensor t2 = erb_dec_conv2_.forward(arena, std::move(p2));
    Tensor p1 = erb_dec_skip1_.forward(e1.borrow(), arena);
    p1.add_assign(t2);
    t2.drop();
    Tensor t1 = erb_dec_conv1_.forward(arena, std::move(p1));
    Tensor p0 = erb_dec_skip0_.forward(e0.borrow(), arena);
    p0.add_assign(t1);
    t1.drop();
    Tensor m = erb_dec_output_conv_.forward(std::move(p0), arena);

    // 9. Deep-filter decoder: o [1, 1, D, 2K].
    Tensor c = df_dec_gru_.forward(arena, std::move(emb));
    // c0 has no later reader, so it is moved rather than lent.
    Tensor skip = df_dec_skip_conv_.forward(std::move(c0), arena);
    Tensor cp = skip.permute({0, 2, 3, 1}, arena);
    skip.drop();
    // Read before c is moved into the linear layer.
    const u64 b0 = c.dim(0), b1 = c.dim(1);
    Tensor o = df_dec_output_linear_.forward(arena, std::move(c));
    if (df_activation_ == Activation::Tanh) {
        o.tanh();
    }
    o.set_shape({b0, b1, D, 2 * K});
    // The skip is added after the tanh, so the taps are not confined to -1 to 1.
    o.add_assign(cp);
    cp.drop();

    // 10. Filter taps W [1, 2, D, K]: element 2k real, 2k + 1 imaginary.
    o.set_shape({b0, D, K, 2});
    Tensor W = o.permute({0, 3, 1, 2}, arena);
    o.drop();

    // 11. Deep filter over the scaled, otherwise untouched history.
    Tensor Y = ComplexSpectrogramFilter::forward(arena, S.view({{0, kEnd}, {0, kEnd}, {0, i64(D)}, {0, kEnd}}),
                                                 std::move(W));
    // 12, 13. Upper bins of the output frame joined after the filtered ones.
    Tensor U = S.view({{0, kEnd}, {0, kEnd}, {i64(D), kEnd}, {i64(current_frame_), i64(current_frame_ + 1)}})
                   .to_contiguous(arena);
    // Joined along the bin axis: D filtered bins, then F - D copied ones, make the full F.
    const Tensor* halves[2] = {&Y, &U};
    Tensor E0 = Tensor::concat_stack(halves, 2, arena);
    Tensor E0t = E0.permute({0, 1, 3, 2}, arena);

    // 14. Bin gains from the band gains, floored at 1e-4 (NaN stays NaN).
    m.set_shape({1, E});
    // The floor acts on the band gains, before the inverse filterbank spreads them over the bins.
    // A band that came out at 0 still contributes 1e-4 times its weight.
    for (u64 i = 0; i < m.len(); ++i) {
        float& g = m.data()[i];
        if (g < 1e-4f) {
            g = 1e-4f;
        }
    }
    Tensor gains = arena.stack.alloc({1, F});
    Tensor::matmul(m, *erb_inverse_filterbank_, gains);

    // 15. Output [1, 2, F, 1], scaled back.
    Tensor Z = arena.heap.alloc_tensor({1, 2, 1, F});
    // The real and imaginary parts of a bin share one real gain, so the magnitude changes and the
    // phase stays.
    for (u64 cidx = 0; cidx < 2; ++cidx) {
        const float* e = E0t.data() + cidx * F;
        float* z = Z.data() + cidx * F;
        for (u64 f = 0; f < F; ++f) {
            z[f] = e[f] * gains.data()[f];
        }
    }
    Tensor out = Z.permute_heap({0, 1, 3, 2}, arena);
    for (u64 i = 0; i < out.len(); ++i) {
        // Undoes the scaling of step 1, so the output is on the same scale as the input.
        out.data()[i] = out.data()[i] / wnorm_;
    }

    // 16. Temporaries, newest first.
    Z.drop();
    gains.drop();
    m.drop();
    E0t.drop();
    E0.drop();
    U.drop();
    Y.drop();
    e3.drop();
    e2.drop();
    e1.drop();
    e0.drop();
    feat_spec.drop();
    Xt.drop();
    feat_erb.drop();
    X.drop();
    S.drop();
    return {std::move(out), std::move(vad)};
}

// Call this between unrelated streams. The spectrum history arrives whole with each forward call,
// so only the recurrent layers need clearing.
void DeepFilterNet::reset()
{
    encoder_gru_.reset();
    erb_dec_gru_.reset();
    df_dec_gru_.reset();
}

} // namespace tessel
