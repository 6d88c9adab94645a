// hushcaster-run-report: what a run of the application on a scenario left
// behind, in words. Reads the scenario (to find the microphone's recording
// and the call application's, and when the call recorded), the two
// recordings, the model the application ran and the run's other files;
// prints where they are, the latency measured by cross-correlation beside
// the one the application reports for the whole path (its log's last "path
// latency" line), the levels before and after during the call, and what the
// engine's log says it lost or corrected over the run (every metrics line
// added up, the engine's last seconds included: render failures with their
// status, underruns, overruns, drift drops and repeats, warm-up discards).
// Exits with 1, saying why on stderr, when a file is missing, a recording
// holds a NaN or an infinity, the call heard nothing or had breaks, audio was
// lost, or no engine logged its last seconds.
//
//   hushcaster-run-report --scenario FILE --resources DIR --logs DIR
//                         [--archive FILE] [--screenshot FILE]
//   hushcaster-run-report --scenario FILE --check yes
//       only checks, before a run, that the scenario suits one: everything
//       the application would refuse (with the line and column at fault),
//       its length, the microphone's recording, and a call that starts
//       before the run ends. Prints the run's length and the call's start
//       ("36 24") for the progress lines.
//
// The recordings may have different rates (a microphone at 44.1 kHz, the
// call at 48 kHz): the measures run at the call recording's rate, the others
// resampled to it.

#include "mainjob/EngineLog.h"
#include "mainjob/JsonPosition.h"
#include "mainjob/Measurements.h"

#include "hushcaster/engine/NeuralSuppressor.h"
#include "platform/audio/Scenario.h"
#include "platform/audio/Wav.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/MainExecutor.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/Task.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace hushcaster;
using nlohmann::json;
namespace fs = std::filesystem;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the report needs of the scenario.
struct Run {
    double seconds = 0;
    std::string microphoneName;
    fs::path before; // the recording of the microphone
    fs::path after; // the call application's recording
    fs::path clean; // the microphone's voice without its noise, when a noise is mixed in
    std::string callBundle;
    double callFrom = 0, callUntil = 0;
};

fs::path wavOf(const json& process, const fs::path& base)
{
    const auto sink = process.find("sink");
    if (sink == process.end() || !sink->is_object() || !sink->contains("wav") || !(*sink)["wav"].is_string())
        return {};
    const fs::path p = (*sink)["wav"].get<std::string>();
    return p.is_absolute() ? p : base / p;
}

