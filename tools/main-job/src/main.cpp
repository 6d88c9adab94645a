// hushcaster-main-job: runs Hushcaster's audio path in the simulated audio
// world. The scenario's default input (the built-in microphone) plays a
// noisy speech sample; an engine with the demand-gated neural suppressor
// plays it into the driver's virtual microphone "Hushcaster"; a simulated
// call application records "Hushcaster" to a WAV file. Prints where the
// files are, the levels before and after and, given the sample's clean
// speech, how much noise was removed: the SI-SDR of what the microphone
// played and of what the call application recorded, both against the clean
// speech.
//
//   hushcaster-main-job --scenario FILE --resources DIR --driver BUNDLE --out DIR [--seconds N] [--clean WAV]
//
// The model is the application's resource "core" of type "hcx" in DIR.

#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/engine/AudioDevices.h"
#include "hushcaster/engine/AudioEngine.h"
#include "hushcaster/engine/DemandGatedSuppressor.h"
#include "hushcaster/engine/NeuralSuppressor.h"

#include "hcxmodel/ModelFile.h"
#include "modelwriter/ModelWriter.h"
#include "platform/audio/Scenario.h"
#include "platform/audio/Wav.h"
#include "platform/audio/plugin/PlugInDevicePublisher.h"
#include "platform/audio/plugin/PlugInSystem.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/MainExecutor.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/Task.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/UnifiedLog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace hushcaster;
using namespace platform;
namespace fs = std::filesystem;

constexpr double kRate = 48000.0;

struct Options {
    fs::path scenario, resources, driver, out, clean;
    double seconds = 15;
};

std::optional<Options> parse(int argc, char** argv)
{
    Options o;
    std::map<std::string, fs::path*> flags{
        {"--scenario", &o.scenario}, {"--resources", &o.resources}, {"--driver", &o.driver}, {"--out", &o.out},
        {"--clean", &o.clean}};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--seconds") {
            char* end = nullptr;
            o.seconds = std::strtod(argv[i + 1], &end);
            if (*end != 0 || !(o.seconds >= 1 && o.seconds <= 600))
                return std::nullopt;
            continue;
        }
        auto it = flags.find(argv[i]);
        if (it == flags.end())
            return std::nullopt;
        *it->second = argv[i + 1];
    }
    if (argc % 2 == 0 || o.scenario.empty() || o.resources.empty() || o.driver.empty() || o.out.empty())
        return std::nullopt;
    return o;
}

// What the model file holds, in words a listener can trust.
std::string describeModel(const std::string& path, bool& removesNoise)
{
    removesNoise = false;
    std::error_code ec;
    const std::string bytes = readFile(path, ec);
    if (ec)
        return "unreadable";
    hcx::modelwriter::AlignedBuffer aligned(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    auto decoded = hcx::ModelFile::decode(aligned.data(), aligned.size());
    if (!decoded)
        return "not a model file this runtime can read";
    const hcx::ModelDefinition& d = decoded.value().definition;
    switch (d.network.kind) {
    case hcx::ModelNetwork::Kind::Identity:
        return "\"" + d.id
            + "\", a writer-made identity network. No trained weights exist yet: it passes the audio through "
              "unchanged, so NO noise is removed; the run shows the path, its latency and its levels.";
    case hcx::ModelNetwork::Kind::DeepFilterNet:
    case hcx::ModelNetwork::Kind::FastEnhancer: {
        const std::string kind = d.network.kind == hcx::ModelNetwork::Kind::DeepFilterNet
            ? "a DeepFilterNet-style network"
            : "a FastEnhancer network";
        if (d.id.starts_with("untrained-"))
            return "\"" + d.id + "\", " + kind
                + " made by the model writer with random, UNTRAINED weights (no trained weights exist yet). The real "
                  "network runs on every block, but it is not trained to remove noise: any change in level is not "
                  "noise removal.";
        removesNoise = true;
        return "\"" + d.id + "\", " + kind + ".";
    }
    }
    return "\"" + d.id + "\"";
}

double rmsDb(const std::vector<float>& x, std::size_t from, std::size_t to)
{
    to = std::min(to, x.size());
    if (from >= to)
        return -INFINITY;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(x[i]) * double(x[i]);
    return 10.0 * std::log10(std::max(sum / double(to - from), 1e-20));
}

double peakDb(const std::vector<float>& x)
{
    float peak = 0;
    for (float v : x)
        peak = std::max(peak, std::fabs(v));
    return 20.0 * std::log10(std::max(double(peak), 1e-10));
}

// SI-SDR in dB of x[from, from + n) against reference[refFrom, refFrom + n),
// means removed.
double siSdr(const std::vector<float>& x, std::size_t from, const std::vector<float>& reference, std::size_t refFrom,
    std::size_t n)
{
    double mx = 0, mr = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += x[from + i];
        mr += reference[refFrom + i];
    }
    mx /= double(n);
    mr /= double(n);
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += (x[from + i] - mx) * (reference[refFrom + i] - mr);
        energy += (reference[refFrom + i] - mr) * (reference[refFrom + i] - mr);
    }
    const double alpha = energy > 0 ? dot / energy : 0.0;
    double target = 0, rest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = alpha * (reference[refFrom + i] - mr);
        const double e = (x[from + i] - mx) - t;
        target += t * t;
        rest += e * e;
    }
    return 10.0 * std::log10(std::max(target, 1e-20) / std::max(rest, 1e-20));
}

