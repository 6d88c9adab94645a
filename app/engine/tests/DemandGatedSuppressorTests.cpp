#include "hushcaster/engine/DemandGatedSuppressor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace hushcaster {
namespace {

// A model stand-in with a real latency: its output is
// gain * (input delayed by `delay` frames) + offset, and reset() clears the
// delay line, like a network forgetting its history.
class DelayingSuppressor final : public NoiseSuppressor {
public:
    DelayingSuppressor(int channels, int optimal, int delay, float gain, float offset)
        : channels_(channels), optimal_(optimal), delay_(delay), gain_(gain), offset_(offset),
          line_(std::size_t(channels) * std::size_t(delay), 0.0f)
    {
    }
    double sampleRate() const override { return 48000; }
    int channelCount() const override { return channels_; }
    int optimalFrameCount() const override { return optimal_; }
    NoiseSuppressorFrameMode frameMode() const override { return NoiseSuppressorFrameMode::chunkedVariable; }
    int outputDelaySamples() const override { return delay_; }
    std::int32_t process(float* const* planes, int planeCount, int frameCount) override
    {
        ++calls;
        // Each channel starts from the same position in its own part of the line, so index_ may
        // move on only after the last channel is done.
        int index = index_;
        for (int c = 0; c < planeCount; ++c) {
            index = index_;
            for (int i = 0; i < frameCount; ++i) {
                float x = planes[c][i];
                if (delay_ > 0) {
                    // The swap stores the new sample and takes out the one stored delay_ frames
                    // earlier. With a delay of 3, frames 0 to 2 give the zeros of an empty line
                    // and frame 3 gives frame 0.
                    std::swap(x, line_[std::size_t(c * delay_ + index)]);
                    index = (index + 1) % delay_;
                }
                planes[c][i] = gain_ * x + offset_;
            }
        }
        index_ = index;
        // The failure is used up by one call. By then the planes hold processed samples and the
        // delay line has advanced, so a wrapper that promises raw output on failure has to
        // overwrite the planes.
        return failNext ? std::exchange(failNext, 0) : 0;
    }
    void reset() override
    {
        ++resets;
        std::fill(line_.begin(), line_.end(), 0.0f);
        index_ = 0;
    }

    int calls = 0;
    int resets = 0;
    std::int32_t failNext = 0; // status of the next call (it still processes)

private:
    int channels_, optimal_, delay_;
    float gain_, offset_;
    std::vector<float> line_;
    int index_ = 0;
};

// Drives a wrapper with a two-channel signal whose every sample differs
// (channel 1 is channel 0 negated) and keeps what came out.
struct GateRig {
    std::shared_ptr<DelayingSuppressor> model;
    std::shared_ptr<DemandGatedSuppressor> gated;
    std::vector<float> out0, out1;
    std::vector<std::int32_t> statuses;
    long t = 0;

