// libFuzzer target for the model loader: the container decoder and the C
// interface's buffer entry point, on arbitrary bytes. Each input is tried
// twice: as a whole file, and as a definition section wrapped in a valid
// container (so mutations reach the definition decoder past the checksums).

#include "hcxmodel/ModelFile.h"
#include "hushcore.h"
#include "modelwriter/ModelWriter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

} // namespace

static void loadFile(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    loadFile(data, size);
    const auto wrapped = hcx::modelwriter::writeContainer({data, size});
    loadFile(wrapped.data(), wrapped.size());
    return 0;
}

static void loadFile(const std::uint8_t* data, std::size_t size)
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
