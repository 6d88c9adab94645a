// The model functions of the C interface.

#include "ErrorCodes.h"
#include "HcxModel.h"
#include "hcx/common/Utf8.h"
#include "hcxmodel/LoadedModel.h"
#include "hushcore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace hcx {
namespace {

// The handle's NUL-terminated identifier copy, or nothing when the
// identifier holds a NUL byte and so cannot be one C string.
std::optional<HcxModel> make_handle(const ModelDefinition& definition)
{
    const std::string& id = definition.id;
    if (id.find('\0') != std::string::npos)
        return std::nullopt;
    HcxModel handle;
    handle.id_length = id.size() + 1;
    handle.id.reset(new char[handle.id_length]);
    std::memcpy(handle.id.get(), id.c_str(), handle.id_length);
    return handle;
}

HcxErrorCode create_from_buffer(HcxModel** out, const std::uint8_t* bytes, std::size_t length) noexcept
{
    if (!out || !bytes)
        return HCX_ERROR_CODE_NULL_POINTER;
    auto file = ModelFile::decode(bytes, length);
    if (!file)
        return error_code(file.error());
    // A configuration no processor can be built for would crash the host
    // later, at processor creation or in the frame-count query: refuse it
    // here, where a code exists.
    if (unprocessable_reason(file.value().definition))
        return HCX_ERROR_CODE_MODEL_INVALID;
    auto handle = make_handle(file.value().definition);
    if (!handle)
        return HCX_ERROR_CODE_MODEL_INVALID;
    handle->model = LoadedModel::borrowed(bytes, length, std::move(file).value());
    *out = new HcxModel(std::move(*handle));
    return HCX_ERROR_CODE_SUCCESS;
}

HcxErrorCode create_from_file(HcxModel** out, const char* path) noexcept
{
    if (!out || !path)
        return HCX_ERROR_CODE_NULL_POINTER;
    if (!is_valid_utf8(path))
        return HCX_ERROR_CODE_MODEL_PATH_INVALID;

    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return error_code(ModelError::io(errno, path));
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size < 0) {
        ::close(fd);
        return HCX_ERROR_CODE_MODEL_FILE_UNREADABLE;
    }
    const auto size = std::uint64_t(status.st_size);
    // An empty file is mapped with one byte so that the mapping itself
    // succeeds; decoding then sees the true size and fails.
    const std::size_t mapped_length = std::max<std::uint64_t>(size, 1);
    void* map = ::mmap(nullptr, mapped_length, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return HCX_ERROR_CODE_MODEL_FILE_UNREADABLE;
    }

    auto file = ModelFile::decode(static_cast<const std::uint8_t*>(map), size);
    ::close(fd);
    std::optional<HcxModel> handle;
    HcxErrorCode code = HCX_ERROR_CODE_SUCCESS;
    if (!file)
        code = error_code(file.error());
    else if (unprocessable_reason(file.value().definition) || !(handle = make_handle(file.value().definition)))
        code = HCX_ERROR_CODE_MODEL_INVALID;
    if (code != HCX_ERROR_CODE_SUCCESS) {
        ::munmap(map, mapped_length);
        return code;
    }
    handle->model = LoadedModel::mapped(std::move(file).value(), map, size);
    *out = new HcxModel(std::move(*handle));
    return HCX_ERROR_CODE_SUCCESS;
}

} // namespace
} // namespace hcx

extern "C" {

HcxErrorCode hcx_model_create_from_buffer(HcxModel** out_model, const uint8_t* bytes, size_t length)
{
    return hcx::create_from_buffer(out_model, bytes, length);
}

HcxErrorCode hcx_model_create_from_file(HcxModel** out_model, const char* path)
{
    return hcx::create_from_file(out_model, path);
}

void hcx_model_destroy(HcxModel* model)
{
    if (!model)
        return;
    model->model.reset(); // the last holder releases the mapping
    model->id.reset();
    delete model;
}

const char* hcx_model_get_id(const HcxModel* model)
{
    return model ? model->id.get() : nullptr;
}

HcxErrorCode hcx_model_get_optimal_num_frames(const HcxModel* model, uint32_t sample_rate, size_t* out_num_frames)
{
    if (!model || !out_num_frames)
        return HCX_ERROR_CODE_NULL_POINTER;
    const hcx::ModelConfig& config = model->model->definition().config;
    // Loading guaranteed a model rate above 0 and a hop small enough that
    // the product cannot overflow.
    *out_num_frames = std::size_t(config.hop_size * std::uint64_t(sample_rate) / config.sample_rate);
    return HCX_ERROR_CODE_SUCCESS;
}

HcxErrorCode hcx_model_get_optimal_sample_rate(const HcxModel* model, uint32_t* out_sample_rate)
{
    if (!model || !out_sample_rate)
        return HCX_ERROR_CODE_NULL_POINTER;
    *out_sample_rate = model->model->definition().config.sample_rate;
    return HCX_ERROR_CODE_SUCCESS;
}

} // extern "C"
