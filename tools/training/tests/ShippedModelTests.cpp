// The model the application ships removes noise and does no harm: through
// the C interface (the Hushcore library) at 48 kHz, in 10 ms blocks,
// - a small noisy fixture (held-back speech with fan hum, keyboard clicks
//   and broadband hiss, see tools/training/make_fixture.py) comes out closer
//   to its clean speech by a stated margin of SI-SDR, and the model's output
//   delay stays within what a call tolerates;
// - on a voice it was never trained on (model/unseen-48k.bin): clean speech
//   passes unharmed (also from a microphone whose converter adds a constant
//   offset), speech 15 dB above the noise comes out no worse, and
//   noise alone (generated, and recorded machines, alerts and games' sound
//   effects never trained on) comes out at least 20 dB quieter, every kind
//   of it, and so do typing and clicks alone (what a call hears most while
//   its user listens), each kind of them.

#include "ReferenceCases.h"

#include "hushcore.h"
#include "hushcore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kDir = HUSHCASTER_TRAINED_MODEL_DIR;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 480;
// What the shipped model must at least gain on this fixture. It gains more
// (tools/training/README.md gives the measured figure); this margin leaves
// room for rounding differences between machines, while any fault in the
// export, the transform or the network drops the gain far below it.
constexpr double kMarginDb = 5.0;
// Doing no harm, as the training measures it on voices never trained on.
constexpr double kCleanSiSdrDb = 25.0;
constexpr double kCleanLevelDb = 1.0;
constexpr double kHighSnrDb = 15.0;
constexpr double kNoiseAloneMeanDb = 20.0;
constexpr double kNoiseAloneEachDb = 20.0;

// SI-SDR in dB of `estimate` against `reference` (means removed).
double si_sdr(const std::vector<double>& estimate, const std::vector<double>& reference)
{
    double me = 0.0, mr = 0.0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        me += estimate[i];
        mr += reference[i];
    }
    me /= double(estimate.size());
    mr /= double(reference.size());
    double dot = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        dot += (estimate[i] - me) * (reference[i] - mr);
        energy += (reference[i] - mr) * (reference[i] - mr);
    }
    const double alpha = dot / energy;
    double target = 0.0, noise = 0.0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        const double t = alpha * (reference[i] - mr);
        const double n = (estimate[i] - me) - t;
        target += t * t;
        noise += n * n;
    }
    return 10.0 * std::log10(target / noise);
}

double energy_db(const std::vector<double>& x)
{
    double sum = 0.0;
    for (const double v : x) {
        sum += v * v;
    }
    return 10.0 * std::log10(sum / double(x.size()) + 1e-20);
}

// The shipped model as the application runs it: a processor at 48 kHz fed
// 10 ms blocks. run() gives a signal's output moved back by the reported
// delay, as long as the input (silence follows it to flush the delay); each
// run starts from a fresh processor.
class Shipped {
public:
    Shipped()
    {
        std::ifstream in(kDir + "/core.hcx", std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The library wants the model 64-byte aligned.
        storage_.resize(bytes_.size() + 64);
        aligned_ = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(storage_.data()) + 63) & ~std::uintptr_t(63));
        std::copy(bytes_.begin(), bytes_.end(), aligned_);
    }

    void open()
    {
        ASSERT_FALSE(bytes_.empty()) << "cannot read " << kDir << "/core.hcx";
        HcxModel* raw_model = nullptr;
        ASSERT_EQ(hcx_model_create_from_buffer(&raw_model, aligned_, bytes_.size()), 0u);
        model_.reset(raw_model);
    }

    std::vector<double> run(const std::vector<float>& input, std::size_t* delay_out = nullptr)
    {
        HcxProcessor* raw = nullptr;
        EXPECT_EQ(hcx_processor_create(&raw, model_.get()), 0u);
        hcx::ProcessorPtr processor(raw);
        EXPECT_EQ(hcx_processor_initialize(processor.get(), kRate, 1, kBlock, false), 0u);
        HcxProcessorContext* raw_context = nullptr;
        EXPECT_EQ(hcx_processor_context_create(&raw_context, processor.get()), 0u);
        hcx::ProcessorContextPtr context(raw_context);
        std::size_t delay = 0;
        EXPECT_EQ(hcx_processor_context_get_output_delay(context.get(), &delay), 0u);
        if (delay_out != nullptr) {
            *delay_out = delay;
        }
        std::vector<float> buffer(input);
        buffer.resize((input.size() + delay + kBlock - 1) / kBlock * kBlock, 0.0f);
        for (std::size_t at = 0; at < buffer.size(); at += kBlock) {
            EXPECT_EQ(hcx_processor_process_interleaved(processor.get(), buffer.data() + at, 1, kBlock), 0u);
        }
        const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(delay);
        return {from, from + static_cast<std::ptrdiff_t>(input.size())};
    }

private:
    std::vector<char> bytes_;
    std::vector<std::uint8_t> storage_;
    std::uint8_t* aligned_ = nullptr;
    hcx::ModelPtr model_;
};

std::vector<double> widened(const std::vector<float>& x)
{
    return {x.begin(), x.end()};
}

TEST(ShippedModel, RemovesNoiseFromSpeechAt48kHzThroughTheCInterface)
{
    Shipped shipped;
    ASSERT_NO_FATAL_FAILURE(shipped.open());
    const auto fixture = tessel::testing::ReferenceCase::load(kDir + "/denoise-48k.bin");
    const auto& noisy = fixture.array("noisy").values;
    const auto& clean = fixture.array("clean").values;
    ASSERT_EQ(noisy.size(), clean.size());
    std::size_t delay = 0;
    const auto enhanced = shipped.run(noisy, &delay);
    EXPECT_LE(delay, kRate * 40 / 1000) << "output delay above 40 ms";

    const double sdr_before = si_sdr(widened(noisy), widened(clean));
    const double sdr_after = si_sdr(enhanced, widened(clean));
    std::cout << "SI-SDR " << sdr_before << " dB -> " << sdr_after << " dB\n";
    EXPECT_GE(sdr_after - sdr_before, kMarginDb) << "before " << sdr_before << " dB, after " << sdr_after << " dB";
}

