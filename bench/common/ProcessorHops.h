// One mono 10 ms hop at 48 kHz per benchmark iteration through
// hcx_processor_process_interleaved: the whole processor (transform at the
// device rate, network, synthesis, mixing) as a host calls it. The audio is
// played in a loop, one hop after the other; paced, one hop every 10 ms, as
// a call's audio thread runs it, each hop timed on its own (between two
// hops the thread sleeps and the machine's other work takes the caches, so
// every hop fetches the weights anew: a hop in a call costs that, not what
// hops run back to back cost).
#pragma once

#include "hushcore.h"
#include "hushcore.hpp"
#include "modelwriter/ModelWriter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <time.h>
#include <vector>

namespace hcx::bench {

// This thread's processor time: a paced hop's cost, not the time others'
// work took the processor from it.
inline double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs the benchmark's loop; false (with the state skipped and its error
// set) when the model or the processor is refused.
inline bool process_hops(benchmark::State& state, const std::vector<std::uint8_t>& bytes,
                         const std::vector<float>& audio, bool paced = false)
{
    hcx::modelwriter::AlignedBuffer buffer(bytes);
    HcxModel* raw_model = nullptr;
    HcxProcessor* raw = nullptr;
    if (hcx_model_create_from_buffer(&raw_model, buffer.data(), buffer.size()) != 0) {
        state.SkipWithError("model refused");
        return false;
    }
    hcx::ModelPtr model(raw_model);
    if (hcx_processor_create(&raw, model.get()) != 0) {
        state.SkipWithError("processor refused");
        return false;
    }
    hcx::ProcessorPtr processor(raw);
    constexpr std::size_t kHop = 480;
    hcx_processor_initialize(processor.get(), 48000, 1, kHop, false);
    std::vector<float> block(kHop);
    std::size_t at = 0;
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now();
    for (auto _ : state) {
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), kHop, block.begin());
        at = at + 2 * kHop <= audio.size() ? at + kHop : 0;
        if (!paced) {
            benchmark::DoNotOptimize(hcx_processor_process_interleaved(processor.get(), block.data(), 1, kHop));
            continue;
        }
        due += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(due);
        const double start = thread_seconds();
        benchmark::DoNotOptimize(hcx_processor_process_interleaved(processor.get(), block.data(), 1, kHop));
        state.SetIterationTime(thread_seconds() - start);
    }
    return true;
}

} // namespace hcx::bench
