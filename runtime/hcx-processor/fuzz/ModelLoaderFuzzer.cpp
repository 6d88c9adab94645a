// libFuzzer target for the model loader and the processors built from what
// it accepts, on arbitrary bytes. Each input is tried twice:
// - as a whole file, through the decoder and the C interface's buffer entry
//   point;
// - with valid checksums: an input laid out like a container keeps its
//   definition and data region and gets a fresh header (so mutations reach
//   the definition decoder and the network parameters past the checksums);
//   any other input becomes the definition section of a container.
// Every model the C interface accepts is then built into a processor,
// initialised for two device configurations and given a few blocks in each
// layout, where the network constructors and the signal path's set-up do
// their checks. Loading bounds every size, so no input runs long.

#include "hcxmodel/ModelFile.h"
#include "hushcore.h"
#include "modelwriter/ModelWriter.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// A model that loaded must give a processor or 100, and a processor must
// take every block that matches its configuration.
void runProcessor(const HcxModel* model)
{
    HcxProcessor* processor = nullptr;
    const HcxErrorCode created = hcx_processor_create(&processor, model);
    if (created != HCX_ERROR_CODE_SUCCESS) {
        if (created != HCX_ERROR_CODE_MODEL_INVALID || processor != nullptr)
            std::abort();
        return;
    }
    struct Config {
        std::uint32_t rate;
        std::uint16_t channels;
        bool variable;
    };
    for (const Config config : {Config{48000, 1, false}, Config{44100, 2, true}}) {
        std::size_t frames = 0;
        hcx_model_get_optimal_num_frames(model, config.rate, &frames);
        if (frames == 0)
            frames = 64;
        if (hcx_processor_initialize(processor, config.rate, config.channels, frames, config.variable) !=
            HCX_ERROR_CODE_SUCCESS)
            continue;
        std::vector<float> block(std::size_t(config.channels) * frames);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
        block[0] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float*> planes;
        for (std::uint16_t c = 0; c < config.channels; ++c)
            planes.push_back(block.data() + c * frames);
        for (int call = 0; call < 2; ++call) {
            if (hcx_processor_process_interleaved(processor, block.data(), config.channels, frames) != 0 ||
                hcx_processor_process_planar(processor, planes.data(), config.channels, frames) != 0 ||
                hcx_processor_process_sequential(processor, block.data(), config.channels, frames) != 0)
                std::abort(); // a block that matches the configuration was refused
        }
    }
    hcx_processor_destroy(processor);
}

void loadFile(const std::uint8_t* data, std::size_t size)
{
    // Model bytes must start on a 64-byte boundary; one extra byte also
    // gives a misaligned copy.
    const std::size_t capacity = (size + 1 + 63) / 64 * 64;
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer(static_cast<std::uint8_t*>(std::aligned_alloc(64, capacity)));
    if (size > 0)
        std::memcpy(buffer.get(), data, size);

    auto decoded = hcx::ModelFile::decode(buffer.get(), size);

    HcxModel* model = nullptr;
    const HcxErrorCode code = hcx_model_create_from_buffer(&model, buffer.get(), size);
    if (code == HCX_ERROR_CODE_SUCCESS) {
        if (!decoded)
            std::abort(); // the C entry point accepted what the decoder refused
        std::size_t frames = 0;
        std::uint32_t rate = 0;
        for (std::uint32_t deviceRate : {0u, 8000u, 44100u, 192000u, UINT32_MAX})
            hcx_model_get_optimal_num_frames(model, deviceRate, &frames);
        hcx_model_get_optimal_sample_rate(model, &rate);
        if (!hcx_model_get_id(model))
            std::abort();
        runProcessor(model);
        hcx_model_destroy(model);
    } else if (model != nullptr) {
        std::abort(); // a failure wrote the out slot
    }

    if (size > 0) {
        std::memmove(buffer.get() + 1, buffer.get(), size);
        auto misaligned = hcx::ModelFile::decode(buffer.get() + 1, size);
        if (misaligned || misaligned.error().kind != hcx::ModelError::Kind::Misaligned)
            std::abort();
    }
}

// The same definition and data region in a container with valid lengths and
// checksums, when the input is laid out like one: u16 H, H header bytes,
// u32 D, D definition bytes, padding to 64, data region.
std::optional<std::vector<std::uint8_t>> repairedContainer(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return std::nullopt;
    std::uint16_t h = 0;
    std::memcpy(&h, data, 2);
    if (size < 6 + std::size_t(h))
        return std::nullopt;
    std::uint32_t d = 0;
    std::memcpy(&d, data + 2 + h, 4);
    const std::size_t start = 6 + std::size_t(h);
    if (size - start < d)
        return std::nullopt;
    const std::size_t padding = (64 - (start + d) % 64) % 64;
    hcx::modelwriter::ContainerOptions options;
    if (size - start - d > padding)
        options.data.assign(data + start + d + padding, data + size);
    return hcx::modelwriter::writeContainer({data + start, d}, options);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    loadFile(data, size);
    const auto checked = repairedContainer(data, size);
    const auto wrapped = checked ? *checked : hcx::modelwriter::writeContainer({data, size});
    loadFile(wrapped.data(), wrapped.size());
    return 0;
}
