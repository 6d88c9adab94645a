// One hop of each network at 48 kHz (960-point transform, 480-sample hop:
// 10 ms of audio per frame) on the synthetic models the network tests use,
// alone and inside the whole processor (one mono block of one hop through
// the C interface: transform, network, synthesis, mixing).
// Counters: "rtf", the share of the hop's 10 ms that one frame takes, and
// "numpy_ratio", how many times faster than the NumPy reference stepping the
// same network frame by frame (tools/reference/time_networks.py).
// "floor_ratio": how many times the network's median hop takes the time one
// core needs just to read the model's bytes (nearly all of them weights, each
// read once per hop), at the read bandwidth measured in the same run over a
// buffer of the same size ("read_GBps").

#include "hushcore.h"
#include "hushcore.hpp"
#include "networkfixtures/NetworkFixture.h"
#include "networkfixtures/NetworkStepper.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kHopSeconds = 480.0 / 48000.0;

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        pclose(p);
    }
    return out;
}

std::map<std::string, double> numpy_seconds_per_frame()
{
    std::map<std::string, double> times;
    const std::string out = run("/usr/bin/python3 " HUSHCASTER_REFERENCE_DIR "/time_networks.py 20");
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t end = out.find('\n', pos);
        const std::string line = out.substr(pos, end - pos);
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) {
            times[line.substr(0, space)] = std::atof(line.c_str() + space + 1);
        }
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return times;
}

// Sum of a buffer read with the widest loads, four chains so the adds never
// limit the read.
__attribute__((target("avx512f"))) float read_all(const float* data, std::size_t count)
{
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        a0 = _mm512_add_ps(a0, _mm512_load_ps(data + i));
        a1 = _mm512_add_ps(a1, _mm512_load_ps(data + i + 16));
        a2 = _mm512_add_ps(a2, _mm512_load_ps(data + i + 32));
        a3 = _mm512_add_ps(a3, _mm512_load_ps(data + i + 48));
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
    float sum = 0.0f;
    for (float v : lanes) {
        sum += v;
    }
    return sum;
}

// Seconds one core takes to read `bytes` already read before (where a
// network's weights are from one hop to the next): the median of many passes.
double read_seconds(std::size_t bytes)
{
    const std::size_t count = (bytes / sizeof(float) + 63) / 64 * 64;
    std::vector<float, std::allocator<float>> storage(count + 16, 1.0f);
    float* data = storage.data();
    while (reinterpret_cast<std::uintptr_t>(data) % 64 != 0) {
        ++data;
    }
    std::vector<double> passes;
    for (int i = 0; i < 300; ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read_all(data, count));
        passes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(passes.begin(), passes.begin() + passes.size() / 2, passes.end());
    return passes[passes.size() / 2];
}

void bench_network(benchmark::State& state, std::vector<std::uint8_t> model, std::vector<float> frame, double numpy)
{
    hcx::networkfixtures::NetworkStepper net(model);
    std::vector<float> work = frame;
    const double floor = read_seconds(model.size());
    // Each hop timed on its own: the median is what a hop costs when no
    // other process takes the core away (the machine may be shared).
    std::vector<double> hops;
    hops.reserve(1 << 16);
    for (auto _ : state) {
        work = frame;
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(net.step(work.data()));
        if (hops.size() < hops.capacity()) {
            hops.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::nth_element(hops.begin(), hops.begin() + static_cast<std::ptrdiff_t>(hops.size() / 2), hops.end());
    const double hop = hops.empty() ? 0.0 : hops[hops.size() / 2];
    state.counters["median_hop_us"] = hop * 1e6;
    state.counters["floor_ratio"] = hop / floor;
    state.counters["read_GBps"] = static_cast<double>(model.size()) / floor * 1e-9;
    state.counters["rtf"] = benchmark::Counter(kHopSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    if (numpy > 0.0) {
        state.counters["numpy_ratio"] =
            benchmark::Counter(numpy, benchmark::Counter::kIsIterationInvariantRate);
    }
}

void bench_processor(benchmark::State& state, std::vector<std::uint8_t> bytes, std::vector<float> audio)
{
    hcx::modelwriter::AlignedBuffer buffer(bytes);
    HcxModel* raw_model = nullptr;
    HcxProcessor* raw = nullptr;
    if (hcx_model_create_from_buffer(&raw_model, buffer.data(), buffer.size()) != 0) {
        state.SkipWithError("model refused");
        return;
    }
    hcx::ModelPtr model(raw_model);
    if (hcx_processor_create(&raw, model.get()) != 0) {
        state.SkipWithError("processor refused");
        return;
    }
    hcx::ProcessorPtr processor(raw);
    constexpr std::size_t kHop = 480;
    hcx_processor_initialize(processor.get(), 48000, 1, kHop, false);
    std::vector<float> block(kHop);
    std::size_t at = 0;
    for (auto _ : state) {
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), kHop, block.begin());
        at = at + 2 * kHop <= audio.size() ? at + kHop : 0;
        benchmark::DoNotOptimize(hcx_processor_process_interleaved(processor.get(), block.data(), 1, kHop));
    }
    state.counters["rtf"] = benchmark::Counter(kHopSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const auto dir = std::filesystem::temp_directory_path() / ("hcx-network-bench-" + std::to_string(getpid()));
    run("/usr/bin/python3 " HUSHCASTER_REFERENCE_DIR "/generate_network_cases.py " + dir.string() + " 2");
    const auto numpy = numpy_seconds_per_frame();
    for (const auto& c : hcx::networkfixtures::networkCases()) {
        const auto rc = tessel::testing::ReferenceCase::load(dir.string() + "/" + c.kind + "." + c.name + ".bin");
        auto model = hcx::networkfixtures::modelFromCase(rc, c.kind, c.name);
        const auto& frames = rc.array("frames");
        std::vector<float> frame(frames.values.begin(),
                                 frames.values.begin() + static_cast<std::ptrdiff_t>(frames.dims[1] * frames.dims[2]));
        const auto it = numpy.find(c.name);
        benchmark::RegisterBenchmark(("network/" + c.name).c_str(), bench_network, model, std::move(frame),
                                     it == numpy.end() ? 0.0 : it->second);
        benchmark::RegisterBenchmark(("processor_48k/" + c.name).c_str(), bench_processor, std::move(model),
                                     rc.array("audio").values);
    }
    std::filesystem::remove_all(dir);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
