// GFLOP/s of the strided matrix product on the shapes the enhancement
// networks multiply, for our kernel, the plain reference kernel and BLIS,
// beside this core's single-precision peak: two FMA units per cycle, 8 lanes
// wide with AVX2 (32 FLOP per cycle) or 16 with AVX-512 (64), at the clock
// the kernel reports.
#include "tessel/Gemm.h"

#include <benchmark/benchmark.h>

#ifdef TESSEL_BENCH_BLIS
#include <blis.h>
#endif

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using tessel::SgemmFunction;

double core_peak_gflops()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu MHz", 0) == 0) {
            __builtin_cpu_init();
            const double flops_per_cycle = __builtin_cpu_supports("avx512f") ? 64.0 : 32.0;
            return std::stod(line.substr(line.find(':') + 1)) / 1000.0 * flops_per_cycle;
        }
    }
    return 0.0;
}

// One product as the engine passes it: m, n, k and the three stride pairs.
struct Problem {
    std::uint64_t m, n, k;
    std::int64_t rs_a, cs_a, rs_b, cs_b, rs_c, cs_c;
};

// The engine's orientation of c = a b for row-major c: c^T = b^T a^T.
Problem engine_problem(std::uint64_t M, std::uint64_t N, std::uint64_t K, bool weight_transposed_layout)
{
    const auto n = static_cast<std::int64_t>(N), k = static_cast<std::int64_t>(K);
    // a: [M, K] row-major; b: [K, N] row-major, or stored [N, K] and read
    // through strides (1, K); c: [M, N] row-major.
    const std::int64_t rs_b = weight_transposed_layout ? 1 : n;
    const std::int64_t cs_b = weight_transposed_layout ? k : 1;
    return Problem{N, M, K, cs_b, rs_b, 1, k, 1, n};
}

#ifdef TESSEL_BENCH_BLIS
void sgemm_blis(std::uint64_t m, std::uint64_t n, std::uint64_t k, const float* a, std::int64_t rs_a,
                std::int64_t cs_a, const float* b, std::int64_t rs_b, std::int64_t cs_b, float* c, std::int64_t rs_c,
                std::int64_t cs_c)
{
    float one = 1.0f, zero = 0.0f;
    bli_sgemm(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, static_cast<dim_t>(m), static_cast<dim_t>(n),
              static_cast<dim_t>(k), &one, const_cast<float*>(a), rs_a, cs_a, const_cast<float*>(b), rs_b, cs_b,
              &zero, c, rs_c, cs_c);
}
#endif

void run(benchmark::State& state, SgemmFunction kernel, std::uint64_t M, std::uint64_t N, std::uint64_t K,
         bool transposed)
{
    const Problem p = engine_problem(M, N, K, transposed);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist;
    std::vector<float> a(M * K), b(K * N), c(M * N);
    for (auto& v : a) v = dist(rng);
    for (auto& v : b) v = dist(rng);
    // The engine passes b^T as the left operand and a^T as the right one.
    for (auto _ : state) {
        kernel(p.m, p.n, p.k, b.data(), p.rs_a, p.cs_a, a.data(), p.rs_b, p.cs_b, c.data(), p.rs_c, p.cs_c);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(M) * double(N) * double(K),
                                                   benchmark::Counter::kIsIterationInvariantRate,
                                                   benchmark::Counter::kIs1000);
    state.counters["peak_GFLOP/s"] = core_peak_gflops();
}

struct Shape {
    const char* name;
    std::uint64_t M, N, K;
    bool transposed;
};

// x [1, in] W [in, out] one-row products of GRUs and linear layers, and the
// im2col products of the convolutions (weight [O, C kh kw] x cols [C kh kw, P]).
const Shape kShapes[] = {
    {"gru_ih_256x768", 1, 768, 256, false},
    {"gru_ih_256x768_torch_layout", 1, 768, 256, true},
    {"gru_hh_64x192", 1, 192, 64, false},
    {"grouped_linear_192x32", 1, 32, 192, false},
    {"df_output_32x120", 1, 120, 32, false},
    {"fe_rnn_batch32_32x96", 32, 96, 32, false},
    {"conv_64x192x16", 64, 16, 192, false},
    {"conv_64x192x48", 64, 48, 192, false},
    {"conv_64x64x96_pointwise", 64, 96, 64, false},
    {"fe_encoder_32x288x64", 32, 64, 288, false},
};