std::string readText(const fs::path& file)
{
    std::ifstream in(file);
    if (!in)
        throw Failure("cannot open the scenario " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// " (line 3, column 14)" for the value at `path` of the scenario's text.
std::string at(const std::string& text, std::string_view path)
{
    const auto position = mainjob::positionOfValue(text, path);
    return position ? " (" + mainjob::describe(*position) + ")" : std::string();
}

json parseScenario(const fs::path& file, const std::string& text)
{
    try {
        json root = json::parse(text);
        if (!root.is_object())
            throw Failure("the scenario " + file.string() + " is not a JSON object");
        return root;
    } catch (const json::parse_error& e) {
        // nlohmann's text: "[json.exception.parse_error.101] parse error at line 2, column 0: syntax error ...".
        std::string what = e.what();
        if (const auto colon = what.find(": ", what.find("parse error")); colon != std::string::npos)
            what = what.substr(colon + 2);
        throw Failure("the scenario " + file.string() + " is not valid JSON: "
            + mainjob::describe(mainjob::positionOf(text, e.byte > 0 ? e.byte - 1 : 0)) + ": " + what);
    }
}

// Everything the application refuses in a scenario, refused here before a
// run, with where in the file.
void checkAsTheApplicationDoes(const fs::path& file, const std::string& text)
{
    try {
        platform::buildScenario(text, file.parent_path(), platform::AudioWorldMode::Stepped);
    } catch (const platform::ScenarioError& e) {
        // "scenario: devices[0].source.noise.gainDb: must be a number": the field, then why.
        std::string what = e.what();
        const std::size_t from = what.find(": ") + 2, to = what.find(": ", from);
        if (from > 1 && to != std::string::npos)
            what.insert(to, at(text, std::string_view(what).substr(from, to - from)));
        throw Failure(file.string() + ": " + what);
    } catch (const std::exception& e) {
        throw Failure(file.string() + ": " + e.what());
    }
}

Run readRun(const fs::path& file)
{
    const std::string text = readText(file);
    const json root = parseScenario(file, text);
    const fs::path base = file.parent_path();
    Run run;
    if (!root.contains("seconds"))
        throw Failure("the scenario gives no \"seconds\": the run's length");
    if (!root["seconds"].is_number())
        throw Failure("the scenario's \"seconds\"" + at(text, "seconds") + " is a " + root["seconds"].type_name()
            + ": it must be a number, the run's length in seconds");
    run.seconds = root["seconds"].get<double>();
    const std::string input = root.value("/defaults/input"_json_pointer, std::string());
    for (const auto& d : root.value("devices", json::array()))
        if (d.value("uid", std::string()) == input) {
            run.microphoneName = d.value("name", input);
            const json source = d.value("source", json());
            if (source.is_object() && source.contains("noise") && source.contains("wav") && source["wav"].is_string()) {
                const fs::path p = source["wav"].get<std::string>();
                run.clean = p.is_absolute() ? p : base / p;
            }
        }
    std::string callField;
    const json processes = root.value("processes", json::array());
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const json& p = processes[i];
        if (!p.is_object())
            continue;
        const std::string records = p.value("records", std::string());
        if (p.contains("recordsFrom") && run.after.empty()) {
            callField = "processes[" + std::to_string(i) + "].recordsFrom";
            if (!p["recordsFrom"].is_number())
                throw Failure("the scenario's \"" + callField + "\"" + at(text, callField) + " is a "
                    + p["recordsFrom"].type_name() + ": it must be a number, the second the call starts recording");
            if (p.contains("recordsUntil") && !p["recordsUntil"].is_number())
                throw Failure("the scenario's \"processes[" + std::to_string(i) + "].recordsUntil\""
                    + at(text, "processes[" + std::to_string(i) + "].recordsUntil") + " is a "
                    + p["recordsUntil"].type_name() + ": it must be a number, the second the call stops recording");
            run.after = wavOf(p, base);
            // The application takes a null bundle id as none.
            const auto bundle = p.find("bundleID");
            run.callBundle = bundle != p.end() && bundle->is_string() ? bundle->get<std::string>() : "?";
            run.callFrom = p.value("recordsFrom", 0.0);
            run.callUntil = p.value("recordsUntil", run.seconds);
        } else if (!p.contains("recordsFrom") && records == input && run.before.empty()) {
            run.before = wavOf(p, base);
        }
    }
    if (run.before.empty())
        throw Failure("the scenario has no process recording the default input (\"" + input + "\") to a WAV file");
    if (run.after.empty())
        throw Failure("the scenario has no call application (a process with \"recordsFrom\") recording to a WAV file");
    if (run.callFrom >= run.seconds) {
        char what[200];
        std::snprintf(what, sizeof what, "%g s, at or after the run's end (\"seconds\": %g): it would hear nothing",
            run.callFrom, run.seconds);
        throw Failure("the call starts recording (\"" + callField + "\"" + at(text, callField) + ") at " + what);
    }
    return run;
}

// The first channel of a recording at `rate` (resampled when the file has
// another); `rate` 0 takes the file's own, which `fileRate` returns.
std::vector<float> mono(const fs::path& path, double rate = 0, double* fileRate = nullptr)
{
    if (!fs::exists(path))
        throw Failure("the run left no " + path.string());
    platform::WavAudio audio = platform::readWav(path);
    // No measure means anything over a NaN or an infinity: say what it is.
    if (const auto bad = platform::firstNonFinite(audio)) {
        char at[160];
        std::snprintf(at, sizeof at, "frame %zu (%.3f s), channel %u is %s", bad->frame,
            double(bad->frame) / audio.sampleRate, unsigned(bad->channel), std::isnan(bad->value) ? "NaN" : "infinite");
        throw Failure(path.string() + ": " + at + ": the recording holds no number there");
    }
    if (fileRate)
        *fileRate = audio.sampleRate;
    if (rate > 0 && audio.sampleRate != rate)
        audio = platform::resampleWav(audio, std::uint32_t(std::lround(rate)));
    std::vector<float> x(audio.frames());
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = audio.samples[i * audio.channels];
    return x;
}

platform::Task<void> loadModel(std::string path, platform::Executor& background, platform::MainExecutor& main,
    std::shared_ptr<NeuralSuppressor>& result, std::string& error)
{
    try {
        result = co_await NeuralSuppressor::load(path, 1, background);
    } catch (const std::exception& e) {
        error = e.what();
    }
    main.stop();
}

// The application's last "path latency" line: the whole path's latency and
// its parts, in samples at the engine's rate.
struct PathLatency {
    long long total = 0, microphone = 0, engine = 0, suppressor = 0, outputBuffer = 0, outputDevice = 0;
    double rate = 0;
};

std::optional<PathLatency> lastPathLatency(const fs::path& log)
{
    std::ifstream in(log);
    std::optional<PathLatency> last;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("path latency ");
        if (at == std::string::npos)
            continue;
        PathLatency p;
        double ms = 0;
        if (std::sscanf(line.c_str() + at,
                "path latency %lf ms (%lld samples at %lf Hz): microphone %lld + engine %lld + suppressor %lld + output "
                "buffer %lld + output device %lld",
                &ms, &p.total, &p.rate, &p.microphone, &p.engine, &p.suppressor, &p.outputBuffer, &p.outputDevice)
                == 8
            && p.rate > 0)
            last = p;
    }
    return last;
}

