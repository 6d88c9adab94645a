/*
 * Drives the model half of the C interface with model images built in memory by the writer, handed
 * over either as an aligned buffer or as a file in a temporary folder. The tests check result
 * codes and, for refused calls, that the caller's variables still hold the recognisable values put
 * there beforehand. Loads are also bracketed by counts of open descriptors and mappings to catch
 * leaks. Accepted handles are held in ModelPtr or destroyed by hand, and the buffers behind them
 * are kept alive longer than the handles.
 */
#include "hushcore.h"
#include "hushcore.hpp"
#include "modelwriter/ModelWriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace hcx {
namespace {

using modelwriter::AlignedBuffer;
using modelwriter::ModelSpec;
using Bytes = std::vector<std::uint8_t>;

// A non-null address that is compared but not dereferenced. It tells an untouched slot apart from
// one a failed create has set to null.
HcxModel* const kSentinel = reinterpret_cast<HcxModel*>(std::uintptr_t(0x5EED));

// Open descriptors of this process and its mappings of files under
// `folder`: a failed load must leave neither behind, a destroyed model no
// mapping. (Mappings are matched by path: allocators map memory at will.)
struct Resources {
    int fds = 0;
    int maps = 0;
    bool operator==(const Resources&) const = default;
};

// Takes a snapshot by counting; callers compare two of them, so the absolute numbers carry no
// meaning. Listing the descriptor folder opens a descriptor itself, which adds the same one to
// both sides of a comparison.
Resources resources(const std::string& folder)
{
    Resources r;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++r.fds;
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // The slash keeps a folder whose name merely begins with this one from matching.
    while (std::getline(maps, line))
        if (line.find(folder + "/") != std::string::npos)
            ++r.maps;
    return r;
}

// Owns a fresh folder for one test and deletes it with its contents at scope exit, so files may be
// left in it.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/hcx-model-api-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string write(const std::string& name, const Bytes& bytes) const
    {
        const std::string p = path_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Derives the expected result from the prefix of the sample's name: "valid-smart-mixer" gives
// success, a name starting with "version-" the unsupported-version code, and a name with neither
// prefix counts as an invalid model. A new writer sample therefore needs a name that fits this
// rule.
HcxErrorCode expectedCode(const std::string& sample)
{
    if (sample.starts_with("valid"))
        return HCX_ERROR_CODE_SUCCESS;
    if (sample.starts_with("version-"))
        return HCX_ERROR_CODE_MODEL_VERSION_UNSUPPORTED;
    return HCX_ERROR_CODE_MODEL_INVALID;
}

// One call to try: the lambda receives the address of the caller's slot and returns the code, so
// both create functions and their null-argument variants run through the same loop.
struct CreateCase {
    std::string name;
    std::function<HcxErrorCode(HcxModel**)> create;
    HcxErrorCode expected;
};

// Every result code of the two create functions: each writer sample through
// both, plus the cases only one of them has. Failures leave the caller's
// slot, descriptors and mappings as they were.
TEST(ModelApi, CreateResultCodes)
{
    TempDir dir;
    std::vector<CreateCase> cases;
    // Holds pointers so that the raw AlignedBuffer pointers in the lambdas stay valid while the
    // vector grows; it also has to outlive the loop that runs them.
    std::vector<std::unique_ptr<AlignedBuffer>> buffers;
    for (const std::string& sample : modelwriter::sampleNames()) {
        const Bytes bytes = *modelwriter::writeSample(sample);
        buffers.push_back(std::make_unique<AlignedBuffer>(bytes));
        const AlignedBuffer* buffer = buffers.back().get();
        cases.push_back({"buffer " + sample, [buffer](HcxModel** out) {
                             return hcx_model_create_from_buffer(out, buffer->data(), buffer->size());
                         }, expectedCode(sample)});
        const std::string path = dir.write(sample + ".hcx", bytes);
        cases.push_back({"file " + sample, [path](HcxModel** out) {
                             return hcx_model_create_from_file(out, path.c_str());
                         }, expectedCode(sample)});
    }
    const Bytes valid = *modelwriter::writeSample("valid");
    // The same valid bytes shifted by 32, so a refusal can be blamed on the address alone.
    buffers.push_back(std::make_unique<AlignedBuffer>(valid, 32));
    const AlignedBuffer* offBoundary = buffers.back().get();
    const std::string validPath = dir.write("valid model.hcx", valid);
    // The byte 0xFF occurs nowhere in UTF-8. The file is written with valid content, so the
    // expected code can come from the path alone.
    const std::string badUtf8Path = dir.write("model-\xff.hcx", valid);
    const std::string missingPath = dir.path() + "/missing.hcx";
    const std::string dirPath = dir.path();
    cases.insert(cases.end(), {
        {"buffer 32 bytes past a 64-byte boundary", [=](HcxModel** out) {
             return hcx_model_create_from_buffer(out, offBoundary->data(), offBoundary->size());
         }, HCX_ERROR_CODE_MODEL_DATA_UNALIGNED},
        {"path with an invalid UTF-8 byte", [=](HcxModel** out) {
             return hcx_model_create_from_file(out, badUtf8Path.c_str());
         }, HCX_ERROR_CODE_MODEL_PATH_INVALID},
        {"missing file", [=](HcxModel** out) { return hcx_model_create_from_file(out, missingPath.c_str()); },
         HCX_ERROR_CODE_MODEL_FILE_UNREADABLE},
        {"directory", [=](HcxModel** out) { return hcx_model_create_from_file(out, dirPath.c_str()); },
         HCX_ERROR_CODE_MODEL_FILE_UNREADABLE},
        {"null buffer out slot", [=](HcxModel**) {
             return hcx_model_create_from_buffer(nullptr, offBoundary->data(), offBoundary->size());
         }, HCX_ERROR_CODE_NULL_POINTER},
        {"null bytes", [](HcxModel** out) { return hcx_model_create_from_buffer(out, nullptr, 64); },
         HCX_ERROR_CODE_NULL_POINTER},
        {"null file out slot", [=](HcxModel**) { return hcx_model_create_from_file(nullptr, validPath.c_str()); },
         HCX_ERROR_CODE_NULL_POINTER},
        {"null path", [](HcxModel** out) { return hcx_model_create_from_file(out, nullptr); },
         HCX_ERROR_CODE_NULL_POINTER},
        {"file path with a space", [=](HcxModel** out) { return hcx_model_create_from_file(out, validPath.c_str()); },
         HCX_ERROR_CODE_SUCCESS},
    });

    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken per case, after all files are written, so the comparison at the end of the pass
        // covers one create and, on success, its destroy.
        const Resources before = resources(dir.path());
        HcxModel* model = kSentinel;
        EXPECT_EQ(c.create(&model), c.expected);
        if (c.expected == HCX_ERROR_CODE_SUCCESS) {
            ASSERT_NE(model, kSentinel);
            ASSERT_NE(model, nullptr);
            EXPECT_NE(hcx_model_get_id(model), nullptr);
            hcx_model_destroy(model);
        } else {
            EXPECT_EQ(model, kSentinel);
        }
        EXPECT_EQ(resources(dir.path()), before);
    }
}

TEST(ModelApi, AMappedModelKeepsItsMappingUntilDestroyed)
{
    TempDir dir;
    const std::string path = dir.write("model.hcx", *modelwriter::writeSample("valid-smart-mixer"));
    const Resources before = resources(dir.path());
    HcxModel* model = nullptr;
    ASSERT_EQ(hcx_model_create_from_file(&model, path.c_str()), HCX_ERROR_CODE_SUCCESS);
    // Takes ownership before the further checks, so the model is released however they end.
    ModelPtr owned(model);
    const Resources loaded = resources(dir.path());
    EXPECT_EQ(loaded.fds, before.fds); // the descriptor is closed at once
    EXPECT_EQ(loaded.maps, before.maps + 1);
    // The file may go; the mapping keeps the model readable.
    std::filesystem::remove(path);
    EXPECT_STREQ(hcx_model_get_id(owned.get()), "identity");
    owned.reset();
    EXPECT_EQ(resources(dir.path()), before);
}

// Writes the spec, loads it and returns an owning handle. The bytes are parked in `keep` because
// the model was created from that buffer; declare the vector before the handles so that it is
// destroyed after them.
ModelPtr load(const ModelSpec& modelSpec, std::vector<std::unique_ptr<AlignedBuffer>>& keep)
{
    keep.push_back(std::make_unique<AlignedBuffer>(modelwriter::writeModel(modelSpec)));
    HcxModel* model = nullptr;
    // A non-fatal check, since the ASSERT macros need a function returning void.
    EXPECT_EQ(hcx_model_create_from_buffer(&model, keep.back()->data(), keep.back()->size()),
              HCX_ERROR_CODE_SUCCESS);
    return ModelPtr(model);
}

TEST(ModelApi, OptimalFramesAndSampleRate)
{
    std::vector<std::unique_ptr<AlignedBuffer>> keep;
    ModelPtr model = load(ModelSpec{}, keep); // hop 480 at 48 kHz
    struct Case {
        std::uint32_t rate;
        std::size_t frames;
    };
    // Expected values are hop × rate / 48000, rounded down: 480 × 44100 / 48000 = 441. The largest
    // rate gives 42949672.95, so 42949672, and its intermediate product needs more than 32 bits.
    // Rate 0 is accepted and gives 0 frames.
    for (const Case c : {Case{8000, 80}, Case{16000, 160}, Case{44100, 441}, Case{48000, 480}, Case{192000, 1920},
                         Case{0, 0}, Case{UINT32_MAX, 42949672}}) {
        SCOPED_TRACE(c.rate);
        // A start value that matches no case, so a call that wrote nothing would show.
        std::size_t frames = 7;
        ASSERT_EQ(hcx_model_get_optimal_num_frames(model.get(), c.rate, &frames), HCX_ERROR_CODE_SUCCESS);
        EXPECT_EQ(frames, c.frames);
    }
    std::uint32_t rate = 0;
    ASSERT_EQ(hcx_model_get_optimal_sample_rate(model.get(), &rate), HCX_ERROR_CODE_SUCCESS);
    EXPECT_EQ(rate, 48000u);

    // Rounded down: 441 × 11025 / 44100 = 110.25.
    ModelSpec odd;
    odd.config.sample_rate = 44100;
    odd.config.fft_size = 882;
    odd.config.hop_size = 441;
    ModelPtr other = load(odd, keep);
    std::size_t frames = 0;
    ASSERT_EQ(hcx_model_get_optimal_num_frames(other.get(), 11025, &frames), HCX_ERROR_CODE_SUCCESS);
    EXPECT_EQ(frames, 110u);

    // Null handle or out-pointer: 1, and nothing written.
    frames = 7;
    rate = 9;
    EXPECT_EQ(hcx_model_get_optimal_num_frames(nullptr, 48000, &frames), HCX_ERROR_CODE_NULL_POINTER);
    EXPECT_EQ(hcx_model_get_optimal_num_frames(model.get(), 48000, nullptr), HCX_ERROR_CODE_NULL_POINTER);
    EXPECT_EQ(hcx_model_get_optimal_sample_rate(nullptr, &rate), HCX_ERROR_CODE_NULL_POINTER);
    EXPECT_EQ(hcx_model_get_optimal_sample_rate(model.get(), nullptr), HCX_ERROR_CODE_NULL_POINTER);
    EXPECT_EQ(frames, 7u);
    EXPECT_EQ(rate, 9u);
}

TEST(ModelApi, IdentifierCopyAndNullHandles)
{
    std::vector<std::unique_ptr<AlignedBuffer>> keep;
    ModelSpec modelSpec;
    modelSpec.id = "denoise-\xC3\xA9t\xC3\xA9";
    ModelPtr model = load(modelSpec, keep);
    EXPECT_STREQ(hcx_model_get_id(model.get()), modelSpec.id.c_str());
    modelSpec.id = "";
    // The temporary handle lives until the end of the full expression, so the returned pointer is
    // still readable during the comparison.
    EXPECT_STREQ(hcx_model_get_id(load(modelSpec, keep).get()), "");

    EXPECT_EQ(hcx_model_get_id(nullptr), nullptr);
    hcx_model_destroy(nullptr);
}

// Sizes no speech model needs would make processor creation, initialisation
// or a single process call take seconds and gigabytes, or abort the host:
// they are refused at load. The largest accepted sizes still build, run at
// the highest device rate and process a hop.
TEST(ModelApi, HostileSizesAreRefusedAtLoadAndTheLargestAcceptedOnesRun)
{
    struct Case {
        const char* name;
        std::function<void(ModelSpec&)> edit;
        HcxErrorCode expected;
    };
    // 64-bit on purpose: MiB << 20 is 2^40, the 1 TiB case, and would not fit in 32 bits.
    constexpr std::uint64_t MiB = std::uint64_t(1) << 20;
    const Case cases[] = {
        {"prime transform of 16,777,213 points", [](ModelSpec& m) {
             m.config.fft_size = 16'777'213;
             m.config.hop_size = 1 << 20;
         }, HCX_ERROR_CODE_MODEL_INVALID},
        {"transform of 2^24 points with a hop of 1", [](ModelSpec& m) {
             m.config.fft_size = std::uint64_t(1) << 24;
             m.config.hop_size = 1;
         }, HCX_ERROR_CODE_MODEL_INVALID},
        {"transform of 17 hops", [](ModelSpec& m) { m.config.hop_size = 56; }, HCX_ERROR_CODE_MODEL_INVALID},
        {"arena of 1 TiB", [](ModelSpec& m) { m.heap_arena_size = MiB << 20; }, HCX_ERROR_CODE_MODEL_INVALID},
        {"arena of 2^48 bytes", [](ModelSpec& m) { m.bump_arena_size = std::uint64_t(1) << 48; },
         HCX_ERROR_CODE_MODEL_INVALID},
        {"arenas of 1 GiB", [](ModelSpec& m) { m.stack_arena_size = 1024 * MiB; }, HCX_ERROR_CODE_MODEL_INVALID},
        {"largest transform", [](ModelSpec& m) {
             m.config.fft_size = 65536;
             m.config.hop_size = 65536 / 16;
         }, HCX_ERROR_CODE_SUCCESS},
        {"largest arenas", [](ModelSpec& m) { m.heap_arena_size = 64 * MiB; }, HCX_ERROR_CODE_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelSpec definition;
        definition.config.sample_rate = 48000;
        c.edit(definition);
        // Declared before the model and processor handles, hence destroyed after them.
        const AlignedBuffer buffer(modelwriter::writeModel(definition));
        HcxModel* raw = kSentinel;
        ASSERT_EQ(hcx_model_create_from_buffer(&raw, buffer.data(), buffer.size()), c.expected);
        if (c.expected != HCX_ERROR_CODE_SUCCESS) {
            EXPECT_EQ(raw, kSentinel);
            continue;
        }
        ModelPtr model(raw);
        HcxProcessor* processor = nullptr;
        ASSERT_EQ(hcx_processor_create(&processor, model.get()), HCX_ERROR_CODE_SUCCESS);
        ProcessorPtr owned(processor);
        std::size_t frames = 0;
        // 192 kHz is four times the model rate, so the largest transform's hop of 4096 becomes a
        // block of 16384 frames.
        ASSERT_EQ(hcx_model_get_optimal_num_frames(model.get(), 192000, &frames), HCX_ERROR_CODE_SUCCESS);
        ASSERT_EQ(hcx_processor_initialize(processor, 192000, 1, frames, false), HCX_ERROR_CODE_SUCCESS);
        std::vector<float> block(frames, 0.25f);
        EXPECT_EQ(hcx_processor_process_interleaved(processor, block.data(), 1, frames), HCX_ERROR_CODE_SUCCESS);
    }
}

TEST(ModelApi, VersionsAndProcessorCreationFromAModel)
{
    EXPECT_EQ(hcx_get_compatible_model_version(), 3u);
    EXPECT_STREQ(hcx_get_sdk_version(), "0.17.0");

    std::vector<std::unique_ptr<AlignedBuffer>> keep;
    ModelPtr model = load(ModelSpec{}, keep);
    HcxProcessor* const sentinel = reinterpret_cast<HcxProcessor*>(std::uintptr_t(0x5EED));
    HcxProcessor* processor = sentinel;
    // The refused calls come first, while the slot still holds the sentinel, to prove they leave
    // it alone.
    EXPECT_EQ(hcx_processor_create(nullptr, model.get()), HCX_ERROR_CODE_NULL_POINTER);
    EXPECT_EQ(hcx_processor_create(&processor, nullptr), HCX_ERROR_CODE_NULL_POINTER);
    EXPECT_EQ(processor, sentinel);
    ASSERT_EQ(hcx_processor_create(&processor, model.get()), HCX_ERROR_CODE_SUCCESS);
    EXPECT_NE(processor, sentinel);
    hcx_processor_destroy(processor);
}

} // namespace
} // namespace hcx
