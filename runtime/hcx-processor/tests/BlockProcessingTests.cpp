/*
 * Drives the processor through its C interface with an identity model, so that correct output is
 * simply the input shifted by the reported delay. Signals are kept as one vector per channel, and
 * the process helper runs a slice of them through the layout under test and returns the code. The
 * first tests sweep configurations and bad samples; the fixture tests then cover refusals, resets,
 * the speech detector and allocation. Expected codes are written as bare numbers: 0 is success, 1
 * a null pointer, 3 a processor not initialised, 4 a refused configuration and 5 a refused block.
 * A processor must be initialised before its delay is read, since the comparisons rest on that
 * figure.
 */
#include "AllocationGuard.h"
#include "ProcessorTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace hcx::testing {
namespace {

// How a stream is cut into blocks.
struct Cutting {
    const char* name;
    // Passed to initialize: when false each block must have exactly the configured length, when
    // true it may be shorter.
    bool variable;
    // Configured frames as a function of the hop at the device rate.
    std::size_t (*frames)(std::size_t hop);
};

// With a hop of 480 these configure 480, 367, 973 and 965 frames. The odd offsets make block edges
// drift against hop edges, so a block may complete no hop, one or several.
const Cutting kCuttings[] = {
    {"fixed, one hop", false, [](std::size_t hop) { return hop; }},
    {"fixed, not a divisor of the hop", false, [](std::size_t hop) { return hop * 3 / 4 + 7; }},
    {"fixed, longer than a hop", false, [](std::size_t hop) { return 2 * hop + 13; }},
    {"variable, up to two hops", true, [](std::size_t hop) { return 2 * hop + 5; }},
};

// Block lengths: the configured count when fixed; otherwise a repeating
// irregular pattern from 0 to the maximum.
std::size_t block_length(const Cutting& cutting, std::size_t frames, std::size_t index)
{
    if (!cutting.variable)
        return frames;
    // For a maximum of 965 this gives 965, 1, 0, 321, 964, 17 and 483, then repeats. The clamp
    // below keeps the fixed entry 17 legal should the maximum be smaller than that.
    const std::size_t pattern[] = {frames, 1, 0, frames / 3, frames - 1, 17, frames / 2 + 1};
    return std::min(frames, pattern[index % std::size(pattern)]);
}

// Declared ahead so the test can stand first. It returns void because a failing ASSERT returns
// from the function it is in.
void outputIsTheInputDelayedByTheReportedDelay(std::uint64_t frame, std::uint64_t synthesis);

// Output = input delayed by exactly the reported output delay, for every
// device rate, channel count, block cutting and layout. With bypass the
// dry path is checked bit for bit on distinct channels; at full level the
// wet path through the transform and the identity network is checked on
// one signal shared by every channel (the wet signal is the mono mix). The
// model's transform has the usual windows, or asymmetric ones: a frame twice
// as long synthesised over the usual length, so the same delay.
TEST(BlockProcessing, OutputIsTheInputDelayedByTheReportedDelay)
{
    // A fatal failure in this call leaves only the helper, so the asymmetric case below still
    // runs.
    outputIsTheInputDelayedByTheReportedDelay(960, 0);
    outputIsTheInputDelayedByTheReportedDelay(1920, 960);
}

void outputIsTheInputDelayedByTheReportedDelay(std::uint64_t frame, std::uint64_t synthesis)
{
    SCOPED_TRACE("frame " + std::to_string(frame));
    auto written = identity_spec();
    written.config.fft_size = frame;
    written.config.synthesis_size = synthesis;
    Model model(written);
    // The list mixes simple ratios to 48 kHz with awkward ones: 480 samples at 48 kHz last as long
    // as 110.25 samples at 11025 Hz, so hops there do not fall on whole device samples.
    const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};
    const std::uint16_t channel_counts[] = {1, 2, 6};
    const Layout layouts[] = {Layout::Interleaved, Layout::Planar, Layout::Sequential};
    for (std::uint32_t rate : rates) {
        std::size_t hop = 0;
        // The hop depends on the device rate, and the cuttings are expressed in hops, so it is
        // asked for again at each rate.
        ASSERT_EQ(hcx_model_get_optimal_num_frames(model.handle.get(), rate, &hop), 0u);
        for (std::uint16_t channels : channel_counts) {
            for (const Cutting& cutting : kCuttings) {
                const std::size_t frames = cutting.frames(hop);
                for (Layout layout : layouts) {
                    for (bool wet : {false, true}) {
                        SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " ch, " << cutting.name
                                                        << ", " << name(layout) << (wet ? ", wet" : ", bypass"));
                        // Each combination gets a fresh processor, so no audio or setting carries
                        // over from the one before.
                        auto processor = make_processor(model);
                        ASSERT_EQ(hcx_processor_initialize(processor.get(), rate, channels, frames,
                                                           cutting.variable),
                                  0u);
                        auto context = make_context(processor.get());
                        // The enhancement level is left at its initial 1, so turning bypass off is
                        // enough to select the fully processed path.
                        ASSERT_EQ(hcx_processor_context_set_parameter(context.get(),
                                                                      HCX_PROCESSOR_PARAMETER_BYPASS,
                                                                      wet ? 0.0f : 1.0f),
                                  0u);
                        // Read after initialize, because the figure must belong to the rate and
                        // block length just configured.
                        const std::size_t delay = output_delay(processor.get());
                        // Length of one analysis frame in device samples, rounded down: a frame of
                        // 960 is 882 samples at 44100 Hz and 220 at 11025 Hz.
                        const std::size_t transform = frame * std::size_t(rate) / 48000;
                        // Leaves enough signal after the start-up for a real comparison. At 48 kHz
                        // with 973-frame blocks and a frame of 960, the stream is the delay plus
                        // 1920 plus 5838 samples. Less than one block is dropped at the end, so
                        // over 5800 wet samples are still compared.
                        const std::size_t length = delay + 2 * transform + 6 * std::max(frames, hop);
                        const auto in = tones(channels, length, rate, wet);
                        auto out = in;
                        std::size_t at = 0;
                        for (std::size_t i = 0; at < length; ++i) {
                            const std::size_t n = std::min(block_length(cutting, frames, i), length - at);
                            // A fixed configuration refuses a short block, so the remainder of the
                            // stream is dropped. The comparison below therefore stops at `at` and
                            // not at `length`.
                            if (!cutting.variable && n < frames)
                                break;
                            ASSERT_EQ(process(processor.get(), layout, in, out, at, n), 0u) << "block " << i;
                            // A zero-length block leaves `at` alone, but `i` still advances, so
                            // the pattern moves on and the loop ends.
                            at += n;
                        }
                        // The wet path is compared once the transform's
                        // frames no longer hold the tones' onset.
                        const std::size_t from = wet ? delay + transform : 0;
                        float worst = 0.0f;
                        for (std::size_t c = 0; c < channels; ++c) {
                            for (std::size_t t = from; t < at; ++t) {
                                // Until the delay has passed the processor has only silence to
                                // give. With a delay of 960, sample 959 must be 0 and sample 960
                                // must equal input sample 0.
                                const float expected = t < delay ? 0.0f : in[c][t - delay];
                                // Bypass only moves samples, so equality must be exact. The wet
                                // path goes through floating-point transforms and is held to the
                                // small tolerance below.
                                if (!wet) {
                                    ASSERT_EQ(out[c][t], expected) << "channel " << c << " sample " << t;
                                }
                                worst = std::max(worst, std::abs(out[c][t] - expected));
                            }
                        }
                        EXPECT_LT(worst, 2e-5f);
                    }
                }
            }
        }
    }
}

