#pragma once

// Decoding of the networks' parameter records. Every tensor becomes a
// Borrowed tessel::Tensor over the model file's data region (no weight is
// copied); the records are read-only afterwards.

#include "hcxmodel/ValueReader.h"

#include "tessel/Params.h"

namespace hcx {

// Shape and strides that address an element outside a tensor's own bytes.
inline constexpr std::string_view kTensorShapeOutsideData = "Tensor shape and strides reach outside its data";

// Reads one tensor reference and resolves it against this thread's
// TensorDecodeContext. Besides the offset, length and alignment checks it
// refuses a dimension count above 4 and shape/strides that address an element
// outside [start, end), so no layer can ever read past a weight.
tessel::Tensor decode_tensor(ValueReader& reader);

tessel::DeepFilterNetParams decode_deep_filter_net_params(ValueReader& reader);
tessel::FastEnhancerParams decode_fast_enhancer_params(ValueReader& reader);

} // namespace hcx
