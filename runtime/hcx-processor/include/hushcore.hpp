// C++ ownership for the Hushcore C handles: each handle in a unique_ptr
// whose deleter calls the matching destroy function, so C++ callers never
// free by hand. Destroy order between handles does not matter.
#pragma once

#include "hushcore.h"

#include <memory>

namespace hcx {

struct ModelDeleter {
    void operator()(HcxModel* m) const noexcept { hcx_model_destroy(m); }
};
struct ProcessorDeleter {
    void operator()(HcxProcessor* p) const noexcept { hcx_processor_destroy(p); }
};
struct ProcessorContextDeleter {
    void operator()(HcxProcessorContext* c) const noexcept { hcx_processor_context_destroy(c); }
};
struct VadContextDeleter {
    void operator()(HcxVadContext* c) const noexcept { hcx_vad_context_destroy(c); }
};

using ModelPtr = std::unique_ptr<HcxModel, ModelDeleter>;
using ProcessorPtr = std::unique_ptr<HcxProcessor, ProcessorDeleter>;
using ProcessorContextPtr = std::unique_ptr<HcxProcessorContext, ProcessorContextDeleter>;
using VadContextPtr = std::unique_ptr<HcxVadContext, VadContextDeleter>;

} // namespace hcx