// Non-finite input samples are silence on both paths: the bypassed output
// is the input delayed, bit for bit, with zeros where they were.
TEST(BlockProcessing, NonFiniteInputSamplesComeOutAsSilence)
{
    Model model;
    for (bool bypass : {true, false}) {
        SCOPED_TRACE(bypass ? "bypass" : "wet");
        auto processor = make_processor(model);
        ASSERT_EQ(hcx_processor_initialize(processor.get(), 48000, 2, 480, false), 0u);
        auto context = make_context(processor.get());
        ASSERT_EQ(hcx_processor_context_set_parameter(context.get(), HCX_PROCESSOR_PARAMETER_BYPASS,
                                                      bypass ? 1.0f : 0.0f),
                  0u);
        const std::size_t delay = output_delay(processor.get());
        // Every sample up to this length is checked, so the 480-frame blocks must cover it
        // exactly. That holds when the delay is a whole number of blocks; a remainder would leave
        // unprocessed input at the end of `out`.
        const std::size_t length = delay + 8 * 480;
        auto in = tones(2, length, 48000, false);
        auto expected = in;
        // Pairs of channel and sample. They fall in blocks 0, 1 and 2, and the last two share
        // frame 1201, so both channels are bad at once there.
        const std::size_t bad[][2] = {{0, 7}, {1, 500}, {0, 1201}, {1, 1201}};
        const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::quiet_NaN()};
        for (std::size_t i = 0; i < std::size(bad); ++i) {
            in[bad[i][0]][bad[i][1]] = values[i];
            // Only the bad sample itself becomes zero; its neighbours and the other channel must
            // come through unchanged.
            expected[bad[i][0]][bad[i][1]] = 0.0f;
        }
        auto out = in;
        for (std::size_t at = 0; at + 480 <= length; at += 480)
            ASSERT_EQ(process(processor.get(), Layout::Interleaved, in, out, at, 480), 0u);
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t t = 0; t < length; ++t) {
                // On the wet path one NaN let into a transform would spread over the whole frame,
                // so finiteness is checked on every sample and not just where the bad ones were.
                ASSERT_TRUE(std::isfinite(out[c][t])) << "channel " << c << " sample " << t;
                // The wet output is a mono mix and the channels here differ, so it has no
                // per-channel input to be compared with.
                if (bypass) {
                    ASSERT_EQ(out[c][t], t < delay ? 0.0f : expected[c][t - delay]) << "channel " << c << " sample " << t;
                }
            }
        }
    }
}

