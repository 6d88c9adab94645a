#pragma once

// Reads the layer cases that tools/reference/generate_tessel_cases.py writes
// (no test framework: tools that make models from the cases use it too):
// named float32 arrays with their extents, and expected outputs computed by
// the NumPy reference in float64.

#include "tessel/Tensor.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessel::testing {

struct Array {
    std::vector<std::uint64_t> dims;
    std::vector<float> values;
};

class ReferenceCase {
public:
    static ReferenceCase load(const std::string& path);
    // Every "<kind> <name>" of cases.txt in the reference directory.
    static std::vector<std::pair<std::string, std::string>> list(const std::string& dir);
    // The directory from the TESSEL_REFERENCE_DIR environment variable.
    static std::string directory();

    bool has(const std::string& key) const { return arrays_.count(key) != 0; }
    const Array& array(const std::string& key) const;
    std::uint64_t cfg(const std::string& key) const;
    std::int64_t cfg_signed(const std::string& key) const;
    // A Borrowed tensor over the case's array (row-major).
    Tensor tensor(const std::string& key) const;
    // A Borrowed copy of the array, so the layer may consume it.
    std::optional<Tensor> optional_tensor(const std::string& key) const;
    // Number of arrays and of floats over all of them.
    std::size_t array_count() const { return arrays_.size(); }
    std::size_t float_count() const;

private:
    std::map<std::string, Array> arrays_;
};

} // namespace tessel::testing
