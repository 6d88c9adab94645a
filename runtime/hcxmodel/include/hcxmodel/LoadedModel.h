#pragma once

#include "hcxmodel/ModelFile.h"

#include <cstdint>
#include <memory>

namespace hcx {

// A decoded model together with the bytes it lives in. Shared (atomically
// reference-counted through std::shared_ptr) by the model handle and every
// processor made from it; the last holder releases it.
//
// Mapped: a read-only mapping of a model file, unmapped on release.
// Borrowed: the caller's buffer, used in place and never copied, written or
// freed; the caller keeps it alive and unchanged until the last release.
class LoadedModel {
public:
    enum class Kind { Mapped, Borrowed };

    // Takes over a mapping of `mapped_length` bytes at `address` (the file
    // size; an empty file is mapped with one byte).
    static std::shared_ptr<const LoadedModel> mapped(ModelFile file, const void* address, std::uint64_t mapped_length);
    static std::shared_ptr<const LoadedModel> borrowed(const std::uint8_t* bytes, std::uint64_t length,
                                                      ModelFile file);

    ~LoadedModel();
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;

    Kind kind() const { return kind_; }
    const ModelFile& file() const { return file_; }
    const ModelDefinition& definition() const { return file_.definition; }

private:
    LoadedModel(Kind kind, ModelFile file, const void* address, std::uint64_t length);

    Kind kind_;
    ModelFile file_;
    const void* address_;
    std::uint64_t length_;
};

} // namespace hcx
