#include "arenasizer/ArenaSizer.h"

#include "hcxmodel/ModelFile.h"
#include "hcxmodel/ValueReader.h"
#include "modelwriter/ModelWriter.h"

#include "tessel/Arena.hpp"
#include "tessel/DeepFilterNet.hpp"
#include "tessel/Error.hpp"
#include "tessel/FastEnhancer.hpp"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <variant>

namespace hcx::arenasizer {

namespace {

using Network = std::variant<tessel::DeepFilterNet, tessel::FastEnhancer>;

std::optional<Network> build(const ModelDefinition& definition)
{
    const std::uint64_t bins = definition.config.fft_size / 2 + 1;
    switch (definition.network.kind) {
    case ModelNetwork::Kind::DeepFilterNet:
        return Network(tessel::DeepFilterNet::make(*definition.network.deep_filter_net, bins));
    case ModelNetwork::Kind::FastEnhancer:
        return Network(tessel::FastEnhancer::make(*definition.network.fast_enhancer, bins));
    case ModelNetwork::Kind::Identity: break;
    }
    return std::nullopt;
}

// Two frames of a zero history: the allocation sequence does not depend on
// the values.
void run_frames(Network& network, tessel::Arena& arena, std::uint64_t bins)
{
    const std::uint64_t frames = std::visit([](auto& n) { return n.frames(); }, network);
    std::vector<float> history(2 * bins * frames, 0.0f);
    for (int i = 0; i < 2; ++i) {
        tessel::Tensor view = tessel::Tensor::borrowed(history.data(), {1, 2, bins, frames});
        auto [out, second] = std::visit([&](auto& n) { return n.forward(arena, std::move(view)); }, network);
        second.reset();
        out.drop();
    }
}

} // namespace

ArenaSizes measure(const ModelDefinition& definition)
{
    std::optional<Network> probe = build(definition);
    if (!probe) {
        return {};
    }
    const std::uint64_t bins = definition.config.fft_size / 2 + 1;
    // Ample regions, grown until one pass fits.
    for (std::uint64_t capacity = std::uint64_t{1} << 20;; capacity *= 4) {
        try {
            std::optional<Network> network = build(definition);
            auto arena = tessel::Arena::create(capacity, capacity, capacity);
            run_frames(*network, *arena, bins);
            const ArenaSizes sizes{arena->bump.used(), arena->stack.peak(), arena->heap.peak()};
            network.reset();
            verify(definition, sizes);
            return sizes;
        } catch (const tessel::Error&) {
            if (capacity >= (std::uint64_t{1} << 32)) {
                throw;
            }
        }
    }
}

void verify(const ModelDefinition& definition, const ArenaSizes& sizes)
{
    std::optional<Network> network = build(definition);
    if (!network) {
        return;
    }
    auto arena = tessel::Arena::create(sizes.bump, sizes.stack, sizes.heap);
    run_frames(*network, *arena, definition.config.fft_size / 2 + 1);
}

std::vector<std::uint8_t> withArenaSizes(std::span<const std::uint8_t> file, const ArenaSizes& sizes)
{
    modelwriter::AlignedBuffer aligned(file);
    auto decoded = ModelFile::decode(aligned.data(), aligned.size());
    if (!decoded) {
        throw std::invalid_argument("not a valid model file");
    }
    // Container: u16 H, header, u32 D, definition, padding to 64, data region.
    std::uint16_t h = 0;
    std::memcpy(&h, file.data(), 2);
    std::uint32_t d = 0;
    std::memcpy(&d, file.data() + 2 + h, 4);
    const std::uint64_t start = 6 + std::uint64_t{h};
    const std::uint64_t padding = (64 - ((start + d) % 64)) % 64;
    const std::uint64_t data_start = start + d + padding;

    // The definition opens with the id and the three sizes; the rest stays.
    ValueReader reader(file.data() + start, d);
    const std::string id = reader.text();
    reader.u64();
    reader.u64();
    reader.u64();
    const std::uint64_t rest = reader.consumed();

    modelwriter::ValueWriter w;
    w.text(id);
    w.unsignedValue(sizes.bump);
    w.unsignedValue(sizes.stack);
    w.unsignedValue(sizes.heap);
    w.raw(file.subspan(start + rest, d - rest));
    modelwriter::ContainerOptions options;
    options.data.assign(file.begin() + static_cast<std::ptrdiff_t>(data_start), file.end());
    return modelwriter::writeContainer(w.bytes(), options);
}

} // namespace hcx::arenasizer