class ShippedModelOnAnUnseenVoice : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(shipped.open()); }

    Shipped shipped;
    tessel::testing::ReferenceCase fixture = tessel::testing::ReferenceCase::load(kDir + "/unseen-48k.bin");
    const std::vector<float>& clean = fixture.array("clean").values;
};

TEST_F(ShippedModelOnAnUnseenVoice, PassesCleanSpeechUnharmed)
{
    const auto out = shipped.run(clean);
    const double sdr = si_sdr(out, widened(clean));
    const double level = energy_db(out) - energy_db(widened(clean));
    std::cout << "clean speech: SI-SDR " << sdr << " dB, level " << level << " dB\n";
    EXPECT_GE(sdr, kCleanSiSdrDb);
    EXPECT_LE(std::abs(level), kCleanLevelDb);
}

TEST_F(ShippedModelOnAnUnseenVoice, PassesCleanSpeechThatStartsAtTheFirstSampleUnharmed)
{
    // The application starts the model when a call opens, often mid-word:
    // the first syllable meets the network at rest, with no noise heard
    // before it to tell it what noise sounds like.
    for (const char* clip : {"clean_start.0", "clean_start.1", "clean_start.2", "clean_start.3"}) {
        const auto& start = fixture.array(clip).values;
        const auto out = shipped.run(start);
        const double sdr = si_sdr(out, widened(start));
        const double level = energy_db(out) - energy_db(widened(start));
        std::cout << clip << ": SI-SDR " << sdr << " dB, level " << level << " dB\n";
        EXPECT_GE(sdr, kCleanSiSdrDb) << clip;
        EXPECT_LE(std::abs(level), kCleanLevelDb) << clip;
    }
}

TEST_F(ShippedModelOnAnUnseenVoice, MakesTypingAndClicksAloneMuchQuieter)
{
    // A mechanical keyboard's recorded keys (never trained on), and key
    // strokes bright, dull and in a room.
    for (const char* kind : {"typing.mechanical", "typing.sharp", "typing.soft", "typing.room"}) {
        const auto& v = fixture.array(kind).values;
        const double quieter = energy_db(widened(v)) - energy_db(shipped.run(v));
        std::cout << kind << " alone: " << quieter << " dB quieter\n";
        EXPECT_GE(quieter, kNoiseAloneEachDb) << kind;
    }
}

TEST_F(ShippedModelOnAnUnseenVoice, PassesCleanSpeechFromAMicrophoneWithAnOffsetUnharmed)
{
    // Many converters add a constant to every sample. The model must leave
    // it steady or remove it; gains that move with the speech would turn it
    // into a rumble under the voice.
    const double rms = std::pow(10.0, energy_db(widened(clean)) / 20.0);
    for (const double below_db : {30.0, 20.0}) {
        for (const double sign : {1.0, -1.0}) {
            const double offset = sign * rms * std::pow(10.0, -below_db / 20.0);
            std::vector<float> in(clean.size());
            for (std::size_t i = 0; i < clean.size(); ++i) {
                in[i] = static_cast<float>(clean[i] + offset);
            }
            const double sdr = si_sdr(shipped.run(in), widened(clean));
            std::cout << "clean speech with an offset " << below_db << " dB below it, sign " << sign << ": SI-SDR "
                      << sdr << " dB\n";
            EXPECT_GE(sdr, kCleanSiSdrDb) << below_db << " dB below, sign " << sign;
        }
    }
}

TEST_F(ShippedModelOnAnUnseenVoice, LeavesSpeechWellAboveTheNoiseNoWorse)
{
    // Every noise kind of the fixture one after another under the speech,
    // 15 dB below it.
    std::vector<double> noise;
    for (const char* kind : {"noise.fan_hum", "noise.clicks", "noise.pink", "noise.recorded"}) {
        const auto& v = fixture.array(kind).values;
        noise.insert(noise.end(), v.begin(), v.end());
    }
    noise.resize(clean.size(), 0.0);
    const double scale = std::pow(10.0, (energy_db(widened(clean)) - energy_db(noise) - kHighSnrDb) / 20.0);
    std::vector<float> noisy(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        noisy[i] = static_cast<float>(clean[i] + scale * noise[i]);
    }
    const double before = si_sdr(widened(noisy), widened(clean));
    const double after = si_sdr(shipped.run(noisy), widened(clean));
    std::cout << "speech 15 dB above the noise: SI-SDR " << before << " dB -> " << after << " dB\n";
    EXPECT_GE(after, before);
}

TEST_F(ShippedModelOnAnUnseenVoice, MakesNoiseAloneMuchQuieter)
{
    double sum = 0.0;
    int kinds = 0;
    for (const char* kind : {"noise.fan_hum", "noise.clicks", "noise.pink", "noise.recorded", "recorded.alerts",
                             "recorded.effects", "recorded.machines"}) {
        const auto& v = fixture.array(kind).values;
        const double quieter = energy_db(widened(v)) - energy_db(shipped.run(v));
        std::cout << kind << " alone: " << quieter << " dB quieter\n";
        EXPECT_GE(quieter, kNoiseAloneEachDb) << kind;
        sum += quieter;
        ++kinds;
    }
    EXPECT_GE(sum / kinds, kNoiseAloneMeanDb);
}

} // namespace
