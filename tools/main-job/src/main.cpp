// hushcaster-main-job: runs Hushcaster's audio path in the simulated audio
// world. The scenario's default input (the built-in microphone) plays a
// noisy speech sample; an engine with the demand-gated neural suppressor
// plays it into the driver's virtual microphone "Hushcaster"; a simulated
// call application records "Hushcaster" to a WAV file. Prints where the
// files are, the levels before and after, how the audio fared (failed
// callbacks, underruns, overruns, drift drops and repeats) and, given the
// sample's clean speech, how much noise was removed: the SI-SDR of what the
// microphone played and of what the call application recorded, both against
// the clean speech. Exits with 1, saying why on stderr, when any audio was
// lost on the way.
//
//   hushcaster-main-job --scenario FILE --resources DIR --driver BUNDLE --out DIR [--seconds N] [--clean WAV]
//
// The model is the application's resource "core" of type "hcx" in DIR.

#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/engine/AudioDevices.h"
#include "hushcaster/engine/AudioEngine.h"
#include "hushcaster/engine/DemandGatedSuppressor.h"
#include "hushcaster/engine/HALOverrideOwnershipRegistry.h"
#include "hushcaster/engine/NeuralSuppressor.h"

#include "hcxmodel/ModelFile.h"
#include "mainjob/Measurements.h"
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
#include "platform/foundation/Environment.h"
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

using mainjob::describeModel;
using mainjob::peakDb;
using mainjob::rmsDb;
using mainjob::siSdr;

// The lag (in frames, up to maxLag) at which `after` best matches `before`
// over the first four seconds.
std::size_t estimateLag(const std::vector<float>& before, const std::vector<float>& after, std::size_t maxLag)
{
    return mainjob::bestLag(before, after, 0, std::size_t(4 * kRate), maxLag, 3).value_or(0);
}

// What the run lost on its way from the microphone to the call application.
struct AudioLoss {
    std::int64_t inputCallbacks = 0, renderErrors = 0, outputCallbacks = 0, outputErrors = 0;
    std::string renderStatus; // ", last status N" when a render failed
    std::vector<std::string> reasons; // empty: nothing was lost
};

AudioLoss audioLoss(const AudioEngine& engine, const AudioEngine::MetricsSnapshot& metrics)
{
    AudioLoss loss;
    loss.inputCallbacks = engine.inputCallbackCount();
    loss.renderErrors = engine.inputRenderErrCount();
    loss.outputCallbacks = engine.outputCallbackCount();
    loss.outputErrors = engine.outputBufferErrCount();
    const auto n = [](std::int64_t v) { return std::to_string(v); };
    if (loss.renderErrors > 0) {
        loss.renderStatus = " (last status " + n(engine.lastRenderErrStatus()) + ")";
        loss.reasons.push_back(n(loss.renderErrors) + " of " + n(loss.inputCallbacks)
            + " microphone callbacks failed to render" + loss.renderStatus + ": their audio never reached the call");
    }
    if (engine.inputProcessErrCount() > 0)
        loss.reasons.push_back(n(engine.inputProcessErrCount()) + " suppressor calls failed (last code "
            + n(engine.lastProcessErrCode()) + "): their audio was dropped");
    if (engine.inputHealthyCallbackCount() == 0)
        loss.reasons.push_back("no microphone audio reached the engine's ring buffer");
    if (metrics.ringOverrunFrames > 0)
        loss.reasons.push_back(n(metrics.ringOverrunFrames) + " frames did not fit the ring buffer (overrun)");
    if (metrics.ringUnderrunFrames > 0)
        loss.reasons.push_back("the output ran dry (underrun): " + n(metrics.ringUnderrunFrames) + " frames short");
    if (loss.outputErrors > 0)
        loss.reasons.push_back(n(loss.outputErrors) + " output callbacks played silence (last code "
            + n(engine.lastOutputErrCode()) + ")");
    return loss;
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
    HALOverrideOwnershipRegistry registry;
    AudioEngineServices services;
    services.diagLogger = &diag;
    services.osLog = std::make_shared<CapturingLogSink>();
    services.environment = &ProcessEnvironment::shared();
    services.halRegistry = &registry;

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
    const AudioLoss loss = audioLoss(*engine, metrics);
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
    std::printf("  audio       %lld input callbacks, %lld failed to render%s, %lld output callbacks, %lld unusable\n",
        (long long)loss.inputCallbacks, (long long)loss.renderErrors, loss.renderStatus.c_str(), (long long)loss.outputCallbacks,
        (long long)loss.outputErrors);
    std::printf("              underruns %lld frames, overruns %lld frames, drift drops %lld, repeats %lld, "
                "silence while the cushion filled %lld frames\n",
        (long long)metrics.ringUnderrunFrames, (long long)metrics.ringOverrunFrames, (long long)metrics.driftDropFrames,
        (long long)metrics.driftRepeatFrames, (long long)metrics.cushionSkipFrames);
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
    if (!loss.reasons.empty()) {
        std::fprintf(stderr, "hushcaster-main-job: audio was lost:");
        for (const std::string& reason : loss.reasons)
            std::fprintf(stderr, "\n  %s", reason.c_str());
        std::fprintf(stderr, "\n");
        return 1;
    }
    return 0;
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
