/*
 * Times two steps in finding the processes that record from one microphone: a full scan by the
 * demand source over a simulated audio world, and the classifier alone on observations built by
 * hand. ScanWorld fills the world, creates and starts the source, then drains the main executor,
 * so the timed loop begins with start-up work done. Both benchmarks let every fourth process
 * record from the target device, which keeps the share of matches comparable.
 */
#include "hushcaster/monitors/CoreAudioDemandSource.h"

#include "platform/audio/AudioWorld.h"
#include "platform/dispatch/ManualExecutor.h"

#include <benchmark/benchmark.h>

namespace {

using namespace hushcaster;
using namespace platform;

// The benchmark runs everything on one thread: work posted to the source's
// queue runs at once.
class InlineQueue final : public SerialExecutor {
public:
    // Work finishes before post returns, so work that posts more work nests on the caller's stack
    // instead of queueing.
    void post(Work fn) override { fn(); }
    bool isCurrent() const override { return true; }
    void sync(const std::function<void()>& fn) override { fn(); }
};

// n processes, every fourth of them recording from the virtual microphone.
struct ScanWorld {
    explicit ScanWorld(int n)
    {
        target = world.addDevice({.uid = "Hushcaster_UID", .name = "Hushcaster", .inputBuffers = {1}, .outputBuffers = {1}});
        const auto mic = world.addDevice({.uid = "Mic_UID", .name = "Mic", .inputBuffers = {1}});
        // Processes 0, 4, 8 and so on have running input on the target, the others sit idle on
        // Mic: 13 of 50, or 75 of 300.
        for (int i = 0; i < n; ++i)
            world.addProcess({.pid = 1000 + i, .bundleID = "com.example.app" + std::to_string(i), .startSeconds = 1000 + i,
                .runningInput = i % 4 == 0, .inputDevices = {i % 4 == 0 ? target : mic}});
        source = CoreAudioDemandSource::create(CoreAudioDemandSource::Dependencies::live(), queue, main);
        source->start([](CoreAudioDemandSource::Event) {});
        // Runs what start left on the main executor, so the first timed scan does not pay for it.
        main.runUntilIdle();
    }
    ~ScanWorld() { source->stop(); }

    AudioWorld world{AudioWorldMode::Stepped};
    ScopedCurrentAudioWorld current{world};
    InlineQueue queue;
    ManualExecutor main;
    AudioObjectID target = 0;
    // Declared last and so released first, while the executors and the world it was created over
    // still exist.
    std::shared_ptr<CoreAudioDemandSource> source;
};

void BM_DemandScan(benchmark::State& state)
{
    ScanWorld w(int(state.range(0)));
    // Must equal the uid ScanWorld gives its target device, or the scan would look for a device
    // the world lacks.
    const std::optional<std::string> uid = "Hushcaster_UID";
    for (auto _ : state) {
        auto scan = w.source->scan(uid);
        benchmark::DoNotOptimize(scan);
        // Main-executor work a scan posts is run in the same iteration, so none piles up across
        // iterations.
        w.main.runUntilIdle();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DemandScan)->Arg(50)->Arg(300);

void BM_Classify(benchmark::State& state)
{
    using C = VirtualMicProcessClassifier;
    std::vector<C::ProcessObservation> observations;
    for (int i = 0; i < state.range(0); ++i) {
        C::ProcessObservation o;
        o.objectID = C::AudioObjectID(100 + i);
        o.pid = C::Read<std::int32_t>::value(1000 + i);
        o.startToken = C::Read<C::ProcessStartToken>::value({std::uint64_t(1000 + i), 0});
        o.bundleID = C::Read<std::optional<std::string>>::value("com.example.app" + std::to_string(i));
        // Device 73 is the one handed to classify below; 12 stands for some other microphone.
        o.inputDeviceIDs = C::Read<std::vector<C::AudioObjectID>>::value({i % 4 == 0 ? 73u : 12u});
        o.isRunningInput = C::Read<bool>::value(i % 4 == 0);
        observations.push_back(std::move(o));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(C::classify(observations, 73, 1, "zip.Vellik.Hushcaster"));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Classify)->Arg(50)->Arg(300);

} // namespace
