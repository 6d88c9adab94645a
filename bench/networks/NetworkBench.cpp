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
// "longest_hop_48k": the spread of 10,000 processor hops run as an audio
// thread runs them, beside a control that only computes (see
// bench_longest_hop).

#include "hushcore.h"
#include "hushcore.hpp"
#include "networkfixtures/NetworkFixture.h"
#include "networkfixtures/NetworkStepper.h"
#include "ProcessorHops.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <new>
#include <thread>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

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
    if (!hcx::bench::process_hops(state, bytes, audio)) return;
    state.counters["rtf"] = benchmark::Counter(kHopSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

double seconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Allocations made on the thread running the hops, so the longest-hop run
// can show that its hops make none.
thread_local std::uint64_t t_allocations = 0;

// Fixed arithmetic that touches no memory: what the machine itself does to a
// thread that neither faults, allocates nor waits.
double spin(std::uint64_t rounds)
{
    double a = 1.0;
    for (std::uint64_t k = 0; k < rounds; ++k) {
        a = a * 1.0000001 + 1e-9;
    }
    return a;
}

struct Spread {
    double median = 0.0, max = 0.0;
    std::uint64_t over3 = 0;
};

Spread spread(std::vector<double> v)
{
    Spread s;
    s.max = *std::max_element(v.begin(), v.end());
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    s.median = v[v.size() / 2];
    for (double x : v) {
        s.over3 += x > 3.0 * s.median ? 1 : 0;
    }
    return s;
}

// The longest hop. The processor's 10 ms hops at 48 kHz run as an audio
// thread runs them: on a thread of their own at real-time priority
// (SCHED_FIFO, when the system allows it; counter "realtime"), each hop
// started on a fixed period with a sleep in between. After a warm-up of 300
// hops, 10,000 hops are timed one by one; between two hops the same thread
// times a control, fixed arithmetic of the hop's median length that touches
// no memory. The hops' page faults and the program's allocations during the
// run are counted. Hops that stand out while the control does not would be
// the processor's own; spikes both show come from the machine (another
// process, the hypervisor).
void bench_longest_hop(benchmark::State& state, std::vector<std::uint8_t> bytes, std::vector<float> audio)
{
    constexpr std::size_t kHop = 480, kWarmUp = 300, kHops = 10000;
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
    hcx_processor_initialize(processor.get(), 48000, 1, kHop, false);
    std::vector<float> block(kHop);
    std::vector<double> hops(kHops), controls(kHops);
    double first = 0.0;
    bool realtime = false;
    rusage before{}, after{};
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        std::thread audio_thread([&] {
            sched_param param{};
            param.sched_priority = 10;
            realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
            std::size_t at = 0;
            auto hop = [&] {
                std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), kHop, block.begin());
                at = at + 2 * kHop <= audio.size() ? at + kHop : 0;
                const double t0 = seconds(CLOCK_MONOTONIC);
                benchmark::DoNotOptimize(hcx_processor_process_interleaved(processor.get(), block.data(), 1, kHop));
                return seconds(CLOCK_MONOTONIC) - t0;
            };
            std::vector<double> warm(kWarmUp);
            for (std::size_t i = 0; i < kWarmUp; ++i) {
                warm[i] = hop();
            }
            first = warm[0];
            const double median = spread(warm).median;
            // Spin rounds that take the hop's median, and a period of three
            // times it (hop, control, then a sleep).
            const double t0 = seconds(CLOCK_MONOTONIC);
            benchmark::DoNotOptimize(spin(1000000));
            const auto rounds = static_cast<std::uint64_t>(1e6 * median / (seconds(CLOCK_MONOTONIC) - t0));
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(3.0 * median));
            auto next = std::chrono::steady_clock::now();
            getrusage(RUSAGE_THREAD, &before);
            const std::uint64_t allocated = t_allocations;
            for (std::size_t i = 0; i < kHops; ++i) {
                next += period;
                hops[i] = hop();
                const double c0 = seconds(CLOCK_MONOTONIC);
                benchmark::DoNotOptimize(spin(rounds));
                controls[i] = seconds(CLOCK_MONOTONIC) - c0;
                std::this_thread::sleep_until(next);
            }
            allocations = t_allocations - allocated;
            getrusage(RUSAGE_THREAD, &after);
        });
        audio_thread.join();
    }
    const Spread h = spread(hops), c = spread(controls);
    state.counters["realtime"] = realtime ? 1.0 : 0.0;
    state.counters["median_us"] = h.median * 1e6;
    state.counters["max_us"] = h.max * 1e6;
    state.counters["max_over_median"] = h.max / h.median;
    state.counters["over_3x"] = static_cast<double>(h.over3);
    state.counters["control_max_over_median"] = c.max / c.median;
    state.counters["control_over_3x"] = static_cast<double>(c.over3);
    state.counters["first_over_median"] = first / h.median;
    state.counters["page_faults"] =
        static_cast<double>(after.ru_minflt - before.ru_minflt + after.ru_majflt - before.ru_majflt);
    state.counters["allocations"] = static_cast<double>(allocations);
}

} // namespace

void* operator new(std::size_t size)
{
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
        benchmark::RegisterBenchmark(("processor_48k/" + c.name).c_str(), bench_processor, model,
                                     rc.array("audio").values);
        if (c.name == "dfn_full") {
            benchmark::RegisterBenchmark(("longest_hop_48k/" + c.name).c_str(), bench_longest_hop, model,
                                         rc.array("audio").values)
                ->Iterations(1)
                ->UseRealTime();
        }
    }
    std::filesystem::remove_all(dir);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
