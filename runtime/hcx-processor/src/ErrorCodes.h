#pragma once

#include "Processor.h"
#include "hcxmodel/ModelError.h"
#include "hushcore.h"

namespace hcx {

// The fixed map from a model-loading failure to its C result code; the
// failure's payload is dropped.
HcxErrorCode error_code(const ModelError& error);

// The same for the processor's failures.
HcxErrorCode error_code(ProcessorError error);

} // namespace hcx
