/*
 * Tests the arena sizer both as a library and as a command line. Most models are written in memory
 * with ModelWriter, then rewritten or measured and compared; the kernel variant test loads the
 * file at SHIPPED_MODEL because it needs a network that really uses arenas. The command test calls
 * runCommand on files in a temporary folder and compares the status and the beginning of both
 * outputs. The forced kernel variant is shared by the whole process, so the test that changes it
 * puts the earlier one back at the end.
 */
#include "arenasizer/ArenaSizer.h"
#include "arenasizer/Command.h"

#include "hcxmodel/LoadedModel.h"
#include "hcxmodel/ModelFile.h"
#include "modelwriter/ModelWriter.h"
#include "tessel/KernelVariant.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace hcx::arenasizer {
namespace {

using modelwriter::AlignedBuffer;

// Decodes a file that is expected to be valid and, when `data` is given, also copies its last 256
// bytes. That tail is the data region only for files written with exactly 256 bytes of data, as
// the rewriting test does.
ModelDefinition decode(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>* data = nullptr)
{
    AlignedBuffer buffer(bytes);
    auto file = ModelFile::decode(buffer.data(), buffer.size());
    EXPECT_TRUE(file);
    if (data != nullptr) {
        // The data region is the file's tail after the 64-byte-aligned definition.
        *data = std::vector<std::uint8_t>(bytes.end() - 256, bytes.end());
    }
    return std::move(file).value().definition;
}

// Rewriting the three sizes keeps the identifier, the configuration and the
// data region, across every width the sizes and the identifier's length can
// take in the value encoding.
TEST(ArenaSizer, RewrittenSizesKeepEverythingElse)
{
    struct Case {
        const char* name;
        std::string id;
        ArenaSizes before;
        ArenaSizes after;
    };
    // The values sit on both sides of the width steps: 250 is still among the one-byte forms and
    // 251 is not, 65536 is one more than a u16 holds, and 1 << 33 is more than a u32 holds. When a
    // width changes, the definition changes length, what follows the sizes moves, and the padding
    // before the data region may differ. The third case goes the other way, from wide values to
    // one-byte ones.
    const std::vector<Case> cases = {
        {"one-byte forms", "m", {0, 0, 0}, {64, 128, 250}},
        {"u16 to u64 forms", std::string(300, 'x'), {251, 65536, 1}, {1ull << 33, 70000, 0}},
        {"shrinking", "", {1ull << 40, 1ull << 20, 1ull << 16}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modelwriter::ModelSpec modelSpec;
        modelSpec.id = c.id;
        modelSpec.bump_arena_size = c.before.bump;
        modelSpec.stack_arena_size = c.before.stack;
        modelSpec.heap_arena_size = c.before.heap;
        // With nothing set here, a rewrite that dropped the configuration and fell back to
        // defaults could pass unnoticed.
        modelSpec.config.delay_hops = 3;
        modelSpec.config.default_level = 0.5f;
        modelwriter::ContainerOptions options;
        // As 7 is odd, i * 7 modulo 256 takes each byte value once (36 gives 252, 37 gives 3), so
        // a shifted region cannot compare equal. The count has to stay at the 256 bytes that
        // decode() cuts from the tail.
        for (int i = 0; i < 256; ++i) {
            options.data.push_back(static_cast<std::uint8_t>(i * 7));
        }
        const auto original = modelwriter::writeModel(modelSpec, options);
        const auto rewritten = withArenaSizes(original, c.after);
        std::vector<std::uint8_t> data_before, data_after;
        const ModelDefinition a = decode(original, &data_before);
        const ModelDefinition b = decode(rewritten, &data_after);
        EXPECT_EQ(b.id, c.id);
        EXPECT_EQ(b.bump_arena_size, c.after.bump);
        EXPECT_EQ(b.stack_arena_size, c.after.stack);
        EXPECT_EQ(b.heap_arena_size, c.after.heap);
        EXPECT_EQ(b.config, a.config);
        EXPECT_EQ(b.network.kind, a.network.kind);
        EXPECT_EQ(data_after, data_before);
    }
}

TEST(ArenaSizer, IdentityNeedsNoArenaAndBrokenFilesAreRefused)
{
    // A default ModelSpec has the identity network, for which measure returns three zeros without
    // running a frame.
    const auto identity = modelwriter::writeModel(modelwriter::ModelSpec{});
    AlignedBuffer buffer(identity);
    auto file = ModelFile::decode(buffer.data(), buffer.size());
    ASSERT_TRUE(file);
    EXPECT_EQ(measure(LoadedModel::borrowed(buffer.data(), buffer.size(), std::move(file).value())),
              (ArenaSizes{0, 0, 0}));
    // withArenaSizes decodes the file before it uses the length fields inside it, so a broken file
    // ends in the exception before an offset is computed from it.
    auto broken = identity;
    broken[2] ^= 0xFF; // the magic
    EXPECT_THROW(withArenaSizes(broken, {1, 1, 1}), std::invalid_argument);
}

// Measuring forces every kernel variant in turn and leaves the process on
// the one it found, the narrowest or the widest: a tool or test that forced
// one for itself runs on with it.
TEST(ArenaSizer, MeasuringLeavesTheKernelVariantItFound)
{
    // An identity model would not do here: measure returns for it before forcing a variant, and
    // the test would prove nothing.
    std::ifstream in(SHIPPED_MODEL, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    AlignedBuffer buffer(bytes);
    auto file = ModelFile::decode(buffer.data(), buffer.size());
    ASSERT_TRUE(file);
    const auto model = LoadedModel::borrowed(buffer.data(), buffer.size(), std::move(file).value());
    const tessel::KernelVariant found = tessel::kernel_variant();
    // Two starting points are needed because a measurement that simply ended on the last variant
    // it tried could pass from one of them; where the two variants differ, it cannot pass from
    // both.
    for (const tessel::KernelVariant variant : {tessel::KernelVariant::portable, tessel::widest_kernel_variant()}) {
        SCOPED_TRACE(tessel::kernel_variant_name(variant));
        ASSERT_TRUE(tessel::force_kernel_variant(variant));
        const ArenaSizes sizes = measure(model);
        EXPECT_GT(sizes.stack, 0u);
        EXPECT_EQ(tessel::kernel_variant(), variant);
    }
    // measure puts back the variant forced in the loop, not the one from before the test, so that
    // one is restored here for tests that run later in the process.
    tessel::force_kernel_variant(found);
}

// The command line reports every input it cannot use in one line and exits
// with 1 (a directory once aborted it); a usable model prints its sizes.
TEST(ArenaSizerCommand, ReportsUnusableInputsAndMeasuresUsableOnes)
{
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("hcx-arena-sizer-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return (dir / name).string();
    };
    const std::string identity = write("identity.hcx", modelwriter::writeModel(modelwriter::ModelSpec{}));
    modelwriter::ModelSpec hostileModel;
    // A transform of 16777216 points with a hop of 1 is refused by unprocessable_reason before a
    // network is built, which also keeps this case quick.
    hostileModel.config.fft_size = std::uint64_t(1) << 24;
    hostileModel.config.hop_size = 1;
    const std::string hostile = write("hostile.hcx", modelwriter::writeModel(hostileModel));
    const std::string text = write("text.hcx", {'h', 'e', 'l', 'l', 'o'});
    const std::string written = (dir / "out.hcx").string();

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err; // expected start of the error output
        std::string out;
    };
    // The expected texts are only beginnings, and an empty one matches any output. The case that
    // writes into a directory depends on this: its sizes are already printed when the write fails.
    const Case cases[] = {
        {"a directory", {dir.string()}, 1, "hcx-arena-sizer: cannot read " + dir.string() + ": Is a directory", ""},
        {"a missing file", {(dir / "missing").string()}, 1, "hcx-arena-sizer: cannot read ", ""},
        {"not a model", {text}, 1, "hcx-arena-sizer: " + text + " is not a valid model file", ""},
        {"sizes no processor accepts", {hostile}, 1,
         "hcx-arena-sizer: " + hostile + " cannot be processed: Transform size exceeds", ""},
        {"no argument", {}, 2, "usage: hcx-arena-sizer MODEL [--write OUT]", ""},
        {"an unknown option", {identity, "--rewrite", written}, 2, "usage:", ""},
        {"an identity model", {identity}, 0, "", "bump_arena_size 0\nstack_arena_size 0\nheap_arena_size 0\n"},
        {"written back", {identity, "--write", written}, 0, "", "bump_arena_size 0\n"},
        {"written into a directory", {identity, "--write", dir.string()}, 1, "hcx-arena-sizer: cannot write ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out, err;
        EXPECT_EQ(runCommand(c.args, out, err), c.status);
        EXPECT_EQ(err.str().substr(0, c.err.size()), c.err) << err.str();
        EXPECT_EQ(out.str().substr(0, c.out.size()), c.out);
        // An empty expected beginning would let any error text through, so success needs this
        // separate check for silence.
        if (c.status == 0) {
            EXPECT_EQ(err.str(), "");
        }
    }
    // Only the "written back" case can have made this file; the unknown option case names the same
    // path but stops at the usage line.
    EXPECT_TRUE(fs::is_regular_file(written));
    fs::remove_all(dir);
}

} // namespace
} // namespace hcx::arenasizer
