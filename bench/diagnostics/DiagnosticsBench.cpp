// What a caller pays for one diagnostic log line (formatting plus the hand-off
// to the logger's queue), the sustained write rate including rotation, and
// the archive writer over a full set of logs.
#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/diagnostics/ZipBuilder.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct Scratch {
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "hc-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(path); }
    fs::path path;
};

void LogCallerCost(benchmark::State& state)
{
    Scratch scratch;
    hushcaster::DiagLogger logger({scratch.path, nullptr, std::make_shared<platform::CapturingLogSink>()});
    const std::string message = "engine started: input 48000 Hz, 1 ch, buffer 480 frames\nsecond line";
    for (auto _ : state)
        logger.log(hushcaster::DiagLogger::Level::info, "Pipeline", message, false);
    logger.flush();
}
BENCHMARK(LogCallerCost);

void LogSustainedWithRotation(benchmark::State& state)
{
    Scratch scratch;
    hushcaster::DiagLogger logger({scratch.path, nullptr, std::make_shared<platform::CapturingLogSink>()});
    const std::string message(120, 'm');
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            logger.log(hushcaster::DiagLogger::Level::critical, "Pipeline", message, true);
        logger.flush(); // include the file work in the measurement
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(LogSustainedWithRotation)->Unit(benchmark::kMillisecond);

void ArchiveOfFullLogs(benchmark::State& state)
{
    // Two generations of both logs at the rotation limit, and a snapshot.
    const std::string log(2 * 256000, 'l');
    const hushcaster::ZipBuilder::Entries entries{
        {"general.log", log}, {"critical.log", log}, {"meta.txt", std::string(400, 'm')}};
    for (auto _ : state)
        benchmark::DoNotOptimize(hushcaster::ZipBuilder::archive(entries));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * log.size()));
}
BENCHMARK(ArchiveOfFullLogs)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
