/*
 * Builds a spectrogram enhancement network from a parameter set and runs it on a window of K
 * frames. A forward call encodes the newest L + 1 frames, cuts every encoder output to one time
 * row, refines the deepest one in the recurrent blocks, and decodes it against the other outputs
 * into complex filter taps for the whole window. The layer sizes fixed while building are what let
 * these stages chain without further shape checks. GRU state stays in the recurrent blocks between
 * calls, so windows must arrive in time order, with a reset before an unrelated signal.
 */
#include "tessel/FastEnhancer.h"

#include "tessel/ComplexSpectrogramFilter.h"
#include "tessel/Error.h"

#include <cstring>

namespace tessel {

namespace {

using u64 = std::uint64_t;

// Defaults shared by the convolutions here: unit stride, width-preserving padding in frequency and
// causal padding in time. Callers override the returned value where a layer differs, as the input
// convolution does with its stride and the encoder blocks with their lookahead.
Conv2dNormActConfig conv_config(u64 kernel_h, u64 kernel_w, u64 in, u64 out, std::optional<Activation> activation)
{
    Conv2dNormActConfig c;
    c.kernel_h = kernel_h;
    c.kernel_w = kernel_w;
    c.in_channels = in;
    c.out_channels = out;
    c.lookahead = 0;
    c.stride_w = 1;
    c.dilation_w = 1;
    c.activation = activation;
    c.same_pad_w = true;
    c.causal_pad_h = true;
    c.separable = false;
    c.norm = true;
    return c;
}

std::int64_t i64(u64 v)
{
    return static_cast<std::int64_t>(v);
}

} // namespace

// Derives the layer widths from n_fft and freq_stride: n_fft 512 with stride 4 needs bins 257,
// drops Nyquist to get Fp 256, and gives F_enc 64. The output block keeps pointers to the weight
// and bias inside p, so p must outlive the returned network.
FastEnhancer FastEnhancer::make(const FastEnhancerParams& p, u64 bins)
{
    require(p.n_fft / 2 + 1 == bins, "mismatched transform sizes: the network's n_fft does not give the model's bins");
    require(p.freq_stride != 0, "FastEnhancer freq_stride must be at least 1");
    const u64 Fp = p.n_fft / 2;
    const u64 s = p.freq_stride;
    // The output block multiplies the width by s again, so a remainder here would leave the taps
    // narrower than the Fp rows they filter.
    require(Fp >= s && Fp % s == 0, "FastEnhancer n_fft / 2 must be a multiple of freq_stride");
    const u64 F_enc = Fp / s;
    const u64 C = p.channels;
    const u64 Cr = p.rnn_channels;
    const u64 K = p.frames;
    const u64 L = p.lookahead_frames;
    // Eight encoder blocks plus the input convolution fill the nine output slots that forward
    // reserves.
    require(p.encoder_blocks <= 8 && p.rnn_blocks <= 8 && p.decoder_layers <= 8,
            "FastEnhancer block counts must be at most 8");
    // The decoder consumes one encoder output per layer and one more for output_conv,
    // decoder_layers + 1 in total, while the encoder yields encoder_blocks + 1.
    require(p.decoder_layers <= p.encoder_blocks, "Iterator should have enough items in it");
    require(K >= 1 && K >= L + 1, "FastEnhancer frames must exceed lookahead_frames");

    FastEnhancer net;
    const std::optional<Activation> A = p.activation;
    Conv2dNormActConfig in = conv_config(1, p.input_kernel_w, 2, C, A);
    in.stride_w = s;
    net.encoder.input_conv = Conv2dNormAct::make(in, p.input_conv);
    net.encoder.block_count = p.encoder_blocks;
    for (u64 i = 0; i < p.encoder_blocks; ++i) {
        require(p.encoder_block_params[i].has_value(), "Params should exist");
        // The first lookahead_blocks blocks get a kernel L + 1 rows high that reaches L rows
        // ahead; the later ones see a single row. With L = 2 the heights are 3 and 1.
        const u64 g = i < p.lookahead_blocks ? L : 0;
        Conv2dNormActConfig c = conv_config(g + 1, p.encoder_kernel_w, C, C, A);
        c.lookahead = g;
        net.encoder.blocks[i] = Conv2dNormAct::make(c, *p.encoder_block_params[i]);
    }

    RnnFormer& r = net.rnn_former;
    r.linear_in = Linear::make(p.rnn_linear_in, F_enc, p.rnn_freqs);
    r.linear_out = Linear::make(p.rnn_linear_out, p.rnn_freqs, F_enc);
    r.conv_in = Conv2dNormAct::make(conv_config(1, 1, C, Cr, std::nullopt), p.rnn_conv_in);
    r.conv_out = Conv2dNormAct::make(conv_config(1, 1, Cr, C, std::nullopt), p.rnn_conv_out);
    r.block_count = p.rnn_blocks;
    for (u64 i = 0; i < p.rnn_blocks; ++i) {
        require(p.rnn_block_params[i].has_value(), "Item should exist");
        const RnnFormerBlockParams& bp = *p.rnn_block_params[i];
        RnnFormerBlock block;
        // linear1 and linear4 mix the Cr channels at one frequency, while linear2 and linear3 mix
        // the frequencies within one channel, hence their different sizes.
        block.gru = Gru::make({Cr, Cr, 1, false, true}, bp.gru);
        block.linear1 = Linear::make(bp.linear1, Cr, Cr);
        block.linear2 = Linear::make(bp.linear2, p.rnn_freqs, p.ffn_hidden);
        block.linear3 = Linear::make(bp.linear3, p.ffn_hidden, p.rnn_freqs);
        block.linear4 = Linear::make(bp.linear4, Cr, Cr);
        r.blocks[i] = std::move(block);
    }

    FastEnhancerDecoder& d = net.decoder;
    for (u64 i = 0; i < p.decoder_layers; ++i) {
        require(p.decoder_layer_params[i].has_value(), "Item should exist");
        DecoderLayer layer;
        layer.conv1 = Conv2dNormAct::make(conv_config(1, 1, 2 * C, C, A), p.decoder_layer_params[i]->conv1);
        layer.conv2 = Conv2dNormAct::make(conv_config(1, p.decoder_kernel_w, C, C, A), p.decoder_layer_params[i]->conv2);
        d.layers[i] = std::move(layer);
    }
    d.output_conv = Conv2dNormAct::make(conv_config(1, 1, 2 * C, C, A), p.output_conv);
    // Must precede the padding below: a width of 0 would wrap the unsigned subtraction.
    require(p.input_kernel_w >= 1, "FastEnhancer input_kernel_w must be at least 1");
    Conv2dNormActPixelShuffle& ob = d.output_block;
    // The two sides add up to kernel_w - 1, which keeps the width at stride 1; an even kernel puts
    // the extra column on the right, so width 8 pads 3 and 4.
    ob.padding.pad_left = (p.input_kernel_w - 1) / 2;
    ob.padding.pad_right = (p.input_kernel_w - 1) - ob.padding.pad_left;
    ob.conv.weight = &p.output_block.conv.weight;
    ob.conv.bias = p.output_block.conv.bias ? &*p.output_block.conv.bias : nullptr;
    ob.conv.in_channels = C;
    // The pixel shuffle trades a factor s of channels for width, turning 2 * K * s channels by
    // F_enc into 2 * K channels by Fp: a real and an imaginary tap for each of the K frames.
    ob.conv.out_channels = 2 * K * s;
    ob.conv.groups = 1;
    ob.conv.kernel_h = 1;
    ob.conv.kernel_w = p.input_kernel_w;
    ob.conv.kind = ConvKind::Dense;
    ob.conv.prepare();
    ob.upscale = s;
    ob.out_channels = 2 * K;
    d.layer_count = p.decoder_layers;
    d.frames = K;
    net.lookahead_frames = L;
    return net;
}

// Two residual steps over x laid out as [time, batch, frequency, channels]: the GRU with linear1,
// then a feed-forward pass across frequencies with linear4. The shape is unchanged, so blocks can
// be chained.
Tensor RnnFormerBlock::forward(Arena& arena, Tensor x)
{
    require(x.ndim() == 4, "Unexpected shape");
    const u64 d0 = x.dim(0), d1 = x.dim(1), d2 = x.dim(2), d3 = x.dim(3);
    Tensor r1 = x.to_contiguous(arena);
    Tensor g = x.to_contiguous(arena);
    // Folding batch and frequency into one axis makes each frequency a separate GRU sequence with
    // its own hidden state.
    g.set_shape({d0, d1 * d2, d3});
    x.drop();
    std::optional<Tensor> h = std::move(state);
    // A moved-from optional still holds a value, so it is cleared explicitly; if the GRU throws,
    // the block is left without state rather than with an emptied tensor.
    state.reset();
    auto [y, hidden] = gru.forward(arena, std::move(g), std::move(h));
    state = std::move(hidden);
    Tensor y4 = y.to_contiguous(arena);
    y4.set_shape({d0, d1, d2, d3});
    y.drop();
    Tensor u = linear1.forward(std::move(y4), arena);
    u.add_assign(r1);
    r1.drop();
    Tensor r2 = u.to_contiguous(arena);
    // Brings frequency to the last axis, where the linear layers act; the second permute undoes it
    // before linear4 mixes channels.
    Tensor v = u.permute({0, 1, 3, 2}, arena);
    u.drop();
    Tensor hid = linear2.forward(std::move(v), arena);
    hid.relu();
    Tensor back = linear3.forward(std::move(hid), arena);
    Tensor vt = back.permute({0, 1, 3, 2}, arena);
    back.drop();
    Tensor w = linear4.forward(std::move(vt), arena);
    w.add_assign(r2);
    r2.drop();
    return w;
}

// Takes one [1, 2, bins, K] window and returns the filtered spectrum with its Nyquist row restored
// as zeros. The second result is always empty.
std::pair<Tensor, std::optional<Tensor>> FastEnhancer::forward(Arena& arena, Tensor input)
{
    const u64 K = decoder.frames;
    const u64 L = lookahead_frames;
    require(input.ndim() == 4 && input.dim(0) == 1 && input.dim(1) == 2 && input.dim(3) == K && input.dim(2) >= 2,
            "Unexpected shape");
    const u64 bins = input.dim(2);

    // 1-3. The spectrum without Nyquist, time before frequency, the newest L + 1 frames.
    Tensor A = input.view({{0, kEnd}, {0, kEnd}, {0, i64(bins - 1)}, {0, kEnd}}).to_contiguous(arena);
    input.drop();
    Tensor P = A.permute({0, 1, 3, 2}, arena);
    // With K = 5 and L = 1 this takes rows 3 and 4: row 3 is the frame being enhanced and row 4
    // its future context.
    Tensor E = P.view({{0, kEnd}, {0, kEnd}, {i64(K - (L + 1)), i64(K)}, {0, kEnd}}).to_contiguous(arena);

    // 4-6. Encoder; each output keeps only its first time row.
    std::array<std::optional<Tensor>, 9> out;
    out[0] = encoder.input_conv.forward(std::move(E), arena);
    for (u64 i = 0; i < encoder.block_count; ++i) {
        out[i + 1] = encoder.blocks[i]->forward(out[i]->to_contiguous(arena), arena);
    }
    for (u64 i = 0; i <= encoder.block_count; ++i) {
        // Cut only after the whole encoder has run, because the lookahead blocks read the later
        // rows of the previous output.
        Tensor row = out[i]->view({{0, kEnd}, {0, kEnd}, {0, 1}, {0, kEnd}}).to_contiguous(arena);
        out[i]->drop();
        out[i] = std::move(row);
    }

    // 7-12. RnnFormer with its residual.
    require(out[encoder.block_count].has_value(), "Encoder output should exist");
    Tensor a = out[encoder.block_count]->to_contiguous(arena);
    Tensor R = a.to_contiguous(arena);
    Tensor pa = a.permute({0, 2, 1, 3}, arena);
    a.drop();
    Tensor q = rnn_former.linear_in.forward(std::move(pa), arena);
    Tensor qt = q.permute({0, 2, 1, 3}, arena);
    q.drop();
    Tensor c = rnn_former.conv_in.forward(std::move(qt), arena);
    // Goes from [1, Cr, 1, rnn_freqs] to [1, 1, rnn_freqs, Cr], the layout the recurrent blocks
    // expect; the permute after the loop reverses it.
    Tensor x = c.permute({2, 0, 3, 1}, arena);
    for (u64 i = 0; i < rnn_former.block_count; ++i) {
        x = rnn_former.blocks[i]->forward(arena, std::move(x));
    }
    Tensor y0 = x.permute({1, 3, 0, 2}, arena);
    x.drop();
    Tensor y1 = rnn_former.conv_out.forward(std::move(y0), arena);
    Tensor y2 = y1.permute({0, 2, 1, 3}, arena);
    y1.drop();
    Tensor y3 = rnn_former.linear_out.forward(std::move(y2), arena);
    Tensor y = y3.permute_heap({0, 2, 1, 3}, arena);
    y3.drop();
    y.add_assign(R);
    c.drop();
    R.drop();

    // 13-16. Decoder, skips deepest first.
    require(y.ndim() == 4, "Unexpected shape");
    const u64 B = y.dim(0);
    u64 next_skip = encoder.block_count + 1;
    // Hands out encoder outputs from the last to the first and empties each slot. With 3 blocks
    // and 2 decoder layers, the layers take slots 3 and 2, output_conv takes 1, and slot 0 is left
    // for the cleanup below.
    auto take_skip = [&]() {
        require(next_skip > 0, "Iterator should have enough items in it");
        --next_skip;
        require(out[next_skip].has_value(), "Encoder output should exist");
        Tensor s = std::move(*out[next_skip]);
        out[next_skip].reset();
        return s;
    };
    for (u64 i = 0; i < decoder.layer_count; ++i) {
        Tensor skip = take_skip();
        // Joining on the channel axis gives the 2 * C inputs conv1 was built for.
        const Tensor* parts[2] = {&y, &skip};
        Tensor z = Tensor::concat_stack(parts, 1, arena);
        skip.drop();
        y.drop();
        y = decoder.layers[i]->conv2.forward(decoder.layers[i]->conv1.forward(std::move(z), arena), arena);
    }
    {
        Tensor skip = take_skip();
        const Tensor* parts[2] = {&y, &skip};
        Tensor z = Tensor::concat_stack(parts, 1, arena);
        skip.drop();
        y.drop();
        y = decoder.output_conv.forward(std::move(z), arena);
    }

    // 17-19. Filter taps W [1, 2, F', K].
    y = decoder.output_block.forward(arena, std::move(y));
    // Splits the 2 * K channels into the real and imaginary pair and K frames; the single time row
    // disappears into the inferred last axis, Fp.
    y.reshape(i64(B), 2, i64(K), -1);
    Tensor W = y.permute_heap({0, 1, 3, 2}, arena);
    y.drop();

    // 20. Encoder outputs no decoder layer took.
    for (u64 i = out.size(); i-- > 0;) {
        if (out[i]) {
            out[i]->drop();
        }
    }

    // 21-23. Deep filter, then a zero Nyquist row.
    Tensor S = ComplexSpectrogramFilter::forward(arena, std::move(A), std::move(W));
    Tensor result = S.pad_heap({0, 0, 0, 1}, arena);
    S.drop();
    P.drop();
    return {std::move(result), std::nullopt};
}

// Zeroes the GRU states in place, keeping their tensors; a block that has not run yet has no state
// and is skipped.
void FastEnhancer::reset()
{
    for (u64 i = 0; i < rnn_former.block_count; ++i) {
        auto& state = rnn_former.blocks[i]->state;
        if (state && state->len() != 0) {
            std::memset(state->data(), 0, 4 * state->len());
        }
    }
}

} // namespace tessel
