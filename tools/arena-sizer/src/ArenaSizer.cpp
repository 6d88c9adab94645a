#include "arenasizer/ArenaSizer.h"

#include "hcxmodel/ModelFile.h"
#include "hcxmodel/ValueReader.h"
#include "modelwriter/ModelWriter.h"

#include "tessel/Error.h"
#include "tessel/KernelVariant.h"

#include <algorithm>

#include <cstring>
#include <stdexcept>

namespace hcx::arenasizer {

namespace {

// A runner in arenas of the given sizes that has run two silent frames: the
// one its construction runs (which creates the recurrent states) and one
// with the states in place. The allocation sequence does not depend on the
// values.
std::unique_ptr<NetworkRunner> runTwoFrames(std::shared_ptr<const LoadedModel> model, const ArenaSizes& sizes)
{
    auto built = NetworkRunner::create(std::move(model), sizes);
    if (!built)
        throw tessel::Error(built.error().message);
    std::unique_ptr<NetworkRunner> runner = std::move(built).value();
    std::vector<Complex> frame(runner->bins());
    runner->process_frame(frame);
    return runner;
}

// Runs `step` under every kernel variant this processor runs, then puts
// back the variant the caller had forced.
template <typename Step>
void underEveryKernelVariant(Step step)
{
    struct Restore {
        tessel::KernelVariant variant;
        ~Restore() { tessel::force_kernel_variant(variant); }
    } restore{tessel::kernel_variant()};
    for (const tessel::KernelVariant variant : tessel::kKernelVariants) {
        if (tessel::force_kernel_variant(variant))
            step();
    }
}

} // namespace

ArenaSizes measure(std::shared_ptr<const LoadedModel> model)
{
    if (model->definition().network.kind == ModelNetwork::Kind::Identity)
        return {};
    // A model is sized on one processor and runs on every other: the
    // largest of what each variant uses, each grown in ample regions up to
    // what a loadable model may declare.
    ArenaSizes most{};
    underEveryKernelVariant([&] {
        for (std::uint64_t capacity = std::uint64_t{1} << 20;; capacity *= 4) {
            try {
                const auto runner = runTwoFrames(model, {capacity, capacity, capacity});
                const tessel::Arena& arena = runner->arena();
                most = {std::max(most.bump, arena.bump.used()), std::max(most.stack, arena.stack.peak()),
                        std::max(most.heap, arena.heap.peak())};
                return;
            } catch (const tessel::Error&) {
                if (capacity >= kMaxArenaBytes)
                    throw;
            }
        }
    });
    verify(model, most);
    return most;
}

void verify(std::shared_ptr<const LoadedModel> model, const ArenaSizes& sizes)
{
    if (model->definition().network.kind == ModelNetwork::Kind::Identity)
        return;
    underEveryKernelVariant([&] { runTwoFrames(model, sizes); });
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
