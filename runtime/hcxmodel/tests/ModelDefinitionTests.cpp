/*
 * Tests the value encoding, the decoding of a whole model definition, and the rule that decides
 * which definitions can be processed. readFrom runs a single ValueReader call on literal bytes and
 * turns its exception into a comparable result. The definition tests write a file with
 * modelwriter, decode it and compare fields or errors. The last test skips files altogether: it
 * edits a definition in memory and asks unprocessable_reason about it.
 */
#include "hcxmodel/ModelFile.h"
#include "hcxmodel/ValueReader.h"
#include "modelwriter/ModelWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace hcx {
namespace {

using modelwriter::AlignedBuffer;
using modelwriter::ModelSpec;
using Bytes = std::vector<std::uint8_t>;

// Reads with `read` and returns the value or the error it raised.
template <class T>
std::variant<T, ValueDecodeError> readFrom(const Bytes& bytes, const std::function<T(ValueReader&)>& read,
                                           std::uint64_t* consumed = nullptr)
{
    ValueReader r(bytes.data(), bytes.size());
    try {
        T v = read(r);
        // Set only on success, so after a failed read the caller's number keeps its earlier value.
        if (consumed)
            *consumed = r.consumed();
        return v;
    } catch (const ValueDecodeFailure& f) {
        return f.error;
    }
}

// expected holds either the value (index 0) or the error (index 1); bits picks u32() or u64().
struct IntegerCase {
    Bytes bytes;
    unsigned bits;
    std::variant<std::uint64_t, ValueDecodeError> expected;
};

TEST(ValueEncoding, UnsignedIntegers)
{
    using E = ValueDecodeError;
    // Truncation errors count only the bytes still missing: 253 announces eight, two follow, so
    // six are reported. An empty input lacks just the first byte, because the width is unknown
    // until it is read.
    const std::vector<IntegerCase> cases = {
        {{0}, 32, 0u},
        {{250}, 64, 250u},
        {{251, 0xFB, 0x00}, 32, 251u},
        {{251, 0x05, 0x00}, 32, 5u}, // longer than needed: accepted
        {{252, 0x00, 0x00, 0x01, 0x00}, 32, 65536u},
        {{252, 0xFF, 0xFF, 0xFF, 0xFF}, 32, 0xFFFFFFFFu},
        {{253, 1, 0, 0, 0, 0, 0, 0, 0}, 64, 1u},
        {{253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 64, UINT64_MAX},
        {{253, 1, 0, 0, 0, 0, 0, 0, 0}, 32, E::invalid_integer_marker(32, 253)},
        {{254}, 64, E::invalid_integer_marker(64, 254)},
        {{255}, 32, E::invalid_integer_marker(32, 255)},
        {{}, 32, E::truncated(1)},
        {{251, 1}, 32, E::truncated(1)},
        {{252}, 32, E::truncated(4)},
        {{253, 0, 0}, 64, E::truncated(6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes) + " as u" + std::to_string(c.bits));
        std::uint64_t consumed = 0;
        auto got = readFrom<std::uint64_t>(c.bytes, [&](ValueReader& r) {
            return c.bits == 32 ? std::uint64_t(r.u32()) : r.u64();
        }, &consumed);
        ASSERT_EQ(got.index(), c.expected.index());
        if (got.index() == 0) {
            EXPECT_EQ(std::get<0>(got), std::get<0>(c.expected));
            // Equal lengths show that the read took the marker and its whole payload, no more and
            // no less.
            EXPECT_EQ(consumed, c.bytes.size());
        } else {
            EXPECT_EQ(std::get<1>(got), std::get<1>(c.expected)) << std::get<1>(got);
        }
    }
}

TEST(ValueEncoding, OptionalsBooleansDurationsAndText)
{
    using E = ValueDecodeError;
    // Tag 1 consumes exactly four little-endian bytes.
    std::uint64_t consumed = 0;
    // The four bytes are 0x3F000000, the bit pattern of 0.5. The extra 0xAA must stay unread,
    // which the consumed count of 5 confirms.
    auto half = readFrom<std::optional<float>>({1, 0x00, 0x00, 0x00, 0x3F, 0xAA},
                                               [](ValueReader& r) { return r.optional_f32(); }, &consumed);
    ASSERT_EQ(half.index(), 0u);
    EXPECT_EQ(std::get<0>(half), 0.5f);
    EXPECT_EQ(consumed, 5u);
    auto absent = readFrom<std::optional<float>>({0}, [](ValueReader& r) { return r.optional_f32(); });
    EXPECT_EQ(std::get<0>(absent), std::nullopt);
    // The tag is judged before the payload, so the four zero bytes do not matter.
    auto badTag = readFrom<std::optional<float>>({2, 0, 0, 0, 0}, [](ValueReader& r) { return r.optional_f32(); });
    EXPECT_EQ(std::get<1>(badTag), E::invalid_variant("Option<f32>", 0, 1, 2));

    auto badBool = readFrom<bool>({2}, [](ValueReader& r) { return r.boolean(); });
    EXPECT_EQ(std::get<1>(badBool), E::invalid_bool(2));

    // 1 s + 1.5e9 ns carries to 2.5 s; a carry past u64 seconds is an error.
    auto carried = readFrom<ModelDuration>({1, 252, 0x00, 0x2F, 0x68, 0x59}, [](ValueReader& r) { return r.duration(); });
    EXPECT_EQ(std::get<0>(carried), (ModelDuration{2, 500'000'000}));
    EXPECT_DOUBLE_EQ(std::get<0>(carried).in_seconds(), 2.5);
    // The nanoseconds are 0x3B9ACA00, exactly 1,000,000,000, the smallest number that carries a
    // second. Added to UINT64_MAX seconds it can't be represented; the error keeps both numbers as
    // they were read.
    auto overflow = readFrom<ModelDuration>({253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 252, 0x00, 0xCA, 0x9A, 0x3B},
                                       [](ValueReader& r) { return r.duration(); });
    EXPECT_EQ(std::get<1>(overflow), E::duration_overflow(UINT64_MAX, 1'000'000'000));

    // A text count beyond the section fails before anything is reserved.
    auto huge = readFrom<std::string>({253, 0, 0, 0, 0, 0, 0, 0, 0x40, 'a'}, [](ValueReader& r) { return r.text(); });
    EXPECT_EQ(std::get<1>(huge), E::truncated((std::uint64_t(0x40) << 56) - 1));
    // 0xC0 0x80 is an overlong form that UTF-8 forbids; the reported 2 is the length of the valid
    // part, "ab".
    auto badUtf8 = readFrom<std::string>({4, 'a', 'b', 0xC0, 0x80}, [](ValueReader& r) { return r.text(); });
    EXPECT_EQ(std::get<1>(badUtf8), E::invalid_utf8(2));
    // Three bytes encode one character, U+20AC, so the count is in bytes and not in characters.
    auto utf8 = readFrom<std::string>({3, 0xE2, 0x82, 0xAC}, [](ValueReader& r) { return r.text(); });
    EXPECT_EQ(std::get<0>(utf8), "\xE2\x82\xAC");
}

Result<ModelFile, ModelError> decode(const Bytes& file)
{
    // Each buffer sits behind a unique_ptr so that growing the vector moves only the pointers and
    // earlier ModelFiles keep valid addresses. The list is static, so the bytes last until the
    // program ends.
    static std::vector<std::unique_ptr<AlignedBuffer>> keep; // the ModelFile points into its bytes
    keep.push_back(std::make_unique<AlignedBuffer>(file));
    return ModelFile::decode(keep.back()->data(), keep.back()->size());
}

TEST(ModelDefinition, DecodesEveryFieldInOrder)
{
    ModelSpec modelSpec;
    modelSpec.id = "hushcore-denoise-48k";
    // The three sizes need different integer widths: 1 fits the marker byte, 70,000 exceeds 65,535
    // and takes four bytes, and 5,000,000,000 exceeds 32 bits and takes eight.
    modelSpec.bump_arena_size = 1;
    modelSpec.stack_arena_size = 70000;
    modelSpec.heap_arena_size = 5'000'000'000;
    modelSpec.config.flag = true;
    modelSpec.config.sample_rate = 16000;
    modelSpec.config.fft_size = 320;
    modelSpec.config.hop_size = 160;
    modelSpec.config.delay_hops = 2;
    modelSpec.config.default_level = 0.75f;
    modelSpec.config.level_multiplier = std::nullopt;
    modelSpec.config.default_sensitivity = 6.5f;
    modelSpec.config.dynamic_oa_config =
        DynamicOaConfig{{0, 100'000'000}, {0, 50'000'000}, {1, 1'500'000'000}, 0.25f, 0.8f, 0.3f, 0.65f, {10, 0}};

    auto decoded = decode(modelwriter::writeModel(modelSpec));
    ASSERT_TRUE(decoded) << decoded.error();
    const ModelDefinition& d = decoded.value().definition;
    EXPECT_EQ(d.id, modelSpec.id);
    EXPECT_EQ(d.bump_arena_size, 1u);
    EXPECT_EQ(d.stack_arena_size, 70000u);
    EXPECT_EQ(d.heap_arena_size, 5'000'000'000u);
    // The hold duration is written as 1 s plus 1,500,000,000 ns, so only this field differs from
    // what was written.
    ModelConfig expected = modelSpec.config;
    expected.dynamic_oa_config->vad_hold_duration = {2, 500'000'000}; // carried on decode
    EXPECT_EQ(d.config, expected);

    // The synthesis size of asymmetric windows follows everything else.
    modelSpec.config.fft_size = 640;
    modelSpec.config.synthesis_size = 320;
    auto asymmetric = decode(modelwriter::writeModel(modelSpec));
    ASSERT_TRUE(asymmetric) << asymmetric.error();
    EXPECT_EQ(asymmetric.value().definition.config.fft_size, 640u);
    EXPECT_EQ(asymmetric.value().definition.config.synthesis_size, 320u);
}

TEST(ModelDefinition, MalformedValuesFailWithTheirError)
{
    using E = ValueDecodeError;
    // Each named sample is expected to get as far as its one broken value, so the error must be
    // the value error wrapped in a ModelError.
    const std::vector<std::pair<std::string, E>> cases = {
        {"bad-bool", E::invalid_bool(2)},
        {"bad-optional", E::invalid_variant("Option<DynamicOaConfig>", 0, 1, 2)},
        {"bad-network", E::invalid_variant("ModelNetwork", 0, 2, 3)},
        {"bad-utf8", E::invalid_utf8(5)},
        {"duration-overflow", E::duration_overflow(UINT64_MAX, 1'500'000'000)},
    };
    for (const auto& [sample, error] : cases) {
        SCOPED_TRACE(sample);
        auto decoded = decode(*modelwriter::writeSample(sample));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), ModelError::decode_error(error)) << decoded.error();
    }
}

TEST(ModelDefinition, ProcessableConfigurations)
{
    // Each case starts from the identity configuration (48 kHz, fft 960, hop 480) and changes just
    // the fields its edit sets, so a rejection can be put down to those.
    struct Case {
        std::string name;
        std::function<void(ModelDefinition&)> edit;
        bool processable;
    };
    constexpr std::uint64_t MiB = std::uint64_t(1) << 20;
    const std::vector<Case> cases = {
        {"identity 48k", [](ModelDefinition&) {}, true},
        {"hop equal to fft", [](ModelDefinition& d) { d.config.hop_size = d.config.fft_size; }, true},
        {"sample rate 0", [](ModelDefinition& d) { d.config.sample_rate = 0; }, false},
        {"hop 0", [](ModelDefinition& d) { d.config.hop_size = 0; }, false},
        {"hop above fft", [](ModelDefinition& d) { d.config.hop_size = d.config.fft_size + 1; }, false},
        {"fft at both bounds at 48 kHz", [](ModelDefinition& d) {
             d.config.fft_size = kMaxFftSize;
             // A quarter-frame hop keeps the overlap well inside the limit of 16 hops, so just the
             // size is on trial.
             d.config.hop_size = kMaxFftSize / 4;
         }, true},
        {"fft one past the bound at 192 kHz", [](ModelDefinition& d) {
             d.config.sample_rate = 192000;
             d.config.fft_size = kMaxFftSize + 1;
             d.config.hop_size = kMaxFftSize / 4;
         }, false},
        {"prime fft of about 2^24", [](ModelDefinition& d) {
             d.config.sample_rate = 192000;
             // 2^24 is 16,777,216, and this is 3 below it. The hop of 1,048,576 keeps the frame
             // under 16 hops, so the size alone is enough for the rejection.
             d.config.fft_size = 16'777'213;
             d.config.hop_size = 1 << 20;
         }, false},
        {"fft 2^24 with hop 1", [](ModelDefinition& d) {
             d.config.sample_rate = 192000;
             d.config.fft_size = std::uint64_t(1) << 24;
             d.config.hop_size = 1;
         }, false},
        {"fft within the model bound, past it once scaled to 192 kHz", [](ModelDefinition& d) {
             // Scaling from 8 to 192 kHz multiplies by 24: 16,384 becomes 393,216, while the
             // 262,140 of the next case still passes.
             d.config.sample_rate = 8000;
             d.config.fft_size = 16384;
             d.config.hop_size = 4096;
         }, false},
        {"fft that reaches the scaled bound from 16 kHz", [](ModelDefinition& d) {
             d.config.sample_rate = 16000;
             d.config.fft_size = 21845; // 262,140 at 192 kHz
             // 21845 / 16 is 1365, and 16 * 1365 = 21,840 falls short of the frame; adding 1 gives
             // 1366, whose 16 hops cover it.
             d.config.hop_size = 21845 / 16 + 1;
         }, true},
        {"fft that overflows when scaled", [](ModelDefinition& d) {
             // Multiplying this by the ratio 192 / 48 wraps 64 bits, so the bound has to be
             // applied without relying on the product.
             d.config.fft_size = UINT64_MAX;
             d.config.hop_size = 480;
         }, false},
        {"fft of 16 hops", [](ModelDefinition& d) {
             d.config.fft_size = 960;
             d.config.hop_size = 60;
         }, true},
        {"fft of 17 hops", [](ModelDefinition& d) {
             // 1020 / 60 = 17, one hop more than the largest accepted overlap of 960 / 60 = 16.
             d.config.fft_size = 1020;
             d.config.hop_size = 60;
         }, false},
        {"delay that overflows", [](ModelDefinition& d) { d.config.delay_hops = UINT64_MAX / 100; }, false},
        {"large but sane delay", [](ModelDefinition& d) { d.config.delay_hops = 100; }, true},
        // Asymmetric windows: a synthesis window from one hop to the frame.
        {"synthesis of one hop", [](ModelDefinition& d) { d.config.synthesis_size = d.config.hop_size; }, true},
        {"synthesis of the whole frame", [](ModelDefinition& d) { d.config.synthesis_size = d.config.fft_size; }, true},
        {"synthesis shorter than a hop", [](ModelDefinition& d) { d.config.synthesis_size = d.config.hop_size - 1; },
            false},
        {"synthesis longer than the frame", [](ModelDefinition& d) { d.config.synthesis_size = d.config.fft_size + 1; },
            false},
        {"arenas of 64 MiB together", [](ModelDefinition& d) {
             d.bump_arena_size = 16 * MiB - 63; // aligned up to 16 MiB
             d.stack_arena_size = 16 * MiB;
             d.heap_arena_size = 32 * MiB;
         }, true},
        {"arenas one byte past 64 MiB", [](ModelDefinition& d) {
             d.bump_arena_size = 16 * MiB;
             d.stack_arena_size = 16 * MiB;
             d.heap_arena_size = 32 * MiB + 1;
         }, false},
        {"an arena of 1 TiB", [](ModelDefinition& d) { d.heap_arena_size = MiB << 20; }, false},
        {"an arena of 2^48 bytes", [](ModelDefinition& d) { d.bump_arena_size = std::uint64_t(1) << 48; }, false},
        {"arena sizes whose sum wraps", [](ModelDefinition& d) {
             // The plain 64-bit sum of these two is 53, which would look tiny to a check made
             // after adding.
             d.bump_arena_size = UINT64_MAX - 10;
             d.heap_arena_size = 64;
         }, false},
        {"one arena that wraps when aligned", [](ModelDefinition& d) { d.stack_arena_size = UINT64_MAX - 1; }, false},
        // The model's own smart-mixer values, held to the bounds the
        // environment's replacements are held to.
        {"smart mixer at its bounds", [](ModelDefinition& d) {
             // 0.99999994f is the largest float below 1. Thresholds run from 0 up to but not
             // including 1, while the dry/wet value may be 1 itself. 62,500 ns is half a sample at
             // 8 kHz, where one sample lasts 125,000 ns.
             d.config.dynamic_oa_config = DynamicOaConfig{{0, 62'500}, {}, {}, 0.0f, 0.99999994f, 1.0f, 0.0f, {}};
         }, true},
        {"a usual smart mixer", [](ModelDefinition& d) {
             d.config.dynamic_oa_config = DynamicOaConfig{{0, 100'000'000}, {}, {1, 0}, 0.25f, 0.8f, 0.3f, 0.65f, {1, 0}};
         }, true},
        {"voice threshold of 1", [](ModelDefinition& d) {
             d.config.dynamic_oa_config = DynamicOaConfig{{1, 0}, {}, {}, 1.0f, 0.5f, 0.5f, 0.5f, {}};
         }, false},
        {"negative voice threshold", [](ModelDefinition& d) {
             d.config.dynamic_oa_config = DynamicOaConfig{{1, 0}, {}, {}, 0.2f, -0.5f, 0.5f, 0.5f, {}};
         }, false},
        {"NaN voice threshold", [](ModelDefinition& d) {
             // Every ordered comparison with NaN is false, so a check written as "below 0 or at
             // least 1" would let it through.
             d.config.dynamic_oa_config = DynamicOaConfig{{1, 0}, {}, {}, std::nanf(""), 0.5f, 0.5f, 0.5f, {}};
         }, false},
        {"dry/wet above 1", [](ModelDefinition& d) {
             d.config.dynamic_oa_config = DynamicOaConfig{{1, 0}, {}, {}, 0.2f, 0.5f, 1.5f, 0.5f, {}};
         }, false},
        {"NaN dry/wet", [](ModelDefinition& d) {
             d.config.dynamic_oa_config = DynamicOaConfig{{1, 0}, {}, {}, 0.2f, 0.5f, std::nanf(""), 0.5f, {}};
         }, false},
        {"routing threshold of 1", [](ModelDefinition& d) {
             d.config.dynamic_oa_config = DynamicOaConfig{{1, 0}, {}, {}, 0.2f, 0.5f, 0.5f, 1.0f, {}};
         }, false},
        {"smoothing time under half a sample at 8 kHz", [](ModelDefinition& d) {
             // One nanosecond below the accepted 62,500.
             d.config.dynamic_oa_config = DynamicOaConfig{{0, 62'499}, {}, {}, 0.2f, 0.5f, 0.5f, 0.5f, {}};
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh definition per case keeps one edit from reaching the next.
        ModelDefinition d;
        d.config = ModelSpec::identityConfig();
        c.edit(d);
        const auto reason = unprocessable_reason(d);
        // An empty reason means processable; otherwise its text is printed when the expectation
        // fails.
        EXPECT_EQ(!reason, c.processable) << (reason ? *reason : "");
    }
}

} // namespace
} // namespace hcx
