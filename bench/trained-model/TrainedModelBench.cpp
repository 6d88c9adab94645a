// The shipped model's cost per 10 ms hop at 48 kHz: one mono block of one hop
// through hcx_processor_process_interleaved (transform at the device rate,
// network, synthesis, mixing), and the network alone one frame at a time;
// the hop again paced as a call runs it, one every 10 ms, on the thread's
// processor time.
// Counters: "rtf", the share of the 10 ms hop that one call takes, and
// "torch_ratio", how many times faster than PyTorch doing the same on one
// thread (the network stepped frame by frame; for the hop, with its
// transform and resynthesis at the model's rate), measured once at start.

#include "hushcore.h"
#include "hushcore.hpp"
#include "ReferenceCases.h"
#include "networkfixtures/NetworkStepper.h"
#include "ProcessorHops.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr double kHopSeconds = 0.010;
const std::string kDir = HUSHCASTER_TRAINING_DIR;

std::map<std::string, double> torch_seconds()
{
    std::map<std::string, double> times;
    if (FILE* p = popen(("/usr/bin/python3 " + kDir + "/time_torch.py " + kDir + "/model/checkpoint.pt 300").c_str(),
                        "r")) {
        char name[64];
        double seconds = 0;
        while (std::fscanf(p, "%63s %lf", name, &seconds) == 2) {
            times[name] = seconds;
        }
        pclose(p);
    }
    return times;
}

void set_counters(benchmark::State& state, double torch)
{
    state.counters["rtf"] = benchmark::Counter(kHopSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    if (torch > 0.0) {
        state.counters["torch_ratio"] = benchmark::Counter(torch, benchmark::Counter::kIsIterationInvariantRate);
    }
}

void bench_network(benchmark::State& state, const std::vector<std::uint8_t>& model,
                   const tessel::testing::ReferenceCase& parity, double torch)
{
    hcx::networkfixtures::NetworkStepper net(model);
    const auto& frames = parity.array("frames");
    const std::size_t size = frames.dims[1] * frames.dims[2];
    std::vector<float> work(size);
    std::size_t t = 0;
    for (auto _ : state) {
        std::copy_n(frames.values.begin() + static_cast<std::ptrdiff_t>(t * size), size, work.begin());
        t = (t + 1) % frames.dims[0];
        benchmark::DoNotOptimize(net.step(work.data()));
    }
    set_counters(state, torch);
}

void bench_processor(benchmark::State& state, const std::vector<std::uint8_t>& bytes, const std::vector<float>& audio,
                     double torch, bool paced)
{
    if (hcx::bench::process_hops(state, bytes, audio, paced)) set_counters(state, torch);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::ifstream in(kDir + "/model/core.hcx", std::ios::binary);
    const std::vector<std::uint8_t> model{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto parity = tessel::testing::ReferenceCase::load(kDir + "/model/parity.bin");
    const auto fixture = tessel::testing::ReferenceCase::load(kDir + "/model/denoise-48k.bin");
    const auto torch = torch_seconds();
    const auto seconds = [&](const char* key) { return torch.count(key) ? torch.at(key) : 0.0; };
    benchmark::RegisterBenchmark("shipped/network_frame", bench_network, model, parity, seconds("network"));
    benchmark::RegisterBenchmark("shipped/processor_hop_48k", bench_processor, model, fixture.array("noisy").values,
                                 seconds("hop"), false);
    // A hop every 10 ms, as in a call (its rtf is the processor time of the
    // audio thread a call's model takes).
    benchmark::RegisterBenchmark("shipped/processor_hop_48k_paced", bench_processor, model,
                                 fixture.array("noisy").values, 0.0, true)
        ->UseManualTime()
        ->Iterations(500);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