// Every product of one DeepFilterNet frame at an illustrative size (48 kHz,
// 481 bins, 32 ERB bands, 96 deep-filter bins, order 5, 64 channels,
// embedding 256, 8 linear groups, GRU layers 1/2/2, dense convolutions):
// {M, N, K, repeats}.
struct FrameProduct {
    std::uint64_t M, N, K, repeats;
};
const FrameProduct kDeepFilterNetFrame[] = {
    {1, 32, 481, 3},   // band powers of the encoder window
    {64, 32, 9, 1},    // erb_conv0
    {64, 16, 192, 1},  // erb_conv1
    {64, 8, 192, 2},   // erb_conv2, erb_conv3
    {64, 96, 18, 1},   // df_conv0
    {64, 48, 192, 1},  // df_conv1
    {1, 64, 384, 8},   // df_embedding_linear groups
    {1, 32, 128, 8},   // encoder_gru input groups
    {1, 768, 256, 10}, // GRU layers: (1 + 2 + 2) x (input, hidden)
    {1, 32, 32, 16},   // erb_dec_gru and df_dec_gru input groups
    {1, 64, 32, 8},    // erb_dec_gru output groups
    {64, 8, 64, 2},    // erb_dec_skip3, skip2
    {64, 16, 64, 1},   // erb_dec_skip1
    {64, 32, 64, 1},   // erb_dec_skip0
    {64, 8, 192, 1},   // erb_dec_conv3
    {128, 8, 192, 1},  // erb_dec_conv2 (pixel shuffle)
    {128, 16, 192, 1}, // erb_dec_conv1 (pixel shuffle)
    {1, 32, 192, 1},   // erb_dec_output_conv
    {10, 96, 64, 1},   // df_dec_skip_conv
    {1, 120, 32, 8},   // df_dec_output_linear groups
    {1, 481, 32, 1},   // gains through the inverse filterbank
};

void run_frame(benchmark::State& state, SgemmFunction kernel)
{
    struct Operands {
        Problem p;
        std::vector<float> a, b, c;
        std::uint64_t repeats;
    };
    std::vector<Operands> ops;
    std::mt19937 rng(2);
    std::normal_distribution<float> dist;
    double flops = 0.0;
    for (const auto& f : kDeepFilterNetFrame) {
        Operands o{engine_problem(f.M, f.N, f.K, false), std::vector<float>(f.M * f.K), std::vector<float>(f.K * f.N),
                   std::vector<float>(f.M * f.N), f.repeats};
        for (auto& v : o.a) v = dist(rng);
        for (auto& v : o.b) v = dist(rng);
        flops += 2.0 * double(f.M * f.N * f.K * f.repeats);
        ops.push_back(std::move(o));
    }
    for (auto _ : state) {
        for (auto& o : ops) {
            for (std::uint64_t r = 0; r < o.repeats; ++r) {
                kernel(o.p.m, o.p.n, o.p.k, o.b.data(), o.p.rs_a, o.p.cs_a, o.a.data(), o.p.rs_b, o.p.cs_b,
                       o.c.data(), o.p.rs_c, o.p.cs_c);
            }
            benchmark::DoNotOptimize(o.c.data());
        }
        benchmark::ClobberMemory();
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
    state.counters["peak_GFLOP/s"] = core_peak_gflops();
}

void register_all()
{
    struct Kernel {
        const char* name;
        SgemmFunction fn;
    };
    std::vector<Kernel> kernels = {{"reference", &tessel::sgemm_reference}};
    for (const auto& v : tessel::sgemm_variants()) {
        kernels.push_back({v.name, v.function});
    }
#ifdef TESSEL_BENCH_BLIS
    bli_thread_set_num_threads(1);
    kernels.push_back({"blis", &sgemm_blis});
#endif
    for (const auto& k : kernels) {
        benchmark::RegisterBenchmark((std::string("sgemm/deepfilternet_frame/") + k.name).c_str(),
                                     [k](benchmark::State& st) { run_frame(st, k.fn); });
    }
    for (const auto& s : kShapes) {
        for (const auto& k : kernels) {
            benchmark::RegisterBenchmark((std::string("sgemm/") + s.name + "/" + k.name).c_str(),
                                         [s, k](benchmark::State& st) { run(st, k.fn, s.M, s.N, s.K, s.transposed); });
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