// Members are built in this order and destroyed in reverse, so the processor exists before its
// context and the model outlives both. The processor is not initialised here; each test picks its
// own configuration.
struct Fixture : ::testing::Test {
    Model model;
    ProcessorPtr processor = make_processor(model);
    ProcessorContextPtr context = make_context(processor.get());
};

// A block whose every sample is 1, to see that refusals zero all of it.
std::vector<float> ones(std::size_t n) { return std::vector<float>(n, 1.0f); }

// An empty vector counts as zero, and so does negative zero.
bool all_zero(const std::vector<float>& v)
{
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

using BlockProcessingCodes = Fixture;

TEST_F(BlockProcessingCodes, NullPointersAndUninitialisedProcessorsTouchNothing)
{
    // The same 960 floats serve as two interleaved channels of 480 frames and, through `planes`,
    // as two separate channels.
    auto block = ones(960);
    float* planes[] = {block.data(), block.data() + 480};
    EXPECT_EQ(hcx_processor_process_interleaved(nullptr, block.data(), 2, 480), 1u);
    // The processor is not initialised yet, so code 1 rather than 3 shows that pointers are
    // checked before state.
    EXPECT_EQ(hcx_processor_process_interleaved(processor.get(), nullptr, 2, 480), 1u);
    EXPECT_EQ(hcx_processor_process_planar(processor.get(), nullptr, 2, 480), 1u);
    EXPECT_EQ(hcx_processor_process_sequential(nullptr, block.data(), 2, 480), 1u);

    EXPECT_EQ(hcx_processor_process_interleaved(processor.get(), block.data(), 2, 480), 3u);
    EXPECT_EQ(hcx_processor_process_planar(processor.get(), planes, 2, 480), 3u);
    EXPECT_EQ(hcx_processor_process_sequential(processor.get(), block.data(), 2, 480), 3u);

    // A failed initialize after a good one leaves the processor refusing
    // with 3 until the next good one.
    ASSERT_EQ(hcx_processor_initialize(processor.get(), 48000, 2, 480, false), 0u);
    EXPECT_EQ(hcx_processor_process_planar(processor.get(), planes, 2, 480), 0u);
    // 7999 Hz is one below the lowest rate used in the sweep above. The refusal also withdraws the
    // good configuration set up before it.
    EXPECT_EQ(hcx_processor_initialize(processor.get(), 7999, 2, 480, false), 4u);
    // The successful call above wrote its output into this buffer, so it is filled again before
    // checking that a refusal leaves it alone.
    std::fill(block.begin(), block.end(), 1.0f);
    EXPECT_EQ(hcx_processor_process_planar(processor.get(), planes, 2, 480), 3u);
    // Code 3 leaves the samples as they were, in contrast to code 5, which zeroes them.
    EXPECT_EQ(block, ones(960));
    ASSERT_EQ(hcx_processor_initialize(processor.get(), 48000, 2, 480, false), 0u);
    EXPECT_EQ(hcx_processor_process_planar(processor.get(), planes, 2, 480), 0u);
}

TEST_F(BlockProcessingCodes, BlocksTheConfigurationRefusesComeBackZeroedWithCode5)
{
    struct Case {
        const char* name;
        bool variable;
        std::uint16_t configured;
        std::uint16_t given;
        std::size_t frames;
        Layout layout;
        HcxErrorCode code;
    };
    // The configured length is 480 throughout. Planar input has a limit of 16 channels that
    // interleaved input does not share: with 17 configured, initialize succeeds and only the
    // planar call is refused.
    const Case cases[] = {
        {"fixed, one frame short", false, 2, 2, 479, Layout::Interleaved, 5},
        {"fixed, one frame long", false, 2, 2, 481, Layout::Sequential, 5},
        {"variable, above the maximum", true, 2, 2, 481, Layout::Planar, 5},
        {"variable, zero frames", true, 2, 2, 0, Layout::Planar, 0},
        {"variable, one frame", true, 2, 2, 1, Layout::Interleaved, 0},
        {"more channels than configured", false, 2, 3, 480, Layout::Interleaved, 5},
        {"fewer channels than configured", false, 2, 1, 480, Layout::Sequential, 5},
        {"more planar channels than configured", false, 2, 4, 480, Layout::Planar, 5},
        {"16 planar channels", false, 16, 16, 480, Layout::Planar, 0},
        {"17 planar channels", false, 17, 17, 480, Layout::Planar, 5},
        {"17 interleaved channels", false, 17, 17, 480, Layout::Interleaved, 0},
        {"17 planar channels given, 2 configured", false, 2, 17, 480, Layout::Planar, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(hcx_processor_initialize(processor.get(), 48000, c.configured, 480, c.variable), 0u);
        // Sized by the channels given and not by those configured, so surplus channels have memory
        // behind them and can be checked for zeroing too.
        std::vector<std::vector<float>> in(c.given, ones(c.frames));
        auto out = in;
        EXPECT_EQ(process(processor.get(), c.layout, in, out, 0, c.frames), c.code);
        if (c.code == 5) {
            for (const auto& channel : out)
                EXPECT_TRUE(all_zero(channel));
        }
    }
}

TEST_F(BlockProcessingCodes, ResetRequestIsCarriedOutByTheNextCallEvenWhenRefused)
{
    // A variable configuration with a maximum of 256, so the 257-frame block below is refused for
    // its length.
    ASSERT_EQ(hcx_processor_initialize(processor.get(), 48000, 1, 256, true), 0u);
    const std::size_t delay = output_delay(processor.get());
    // Fill the rings with audio, then reset twice: one reset.
    std::vector<std::vector<float>> in = tones(1, 4096, 48000, true), out = in;
    // Eight blocks, 2048 samples, leave earlier audio in the rings. Without a reset, it would
    // appear where the second stream expects its leading zeros.
    for (std::size_t at = 0; at + 256 <= 2048; at += 256)
        ASSERT_EQ(process(processor.get(), Layout::Planar, in, out, at, 256), 0u);
    ASSERT_EQ(hcx_processor_context_reset(context.get()), 0u);
    ASSERT_EQ(hcx_processor_context_reset(context.get()), 0u);
    std::vector<std::vector<float>> too_long(1, ones(257)), ignored = too_long;
    EXPECT_EQ(process(processor.get(), Layout::Planar, too_long, ignored, 0, 257), 5u);
    // After the reset the stream starts over: delay zeros, then the input.
    const auto fresh = tones(1, 4096, 48000, true);
    out = fresh;
    // 4096 is sixteen blocks of 256, so the whole second stream is processed and can be compared
    // to its end.
    for (std::size_t at = 0; at + 256 <= fresh[0].size(); at += 256)
        ASSERT_EQ(process(processor.get(), Layout::Planar, fresh, out, at, 256), 0u);
    for (std::size_t t = 0; t < fresh[0].size(); ++t)
        ASSERT_NEAR(out[0][t], t < delay ? 0.0f : fresh[0][t - delay], 2e-5f) << t;
}

TEST_F(BlockProcessingCodes, ResetRequestsFromAnotherThreadNeverDisturbTheStream)
{
    // Bypass: the dry path is exact, so any reset shows as a run of zeros
    // at most one output delay long; a torn ring state would show as
    // anything else.
    ASSERT_EQ(hcx_processor_initialize(processor.get(), 48000, 2, 441, false), 0u);
    ASSERT_EQ(hcx_processor_context_set_parameter(context.get(), HCX_PROCESSOR_PARAMETER_BYPASS, 1.0f), 0u);
    std::atomic<bool> stop{false};
    // The thread has its own handle, created before it starts, which shares its flags with the
    // fixture's context.
    std::thread requester([&, ctx = make_context(processor.get())] {
        while (!stop.load())
            EXPECT_EQ(hcx_processor_context_reset(ctx.get()), 0u);
    });
    std::vector<float> block(882);
    for (int i = 0; i < 2000; ++i) {
        // Processing is in place, so the constant must be written again for each block. Because
        // the input is constant, the delay plays no part in what to expect: a sample is either 0.5
        // or reset silence.
        for (std::size_t f = 0; f < 441; ++f)
            block[2 * f] = block[2 * f + 1] = 0.5f;
        ASSERT_EQ(hcx_processor_process_interleaved(processor.get(), block.data(), 2, 441), 0u);
        for (float v : block)
            ASSERT_TRUE(v == 0.0f || v == 0.5f) << v;
    }
    // The requester loops until it sees this, so it must be set before the join.
    stop = true;
    requester.join();
}

TEST_F(BlockProcessingCodes, LevelZeroWithVoiceContextRunsTheDetectorAndStillPassesTheDelayedInput)
{
    ASSERT_EQ(hcx_processor_initialize(processor.get(), 48000, 1, 480, false), 0u);
    // Bypass stays off here, so this is the case of zero level and not the bypass switch.
    ASSERT_EQ(hcx_processor_context_set_parameter(context.get(), HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.0f),
              0u);
    auto vad = make_vad_context(processor.get());
    // Starts as true so that the check below proves the call wrote its answer.
    bool speech = true;
    ASSERT_EQ(hcx_vad_context_is_speech_detected(vad.get(), &speech), 0u);
    EXPECT_FALSE(speech);
    const std::size_t delay = output_delay(processor.get());
    const std::size_t length = 48000;
    auto in = tones(1, length, 48000, true);
    // A loud half second, then silence.
    std::fill(in[0].begin() + length / 2, in[0].end(), 0.0f);
    auto out = in;
    bool heard = false;
    // One second in 100 blocks: the first 50 carry tones and the last 50 silence.
    for (std::size_t at = 0; at < length; at += 480) {
        ASSERT_EQ(process(processor.get(), Layout::Sequential, in, out, at, 480), 0u);
        ASSERT_EQ(hcx_vad_context_is_speech_detected(vad.get(), &speech), 0u);
        // The detector gets 9600 samples, or 200 ms, to settle. One positive decision in the 30
        // blocks from there to the start of the silence is enough.
        if (at + 480 <= length / 2 && at >= 9600)
            heard = heard || speech;
    }
    EXPECT_TRUE(heard);
    // `speech` now holds the decision after the last block, half a second into the silence.
    EXPECT_FALSE(speech) << "the detector follows the audio into silence";
    // Equality is exact: at level zero the delayed input must come through unaltered even though
    // the detector runs.
    for (std::size_t t = delay; t < length; ++t)
        ASSERT_EQ(out[0][t], in[0][t - delay]) << t;
}

TEST_F(BlockProcessingCodes, ProcessingAllocatesNothingAfterInitialisation)
{
    ASSERT_EQ(hcx_processor_initialize(processor.get(), 44100, 2, 300, true), 0u);
    // Room for the refused 301-frame block, which comes back zeroed.
    std::vector<float> block(2 * 301, 0.25f);
    float* planes[] = {block.data(), block.data() + 300};
    // Created after the buffers and the initialisation, whose allocations are allowed; counting
    // covers what follows.
    AllocationGuard guard;
    for (int i = 0; i < 60; ++i) {
        // Pass-through hops (bypass), model hops, the model-state clear when
        // bypass returns, a reset request and refusals, in every layout.
        const float bypass = i < 15 || i >= 40 ? 1.0f : 0.0f;
        hcx_processor_context_set_parameter(context.get(), HCX_PROCESSOR_PARAMETER_BYPASS, bypass);
        if (i == 30)
            hcx_processor_context_reset(context.get());
        // Lengths run from 300 down to 241, so the blocks keep shifting against the hops.
        EXPECT_EQ(hcx_processor_process_interleaved(processor.get(), block.data(), 2, 300 - i), 0u);
        EXPECT_EQ(hcx_processor_process_planar(processor.get(), planes, 2, 150), 0u);
        EXPECT_EQ(hcx_processor_process_sequential(processor.get(), block.data(), 2, 299), 0u);
        EXPECT_EQ(hcx_processor_process_sequential(processor.get(), block.data(), 2, 301), 5u);
    }
    EXPECT_EQ(guard.allocations(), 0u);
}

} // namespace
} // namespace hcx::testing
