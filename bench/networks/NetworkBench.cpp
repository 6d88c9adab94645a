// One hop of each network at 48 kHz (960-point transform, 480-sample hop:
// 10 ms of audio per frame) on the synthetic models the network tests use.
// Counters: "rtf", the share of the hop's 10 ms that one frame takes, and
// "numpy_ratio", how many times faster than the NumPy reference stepping the
// same network frame by frame (tools/reference/time_networks.py).

#include "networkfixtures/NetworkFixture.h"
#include "networkfixtures/NetworkStepper.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kHopSeconds = 480.0 / 48000.0;

struct Case {
    std::string kind;
    std::string name;
};

const std::vector<Case> kCases = {
    {"deep_filter_net", "dfn_full"},
    {"deep_filter_net", "dfn_separable_small"},
    {"fast_enhancer", "fe_small"},
    {"fast_enhancer", "fe_large"},
    {"fast_enhancer", "fe_one_frame"},
};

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

void bench_network(benchmark::State& state, std::vector<std::uint8_t> model, std::vector<float> frame, double numpy)
{
    hcx::networkfixtures::NetworkStepper net(model);
    std::vector<float> work = frame;
    for (auto _ : state) {
        work = frame;
        benchmark::DoNotOptimize(net.step(work.data()));
    }
    state.counters["rtf"] = benchmark::Counter(kHopSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    if (numpy > 0.0) {
        state.counters["numpy_ratio"] =
            benchmark::Counter(numpy, benchmark::Counter::kIsIterationInvariantRate);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const auto dir = std::filesystem::temp_directory_path() / ("hcx-network-bench-" + std::to_string(getpid()));
    run("/usr/bin/python3 " HUSHCASTER_REFERENCE_DIR "/generate_network_cases.py " + dir.string() + " 2");
    const auto numpy = numpy_seconds_per_frame();
    for (const auto& c : kCases) {
        const auto rc = tessel::testing::ReferenceCase::load(dir.string() + "/" + c.kind + "." + c.name + ".bin");
        auto model = hcx::networkfixtures::modelFromCase(rc, c.kind, c.name);
        const auto& frames = rc.array("frames");
        std::vector<float> frame(frames.values.begin(),
                                 frames.values.begin() + static_cast<std::ptrdiff_t>(frames.dims[1] * frames.dims[2]));
        const auto it = numpy.find(c.name);
        benchmark::RegisterBenchmark(("network/" + c.name).c_str(), bench_network, std::move(model), std::move(frame),
                                     it == numpy.end() ? 0.0 : it->second);
    }
    std::filesystem::remove_all(dir);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