// The engine's last metrics line ("audio-30s ...", "audio-final ..."),
// empty when the run logged none.
std::string lastMetricsLine(const fs::path& log)
{
    std::ifstream in(log);
    std::string last;
    for (std::string line; std::getline(in, line);)
        for (const char* window : {"audio-30s ", "audio-probe ", "audio-parked ", "audio-final "})
            if (const auto at = line.find(window); at != std::string::npos)
                last = line.substr(at);
    return last;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

std::string optionOr(const std::map<std::string, std::string>& o, const std::string& key)
{
    auto it = o.find(key);
    return it == o.end() ? std::string() : it->second;
}

int report(const std::map<std::string, std::string>& o)
{
    const fs::path scenario = optionOr(o, "--scenario");
    const fs::path model = fs::path(optionOr(o, "--resources")) / "core.hcx";
    const fs::path logs = optionOr(o, "--logs");
    const Run run = [&] {
        try {
            return readRun(scenario);
        } catch (const json::exception& e) {
            // A value of the wrong type where the report reads: the
            // application's refusal names the field.
            checkAsTheApplicationDoes(scenario, readText(scenario));
            throw Failure(scenario.string() + ": " + e.what());
        }
    }();
    if (o.count("--check")) {
        checkAsTheApplicationDoes(scenario, readText(scenario));
        std::printf("%g %g\n", run.seconds, run.callFrom);
        return 0;
    }
    // The measures run at the call recording's rate.
    double rate = 0, microphoneRate = 0;
    const std::vector<float> after = mono(run.after, 0, &rate);

    // What the application reports: the suppressor's latency (its
    // outputDelayMs), the model's output delay at its rate.
    platform::MainExecutor mainExecutor;
    platform::ConcurrentQueue pool(1);
    platform::SystemScheduler scheduler;
    std::shared_ptr<NeuralSuppressor> neural;
    std::string modelError;
    platform::spawn(mainExecutor, scheduler,
        loadModel(model.string(), pool.at(platform::Priority::userInitiated), mainExecutor, neural, modelError));
    mainExecutor.run();
    if (!neural)
        throw Failure("the model " + model.string() + " does not load: " + modelError);
    bool removesNoise = false;
    const std::string modelText = mainjob::describeModel(model.string(), removesNoise);
    const double reportedSamples = double(neural->outputDelaySamples()) * rate / neural->sampleRate();

    const fs::path generalLog = logs / "general.log";
    std::ifstream logText(generalLog);
    const mainjob::EngineAccount account = mainjob::readEngineAccount(logText);
    const std::vector<std::string> losses = account.losses();

    const std::vector<float> before = mono(run.before, rate, &microphoneRate);
    const auto callStart = std::size_t(run.callFrom * rate);
    const auto callEnd = std::size_t(std::min(run.callUntil, run.seconds) * rate);
    // Its first buffer may bring frames from just before it started.
    const auto heard = mainjob::firstSound(after, callStart > 4096 ? callStart - 4096 : 0, 1e-5f);
    if (!heard)
        throw Failure("the call application heard nothing: " + run.after.string() + " is silent"
            + (losses.empty() ? std::string() : "; " + joined(losses)));
    // The lag over the call, past its first half second (the gate's fade).
    const std::size_t from = std::min(callStart + std::size_t(0.5 * rate), callEnd);
    const std::size_t to = callEnd > std::size_t(0.3 * rate) ? callEnd - std::size_t(0.3 * rate) : 0;
    const auto lag = mainjob::bestLag(before, after, from, to, std::size_t(0.25 * rate));
    if (!lag)
        throw Failure("the call was too short to measure the latency");
    const double measured = double(*lag);

    std::printf("Hushcaster on a simulated audio world (%.1f s)\n", run.seconds);
    std::printf("  scenario    %s\n", fs::absolute(scenario).c_str());
    std::printf("  model       %s\n              %s\n", fs::absolute(model).c_str(), modelText.c_str());
    std::printf("  path        \"%s\" -> Hushcaster (engine, demand-gated neural suppressor) -> \"Hushcaster\"\n"
                "              -> call application %s\n",
        run.microphoneName.c_str(), run.callBundle.c_str());
    if (microphoneRate != rate)
        std::printf("  rates       the microphone records at %.0f Hz, the call at %.0f Hz: the microphone's recording is\n"
                    "                resampled to %.0f Hz for the measures below\n",
            microphoneRate, rate, rate);
    std::printf("  call        records \"Hushcaster\" from %.2f s to %.2f s; its recording holds sound from %.3f s\n",
        run.callFrom, std::min(run.callUntil, run.seconds), double(*heard) / rate);
    std::printf("  files       microphone (before): %s\n", fs::absolute(run.before).c_str());
    std::printf("              call recording (after): %s\n"
                "                (on the run's timeline: silence until the call started recording)\n",
        fs::absolute(run.after).c_str());
    if (!run.clean.empty())
        std::printf("              the microphone's voice without its noise: %s\n", fs::absolute(run.clean).c_str());
    for (const char* name : {"general.log", "critical.log"}) {
        const fs::path log = logs / name;
        if (!fs::exists(log))
            throw Failure("the run left no log " + log.string());
        std::printf("              log: %s\n", fs::absolute(log).c_str());
    }
    if (auto archive = optionOr(o, "--archive"); !archive.empty()) {
        if (!fs::exists(archive))
            throw Failure("the run left no diagnostics archive " + archive);
        std::printf("              diagnostics archive: %s\n", fs::absolute(archive).c_str());
    }
    if (auto shot = optionOr(o, "--screenshot"); !shot.empty()) {
        if (!fs::exists(shot))
            throw Failure("the run left no picture of the popover " + shot);
        std::printf("              status popover: %s\n", fs::absolute(shot).c_str());
    }
    std::printf("  latency     %.2f ms (%.0f samples) measured from microphone to call application\n"
                "                (cross-correlation of the two recordings during the call)\n",
        measured / rate * 1000, measured);
    if (const auto path = lastPathLatency(generalLog)) {
        // In samples at 48 kHz, as measured.
        const auto at48k = [&](long long samples) { return double(samples) * rate / path->rate; };
        const double total = at48k(path->total);
        std::printf("              %.2f ms (%.0f samples) reported by the application for the whole path, %+.0f samples "
                    "from\n                the measured: microphone %.0f + engine %.0f + suppressor %.0f + output buffer "
                    "%.0f\n                + output device %.0f (its log's last \"path latency\" line)\n",
            total / rate * 1000, total, total - measured, at48k(path->microphone), at48k(path->engine),
            at48k(path->suppressor), at48k(path->outputBuffer), at48k(path->outputDevice));
    } else {
        std::printf("              the application reported no path latency (its log has no \"path latency\" line)\n");
    }
    std::printf("              %.2f ms (%.0f samples) of it the suppressor's latency (the model's output delay)\n",
        reportedSamples / rate * 1000, reportedSamples);
    const auto l = std::size_t(measured);
    // Before the gate opens, the suppressor's wrapper hands on the
    // microphone delayed, sample for sample; the processed voice differs.
    if (microphoneRate != rate)
        std::printf("  processed   not told apart: the engine resamples the microphone, so its own audio is no exact "
                    "copy\n");
    else if (auto processed = mainjob::firstDifference(before, after, l, *heard, 1e-6f))
        std::printf("  processed   the call hears the suppressor's output from %.3f s, %.0f ms after its first "
                    "sound\n",
            double(*processed) / rate, double(*processed - *heard) / rate * 1000);
    else
        std::printf("  processed   the call heard the microphone unprocessed throughout (denoising off)\n");
    std::printf("  levels      %-32s %10s %10s\n", "", "before", "after");
    std::printf("              %-32s %7.1f dB %7.1f dB\n", "during the call, RMS", mainjob::rmsDb(before, from, to),
        mainjob::rmsDb(after, from + l, to + l));
    std::printf("              %-32s %7.1f dB %7.1f dB\n", "whole run, peak", mainjob::peakDb(before),
        mainjob::peakDb(after));
    if (!run.clean.empty()) {
        // The microphone plays the clean speech over and over with the noise
        // mixed in: line the looped speech up with the microphone, then
        // with the call recording `lag` later, over the call.
        const std::vector<float> speech = mono(run.clean, rate);
        if (!speech.empty()) {
            std::vector<float> looped(before.size());
            for (std::size_t i = 0; i < looped.size(); ++i)
                looped[i] = speech[i % speech.size()];
            const std::size_t micLag = mainjob::bestLag(looped, before, from, to, std::size_t(0.25 * rate)).value_or(0);
            const std::size_t end = std::min({to, before.size() - std::min(before.size(), micLag),
                after.size() - std::min(after.size(), micLag + l)});
            if (end > from + std::size_t(rate)) {
                const double sdrBefore = mainjob::siSdr(before, from + micLag, looped, from, end - from);
                const double sdrAfter = mainjob::siSdr(after, from + micLag + l, looped, from, end - from);
                std::printf("  noise       SI-SDR against the clean speech during the call: %.1f dB before, %.1f dB "
                            "after (%+.1f dB)\n",
                    sdrBefore, sdrAfter, sdrAfter - sdrBefore);
            }
        }
    }
    // From the first sound on, the call hears the microphone without a break.
    const mainjob::Gaps gaps = mainjob::silentGaps(after, *heard, callEnd, std::size_t(0.001 * rate));
    std::printf("  audio       %zu breaks (silent stretches of 1 ms or more) in the call recording, %.1f ms in all\n",
        gaps.count, double(gaps.samples) / rate * 1000);
    // What the engine lost or corrected over the whole run, by its log.
    std::printf("  engine      over the run (%d metrics lines): underruns %lld frames, overruns %lld frames,\n"
                "                drift drops %lld, drift repeats %lld, %lld frames skipped at warm-up,\n"
                "                %lld frames of silence for graph cycles the microphone missed,\n"
                "                %lld frames let go for graph cycles the call's side alone missed\n",
        account.metricsLines, account.underrunFrames, account.overrunFrames, account.driftDrops, account.driftRepeats,
        account.warmUpDiscards, account.concealedFrames, account.letGoFrames);
    if (const auto& f = account.input)
        std::printf("              input failures: %lld renders (last status %lld), %lld suppressor calls (last code "
                    "%lld)\n",
            f->renderErrors, f->status, f->processErrors, f->processCode);
    if (const auto& f = account.output)
        std::printf("              output failures: %lld (last code %lld)\n", f->count, f->code);
    if (!account.input && !account.output)
        std::printf("              render failures: none reported\n");
    // Its counters of the last 30 s, the suppressor's time per call among them.
    if (std::string metrics = lastMetricsLine(generalLog); !metrics.empty()) {
        if (const auto wrap = metrics.find(" drift_drop="); wrap != std::string::npos)
            metrics.replace(wrap, 1, "\n                ");
        std::printf("              %s (its log's last metrics line)\n", metrics.c_str());
    }
    else
        std::printf("              no metrics line: the engine logged none\n");
    if (!removesNoise)
        std::printf("  note        no noise was removed: the model is not a trained noise remover (see above).\n");
    std::vector<std::string> lost = losses;
    if (gaps.count > 0)
        lost.insert(lost.begin(), "the call heard " + std::to_string(gaps.count) + " breaks");
    if (!lost.empty()) {
        std::fprintf(stderr, "hushcaster-run-report: audio was lost: %s\n", joined(lost).c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    const std::vector<std::string> known{"--scenario", "--resources", "--logs", "--archive", "--screenshot", "--check"};
    bool ok = argc % 2 == 1;
    for (int i = 1; ok && i + 1 < argc; i += 2) {
        ok = std::find(known.begin(), known.end(), argv[i]) != known.end();
        options[argv[i]] = argv[i + 1];
    }
    if (!ok || !options.count("--scenario")
        || (!options.count("--check") && (!options.count("--resources") || !options.count("--logs")))) {
        std::cerr << "usage: hushcaster-run-report --scenario FILE --resources DIR --logs DIR [--archive FILE] "
                     "[--screenshot FILE]\n";
        return 2;
    }
    try {
        return report(options);
    } catch (const std::exception& e) {
        std::cerr << "hushcaster-run-report: " << e.what() << "\n";
        return 1;
    }
}