// The lag (in frames, up to maxLag) at which `after` best matches `before`.
std::size_t estimateLag(const std::vector<float>& before, const std::vector<float>& after, std::size_t maxLag)
{
    const std::size_t span = std::min<std::size_t>(before.size(), 4 * 48000);
    double best = -INFINITY;
    std::size_t bestLag = 0;
    for (std::size_t lag = 0; lag <= maxLag; ++lag) {
        double dot = 0;
        for (std::size_t i = 0; i + lag < after.size() && i < span; i += 3)
            dot += double(before[i]) * double(after[i + lag]);
        if (dot > best) {
            best = dot;
            bestLag = lag;
        }
    }
    return bestLag;
}

Task<std::shared_ptr<NeuralSuppressor>> loadModel(std::string path, Executor& background, MainExecutor& main,
    std::shared_ptr<NeuralSuppressor>& result, std::string& error)
{
    try {
        result = co_await NeuralSuppressor::load(path, 1, background);
    } catch (const std::exception& e) {
        error = e.what();
    }
    main.stop();
    co_return result;
}

int run(const Options& o)
{
    fs::create_directories(o.out);
    Bundle::setMain(Bundle("zip.Vellik.Hushcaster", {{"CFBundleName", std::string("Hushcaster")}}, o.resources));

    auto scenario = loadScenario(o.scenario, AudioWorldMode::Stepped);
    AudioWorld& world = *scenario->world;
    ScopedCurrentAudioWorld current(world);

    // The audio server with the driver, in the same world, on its clock.
    PlugInSystemControl::useManual({1, 1}, 0);
    std::string loadError;
    auto plugIn = PublishedPlugIn::load(world, o.driver.string(), loadError);
    if (!plugIn) {
        std::cerr << "hushcaster-main-job: the virtual microphone driver did not load: " << loadError << "\n";
        return 1;
    }
    const auto microphone = AudioDevices::defaultInputDeviceID();
    const auto virtualMic = AudioDevices::deviceID("Hushcaster_UID");
    if (!microphone || !virtualMic) {
        std::cerr << "hushcaster-main-job: " << (microphone ? "\"Hushcaster\" is not published" : "no default input")
                  << "\n";
        return 1;
    }
    const std::string micName = AudioDevices::stringProperty(*microphone, kAudioObjectPropertyName).value_or("?");

    // The model, found in the application's resources and loaded off the
    // main executor.
    const auto modelPath = Bundle::main().path("core", "hcx");
    if (!modelPath) {
        std::cerr << "hushcaster-main-job: "
                  << NoiseSuppressorError(NoiseSuppressorError::modelLoadFailed{"bundled DSP payload", -1}).what() << "\n";
        return 1;
    }
    bool removesNoise = false;
    const std::string modelText = describeModel(*modelPath, removesNoise);
    MainExecutor mainExecutor;
    ConcurrentQueue pool(2);
    SystemScheduler scheduler;
    std::shared_ptr<NeuralSuppressor> neural;
    std::string modelError;
    spawn(mainExecutor, scheduler, loadModel(*modelPath, pool.at(Priority::userInitiated), mainExecutor, neural, modelError));
    mainExecutor.run();
    if (!neural) {
        std::cerr << "hushcaster-main-job: " << modelError << "\n";
        return 1;
    }
    // A call application records "Hushcaster": the demand is active, the gate open.
    auto gated = std::make_shared<DemandGatedSuppressor>(neural, true);

    const fs::path logDir = o.out / "logs";
    fs::create_directories(logDir);
    DiagLogger diag(DiagLogger::Options{logDir, nullptr, std::make_shared<CapturingLogSink>()});
    AudioEngineServices services;
    services.diagLogger = &diag;
    services.osLog = std::make_shared<CapturingLogSink>();

    const double seconds = o.seconds;
    const auto capacity = std::size_t((seconds + 2) * kRate);
    auto before = std::make_shared<MemorySink>(capacity, 1, kRate);
    auto after = std::make_shared<MemorySink>(capacity, 1, kRate);
    const AudioObjectID meter = world.addRecordingClient({.pid = 4100, .bundleID = "zip.Vellik.Hushcaster.meter"},
        *microphone, before);
    const AudioObjectID call = world.addRecordingClient({.pid = 4242, .bundleID = "com.example.call"}, *virtualMic, after);

    auto engine = AudioEngine::make(gated, *microphone, std::vector<int>{0}, *virtualMic, false, false, nullptr, services);
    try {
        engine->start();
    } catch (const std::exception& e) {
        std::cerr << "hushcaster-main-job: the engine did not start: " << e.what() << "\n";
        return 1;
    }
    world.startRecordingClient(meter);
    world.startRecordingClient(call);
    for (double t = 0; t < seconds; t += 0.1)
        world.advance(std::chrono::milliseconds(100));
    world.stopRecordingClient(call);
    world.stopRecordingClient(meter);
    const AudioEngine::MetricsSnapshot metrics = engine->flushMetrics();
    const auto processErrors = engine->inputProcessErrCount();
    engine->stop();

    const fs::path beforePath = o.out / "microphone.wav";
    const fs::path afterPath = o.out / "call-recording.wav";
    before->saveWav(beforePath, WavSampleFormat::Float32);
    after->saveWav(afterPath, WavSampleFormat::Float32);
    diag.flush();

    const std::vector<float> b = before->recorded().samples;
    const std::vector<float> a = after->recorded().samples;
    const std::size_t lag = estimateLag(b, a, std::size_t(0.25 * kRate));
    // The sample opens with half a second of noise alone.
    const std::size_t n0 = std::size_t(0.05 * kRate), n1 = std::size_t(0.45 * kRate);

    std::printf("Hushcaster main job (simulated audio world, %.1f s)\n", seconds);
    std::printf("  model       %s\n              %s\n", modelPath->c_str(), modelText.c_str());
    std::printf("  path        \"%s\" -> demand-gated neural suppressor (%.0f Hz, %d frames per block, %d samples latency)\n"
                "              -> engine -> \"Hushcaster\" -> call application com.example.call\n",
        micName.c_str(), neural->sampleRate(), neural->optimalFrameCount(), neural->outputDelaySamples());
    std::printf("  engine      %lld suppressor calls, %lld failed, longest call %.2f ms\n",
        (long long)metrics.processCallCount, (long long)processErrors, double(metrics.maxProcessNanos) / 1e6);
    std::printf("  files       microphone (before): %s\n", beforePath.c_str());
    std::printf("              call recording (after): %s\n", afterPath.c_str());
    std::printf("              diagnostic log: %s\n", (logDir / "general.log").c_str());
    std::printf("  levels      %-28s %10s %10s\n", "", "before", "after");
    std::printf("              %-28s %7.1f dB %7.1f dB\n", "whole run, RMS", rmsDb(b, 0, b.size()), rmsDb(a, lag, a.size()));
    std::printf("              %-28s %7.1f dB %7.1f dB\n", "noise alone (0.05-0.45 s), RMS", rmsDb(b, n0, n1),
        rmsDb(a, n0 + lag, n1 + lag));
    std::printf("              %-28s %7.1f dB %7.1f dB\n", "peak", peakDb(b), peakDb(a));
    std::printf("  latency     %.1f ms from microphone to call application (best match of the two recordings)\n", double(lag) / kRate * 1000.0);
    if (!o.clean.empty()) {
        // The clean speech lines up with what the microphone played; the
        // call recording comes `lag` frames later. The first quarter second
        // is left out: the path starts up in it (silence while the engine's
        // cushion fills).
        const std::vector<float> c = readWav(o.clean).samples;
        const std::size_t micLag = estimateLag(c, b, std::size_t(0.25 * kRate));
        const std::size_t skip = std::size_t(0.25 * kRate);
        const std::size_t n = std::min({c.size(), b.size() - std::min(b.size(), micLag),
            a.size() - std::min(a.size(), micLag + lag)});
        if (n > skip + std::size_t(kRate)) {
            const double sdrBefore = siSdr(b, micLag + skip, c, skip, n - skip);
            const double sdrAfter = siSdr(a, micLag + lag + skip, c, skip, n - skip);
            std::printf("  noise       SI-SDR against the clean speech: %.1f dB before, %.1f dB after (%+.1f dB)\n",
                sdrBefore, sdrAfter, sdrAfter - sdrBefore);
        } else {
            std::printf("  noise       the run is too short to compare with the clean speech\n");
        }
    }
    if (!removesNoise)
        std::printf("  note        no noise was removed: the model is not a trained noise remover (see above).\n");
    PlugInSystemControl::useReal();
    return processErrors == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: hushcaster-main-job --scenario FILE --resources DIR --driver BUNDLE --out DIR [--seconds N]"
                     " [--clean WAV]\n";
        return 2;
    }
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::cerr << "hushcaster-main-job: " << e.what() << "\n";
        return 1;
    }
}
