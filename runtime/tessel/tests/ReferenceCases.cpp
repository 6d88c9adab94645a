/*
 * Reads a binary case file into named float arrays and hands them out as settings or tensors. load
 * checks a four-byte magic, then reads for each array its name length, name, rank, extents and raw
 * values into arrays_, which the accessors search by key. Settings are arrays under a "cfg."
 * prefix, of which the first value counts. Tensors point into arrays_, so the ReferenceCase has to
 * outlive them.
 */
#include "ReferenceCases.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessel::testing {

namespace {

// Copies bytes as they stand, so T must be trivially copyable and the file in the host's byte
// order.
template <typename T> T read_raw(std::istream& in)
{
    T v{};
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    if (!in) {
        throw std::runtime_error("reference case truncated");
    }
    return v;
}

} // namespace

std::string ReferenceCase::directory()
{
    // A std::string cannot be built from null, so an unset variable reads the same as an empty
    // one.
    const char* dir = std::getenv("TESSEL_REFERENCE_DIR");
    return dir == nullptr ? std::string() : std::string(dir);
}

std::vector<std::pair<std::string, std::string>> ReferenceCase::list(const std::string& dir)
{
    std::vector<std::pair<std::string, std::string>> cases;
    std::ifstream in(dir + "/cases.txt");
    std::string kind, name;
    // Splits on white space, so names cannot contain blanks. A missing file gives an empty list,
    // and a last kind without a name is dropped.
    while (in >> kind >> name) {
        cases.emplace_back(kind, name);
    }
    return cases;
}

ReferenceCase ReferenceCase::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    char magic[4];
    in.read(magic, 4);
    if (std::memcmp(magic, "TSLC", 4) != 0) {
        throw std::runtime_error("not a reference case: " + path);
    }
    ReferenceCase c;
    const auto count = read_raw<std::uint32_t>(in);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto name_len = read_raw<std::uint32_t>(in);
        std::string name(name_len, '\0');
        in.read(name.data(), name_len);
        const auto ndim = read_raw<std::uint32_t>(in);
        Array a;
        // Starts at 1 so that an array of rank 0 holds one value; extents {2, 3} give 6 values, or
        // 24 bytes.
        std::uint64_t n = 1;
        for (std::uint32_t d = 0; d < ndim; ++d) {
            a.dims.push_back(read_raw<std::uint64_t>(in));
            n *= a.dims.back();
        }
        a.values.resize(n);
        in.read(reinterpret_cast<char*>(a.values.data()), static_cast<std::streamsize>(4 * n));
        if (!in) {
            throw std::runtime_error("reference case truncated: " + path);
        }
        // A repeated name replaces the earlier array.
        c.arrays_[name] = std::move(a);
    }
    return c;
}

std::size_t ReferenceCase::float_count() const
{
    std::size_t n = 0;
    for (const auto& [key, a] : arrays_) {
        n += a.values.size();
    }
    return n;
}

const Array& ReferenceCase::array(const std::string& key) const
{
    auto it = arrays_.find(key);
    if (it == arrays_.end()) {
        throw std::runtime_error("reference case has no array " + key);
    }
    return it->second;
}

std::uint64_t ReferenceCase::cfg(const std::string& key) const
{
    return static_cast<std::uint64_t>(array("cfg." + key).values.at(0));
}

std::int64_t ReferenceCase::cfg_signed(const std::string& key) const
{
    // Negative settings must be read here: converting a negative float to unsigned, as cfg would,
    // is undefined. Both drop fractions and throw on an empty array.
    return static_cast<std::int64_t>(array("cfg." + key).values.at(0));
}

Tensor ReferenceCase::tensor(const std::string& key) const
{
    const Array& a = array(key);
    return Tensor::borrowed(const_cast<float*>(a.values.data()), std::span<const std::uint64_t>(a.dims));
}

std::optional<Tensor> ReferenceCase::optional_tensor(const std::string& key) const
{
    if (!has(key)) {
        return std::nullopt;
    }
    return tensor(key);
}

} // namespace tessel::testing