    GateRig(int optimal, int delay, bool open, float gain = -1.0f, float offset = 0.0f)
        : model(std::make_shared<DelayingSuppressor>(2, optimal, delay, gain, offset)),
          gated(std::make_shared<DemandGatedSuppressor>(model, open))
    {
    }
    // The signal starts at 1 and rises, so no input sample can be mistaken for the zeros of a
    // cleared delay line.
    static float input(long n) { return 1.0f + 0.001f * float(n); }
    std::int32_t call(int frames)
    {
        std::vector<float> a(static_cast<std::size_t>(frames)), b(static_cast<std::size_t>(frames));
        for (int i = 0; i < frames; ++i) {
            a[std::size_t(i)] = input(t + i);
            b[std::size_t(i)] = -input(t + i);
        }
        float* planes[] = {a.data(), b.data()};
        const std::int32_t status = gated->process(planes, 2, frames);
        statuses.push_back(status);
        // A positive status comes from a failed model call, whose output is still raw audio and
        // belongs to the stream. A negative one adds nothing and leaves t alone, so the next call
        // would offer the same input again.
        if (status == 0 || status > 0) {
            t += frames;
            out0.insert(out0.end(), a.begin(), a.end());
            out1.insert(out1.end(), b.begin(), b.end());
        }
        return status;
    }
};

// What one output frame should be.
enum class Kind { raw, fade, processed };
struct Segment {
    int frames;
    Kind kind;
    int firstStep = 1; // fade: the first weight is firstStep / d
};
struct Step {
    int gate; // stored before the call; -1 leaves the gate alone
    int frames;
    std::int32_t wrappedStatus = 0;
};
struct GateCase {
    std::string name;
    int optimal; // d
    int delay; // D
    bool initiallyOpen;
    std::vector<Step> steps;
    // The segments must describe the output without gaps, in order, since the check walks through
    // them with one running frame number.
    std::vector<Segment> expected;
};

// The wrapped model negates, so at output frame t the delayed raw sample is
// r = input(t - D) (zero before D) and the processed one -r: an output of
// (1 - w) r - w r reveals the weight w the wrapper gave the processed signal.
TEST(DemandGatedSuppressor, GateSequencesKeepRawAndProcessedAlignedAndFadeInOverOneBlock)
{
    // In the second case the gate opens at the third call of 4 frames. One call does not cover the
    // latency of 6 but two do, so the warm-up lasts 8 frames and the fade starts at frame 16. In
    // the failing case the latency of 3 is covered by the first call; the second returns 7 and
    // gives raw output, and the fade then starts at 1/4 as if that call had not happened. A gate
    // closed and reopened between two calls is not noticed.
    const std::vector<GateCase> cases = {
        {"no latency: opening goes straight to the fade", 4, 0, false,
            {{-1, 4}, {1, 4}, {-1, 4}},
            {{4, Kind::raw}, {4, Kind::fade}, {4, Kind::processed}}},
        {"latency: raw through the warm-up in whole calls, then the fade", 4, 6, false,
            {{-1, 4}, {-1, 4}, {1, 4}, {-1, 4}, {-1, 4}, {-1, 4}},
            {{16, Kind::raw}, {4, Kind::fade}, {4, Kind::processed}}},
        {"open from construction: warm-up, then processed without a fade", 4, 6, true,
            {{-1, 4}, {-1, 4}, {-1, 4}, {-1, 4}},
            {{8, Kind::raw}, {8, Kind::processed}}},
        {"closing mid-fade is raw at once; reopening restarts warm-up and fade", 4, 2, false,
            {{-1, 2}, {1, 2}, {-1, 2}, {0, 2}, {-1, 2}, {1, 2}, {-1, 2}, {-1, 2}, {-1, 2}},
            {{4, Kind::raw}, {2, Kind::fade, 1}, {6, Kind::raw}, {4, Kind::fade, 1}, {2, Kind::processed}}},
        {"a fade ending inside a call", 4, 0, false,
            {{1, 3}, {-1, 3}},
            {{3, Kind::fade, 1}, {1, Kind::fade, 4}, {2, Kind::processed}}},
        {"flips between two calls count as the last value only", 4, 0, false,
            {{1, 2}, {-1, 2}, {0, 0}, {1, 4}},
            {{4, Kind::fade}, {4, Kind::processed}}},
        {"a failing model call outputs raw and holds the fade where it was", 4, 3, false,
            {{1, 3}, {-1, 2, 7}, {-1, 2}, {-1, 2}, {-1, 2}},
            {{5, Kind::raw}, {2, Kind::fade, 1}, {2, Kind::fade, 3}, {2, Kind::processed}}},
        {"frames of one at a time", 3, 2, false,
            {{1, 1}, {-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}},
            {{2, Kind::raw}, {3, Kind::fade}, {1, Kind::processed}}},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        GateRig rig(c.optimal, c.delay, c.initiallyOpen);
        std::vector<std::int32_t> expectedStatuses;
        for (const Step& step : c.steps) {
            if (step.gate >= 0)
                rig.gated->enabled().store(step.gate);
            if (step.frames == 0)
                continue; // only flip the gate
            // The status is set before each call, 0 included, so that a failure the model did not
            // use up cannot leak into a later step.
            rig.model->failNext = step.wrappedStatus;
            rig.call(step.frames);
            expectedStatuses.push_back(step.wrappedStatus);
        }
        EXPECT_EQ(rig.statuses, expectedStatuses);

        long t = 0;
        for (const Segment& segment : c.expected) {
            for (int k = 0; k < segment.frames; ++k, ++t) {
                ASSERT_LT(t, long(rig.out0.size()));
                const float raw = t >= c.delay ? GateRig::input(t - c.delay) : 0.0f;
                const float out = rig.out0[std::size_t(t)];
                SCOPED_TRACE("frame " + std::to_string(t));
                switch (segment.kind) {
                case Kind::raw:
                    EXPECT_EQ(out, raw);
                    break;
                case Kind::processed:
                    EXPECT_EQ(out, -raw);
                    break;
                case Kind::fade: {
                    // The weight reaches 1 on the last frame of the fade. For d = 4 it runs 0.25,
                    // 0.5, 0.75, 1, so the output is half of raw, zero, minus half and then fully
                    // negated, and the processed segment follows without a step.
                    const double w = double(segment.firstStep + k) / c.optimal;
                    EXPECT_NEAR(out, (1.0 - 2.0 * w) * raw, 1e-5);
                    break;
                }
                }
                EXPECT_EQ(rig.out1[std::size_t(t)], -out) << "both channels take the same path";
            }
        }
        EXPECT_EQ(t, long(rig.out0.size())) << "every output frame is described";
    }
}

TEST(DemandGatedSuppressor, ClosedGatePassesTheInputDelayedByTheModelLatencyAcrossAnyCallSizes)
{
    for (const int delay : {0, 1, 7, 480}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        GateRig rig(480, delay, false);
        // No size exceeds the optimal count of 480, which is the most the wrapper takes in one
        // call. The sizes around the delays of 1, 7 and 480 make the delay line wrap at changing
        // places within a call.
        const int sizes[] = {1, 480, 13, 479, 2, 300, 480, 97};
        for (int round = 0; round < 4; ++round)
            for (const int n : sizes)
                ASSERT_EQ(rig.call(n), 0);
        for (long t = 0; t < long(rig.out0.size()); ++t)
            ASSERT_EQ(rig.out0[std::size_t(t)], t >= delay ? GateRig::input(t - delay) : 0.0f) << "frame " << t;
        EXPECT_EQ(rig.model->calls, 0) << "a closed gate never runs the model";
        EXPECT_FALSE(rig.gated->lastCallInvokedWrappedProcessor());
    }
}

// Opening the gate must not click: the output moves by no more than the
// signal itself does per sample plus a small margin, although the processed
// signal sits far from the raw one. A gate open from construction switches
// from the warm-up's raw output to processed without a fade: the same bound
// then catches the jump, so the bound can see a click.
TEST(DemandGatedSuppressor, OpeningFadesInWithoutAStepButAGateOpenFromTheStartSwitchesAtOnce)
{
    struct Case {
        int optimal, delay, callFrames;
        bool initiallyOpen;
    };
    const Case cases[] = {
        {480, 960, 480, false},
        {480, 960, 128, false},
        {256, 0, 256, false},
        {480, 960, 480, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "d=" << c.optimal << " D=" << c.delay << " calls of " << c.callFrames
                                          << (c.initiallyOpen ? " open from the start" : " gate opens"));
        // Half the gain plus an offset of 0.25 keeps the processed signal well away from the raw
        // one, so a switch without a fade is a visible jump.
        auto model = std::make_shared<DelayingSuppressor>(1, c.optimal, c.delay, 0.5f, 0.25f);
        DemandGatedSuppressor gated(model, c.initiallyOpen);
        const double step = 2.0 * M_PI * 440.0 / 48000.0;
        std::vector<float> out;
        long t = 0;
        // t runs on across calls, so the sine stays continuous and a jump in the output cannot
        // come from the input.
        auto run = [&](int calls) {
            std::vector<float> block(static_cast<std::size_t>(c.callFrames));
            for (int k = 0; k < calls; ++k) {
                for (float& x : block)
                    x = 0.2f * float(std::sin(step * double(t++)));
                float* planes[] = {block.data()};
                ASSERT_EQ(gated.process(planes, 1, c.callFrames), 0);
                out.insert(out.end(), block.begin(), block.end());
            }
        };
        const int callsPerSecond = 48000 / c.callFrames;
        run(callsPerSecond / 4);
        gated.enabled().store(1);
        // Half a second is far more than the longest warm-up of 960 frames and a fade of 480, so
        // the output ends fully processed.
        run(callsPerSecond / 2);

        float largest = 0;
        for (std::size_t i = 1; i < out.size(); ++i)
            largest = std::max(largest, std::fabs(out[i] - out[i - 1]));
        // The sine moves by at most 0.2 * 0.0576, about 0.0115 per sample. The raw and processed
        // signals lie at most 0.35 apart, so a fade over 256 frames adds about 0.0014 per sample,
        // within the margin of 0.002. An abrupt switch jumps by at least 0.15 less the sine's own
        // step, which is above 0.1.
        const float naturalStep = float(0.2 * step); // the sine's own steepest step
        if (c.initiallyOpen)
            EXPECT_GT(largest, 0.1f);
        else
            EXPECT_LT(largest, naturalStep + 0.002f);
        EXPECT_NEAR(out.back(), 0.5f * 0.2f * float(std::sin(step * double(t - 1 - c.delay))) + 0.25f, 1e-5)
            << "fully processed at the end, aligned with the raw path";
    }
}

TEST(DemandGatedSuppressor, RejectedCallsChangeNothingNotEvenTheDelayLine)
{
    // The five frames sent first leave real samples in the delay line, so a rejected call that
    // pushed or cleared anything would be seen at the end.
    GateRig rig(8, 3, false);
    rig.call(5);
    float a[9] = {}, b[9] = {};
    float* two[] = {a, b};
    float* one[] = {a};
    struct Case {
        std::string name;
        float* const* planes;
        int planeCount, frames;
        std::int32_t status;
    };
    const Case cases[] = {
        {"one plane for two channels", one, 1, 4, NoiseSuppressor::kChannelCountMismatch},
        {"no frames", two, 2, 0, NoiseSuppressor::kNotReady},
        {"negative frames", two, 2, -3, NoiseSuppressor::kNotReady},
        {"one frame above the capacity", two, 2, 9, NoiseSuppressor::kNotReady},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The gate is opened for the rejected call and closed again afterwards. Had the wrapper
        // taken note of it, the model would have been reset, which the check after the loop rules
        // out.
        rig.gated->enabled().store(1);
        std::fill(std::begin(a), std::end(a), 42.0f);
        EXPECT_EQ(rig.gated->process(c.planes, c.planeCount, c.frames), c.status);
        EXPECT_FALSE(rig.gated->lastCallInvokedWrappedProcessor());
        EXPECT_EQ(a[0], 42.0f) << "planes untouched";
        rig.gated->enabled().store(0);
    }
    EXPECT_EQ(rig.model->resets, 0) << "a rejected call does not even look at the gate";
    // The rejected calls went straight to the wrapper, so the rig's t is still 5. Frame 5 must
    // therefore bring out input(2), as though nothing had happened in between.
    rig.call(8);
    for (long t = 0; t < long(rig.out0.size()); ++t)
        EXPECT_EQ(rig.out0[std::size_t(t)], t >= 3 ? GateRig::input(t - 3) : 0.0f) << "frame " << t;
}

TEST(DemandGatedSuppressor, ResetClearsTheDelayLineAndRearmsTheWarmUpFromTheGate)
{
    GateRig rig(4, 3, true);
    for (int i = 0; i < 4; ++i)
        rig.call(4);
    EXPECT_TRUE(rig.gated->lastCallInvokedWrappedProcessor());
    const int resetsBefore = rig.model->resets;
    // Sixteen frames have gone through by now. The reset drops the last three from the delay line,
    // so frames 16 to 18 are zero and frame 19 is input(16). One call of 4 covers the latency of
    // 3, and because the gate was open at the reset, frame 20 is processed at once, without a
    // fade.
    rig.gated->reset();
    EXPECT_EQ(rig.model->resets, resetsBefore + 1);
    EXPECT_FALSE(rig.gated->lastCallInvokedWrappedProcessor());

    const std::size_t mark = rig.out0.size();
    rig.call(4); // warm-up: raw, and the cleared line gives zeros first
    rig.call(4); // processed, no fade
    EXPECT_THAT(std::vector<float>(rig.out0.begin() + long(mark), rig.out0.begin() + long(mark) + 3),
        ::testing::Each(0.0f));
    EXPECT_EQ(rig.out0[mark + 3], GateRig::input(long(mark)));
    for (std::size_t i = mark + 4; i < rig.out0.size(); ++i)
        EXPECT_EQ(rig.out0[i], -GateRig::input(long(i) - 3)) << "frame " << i;
}

TEST(DemandGatedSuppressor, ReportsTheWrappedValuesAndOnlyCountsCallsThatRanTheModel)
{
    auto model = std::make_shared<DelayingSuppressor>(2, 480, 960, 1.0f, 0.0f);
    DemandGatedSuppressor gated(model, false);
    EXPECT_EQ(gated.sampleRate(), 48000);
    EXPECT_EQ(gated.channelCount(), 2);
    EXPECT_EQ(gated.optimalFrameCount(), 480);
    EXPECT_EQ(gated.frameMode(), NoiseSuppressorFrameMode::chunkedVariable);
    EXPECT_EQ(gated.outputDelaySamples(), 960);

    std::vector<float> a(480), b(480);
    float* planes[] = {a.data(), b.data()};
    EXPECT_EQ(gated.process(planes, 2, 480), 0);
    EXPECT_FALSE(gated.lastCallInvokedWrappedProcessor());
    gated.enabled().store(1);
    EXPECT_EQ(gated.process(planes, 2, 480), 0);
    EXPECT_TRUE(gated.lastCallInvokedWrappedProcessor());
    model->failNext = 9;
    EXPECT_EQ(gated.process(planes, 2, 480), 9);
    EXPECT_TRUE(gated.lastCallInvokedWrappedProcessor()) << "the model ran, even though it failed";
    gated.enabled().store(0);
    EXPECT_EQ(gated.process(planes, 2, 480), 0);
    EXPECT_FALSE(gated.lastCallInvokedWrappedProcessor());
    // Both directions reset the model: opening, seen by the second call, and closing, seen by the
    // fourth. Construction, the failed call and calls with an unchanged gate add none.
    EXPECT_EQ(model->resets, 2) << "one reset per gate change";
}

} // namespace
} // namespace hushcaster
