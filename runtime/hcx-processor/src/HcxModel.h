#pragma once

// The record behind an HcxModel handle, shared with the processor code.

#include "hcxmodel/LoadedModel.h"

#include <cstddef>
#include <memory>

struct HcxModel {
    // Shared with every processor made from the model.
    std::shared_ptr<const hcx::LoadedModel> model;
    // NUL-terminated copy of the definition's identifier; `id_length`
    // counts the terminating NUL.
    std::unique_ptr<char[]> id;
    std::size_t id_length = 0;
};
