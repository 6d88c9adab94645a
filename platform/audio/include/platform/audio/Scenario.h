#pragma once

// A JSON file that builds an audio world for the demo and for manual runs:
// devices with their sources and sinks, the default devices and simulated
// client processes. Relative paths are taken from the file's folder.
//
// {
//   "devices": [
//     {"uid": "mic-1", "name": "Desk Mic", "sampleRate": 48000, "ratePPM": 0,
//      "bufferFrameSize": 512, "bufferFrameSizeRange": [15, 4096],
//      "input": [2], "output": [], "hidden": false, "transport": "usb",
//      "source": {"wav": "speech.wav", "loop": true}      // or {"tone": 440, "amplitude": 0.2}, "silence"
//     },
//     {"uid": "mic-2", "name": "Laptop Mic", "input": [1],
//      "source": {"wav": "speech.wav", "noise": {"wav": "fan.wav", "gainDb": -6, "loop": true}}},
//     {"uid": "out-1", "name": "Speakers", "output": [2],
//      "sink": {"wav": "out.wav", "format": "float32", "seconds": 60}},  // or {"memory": 60}
//     {"uid": "loop", "name": "Loop", "input": [2], "output": [2], "loopback": true}
//   ],
//   "defaults": {"input": "mic-1", "output": "out-1"},
//   "processes": [
//     {"pid": 501, "bundleID": "us.zoom.xos", "start": [1700000000, 0],
//      "runningInput": true, "inputDevices": ["mic-1"]},
//     {"pid": 502, "bundleID": "com.example.call", "records": "loop",
//      "sink": {"wav": "call.wav"}, "recording": true},
//     {"pid": 503, "bundleID": "us.zoom.xos", "records": "loop", "sink": {"wav": "later.wav"},
//      "recordsFrom": 3.5, "recordsUntil": 12}
//   ],
//   "seconds": 15
// }
//
// A device's "noise" plays a second source with it, "gainDb" louder (0 by
// default). A process with "recordsFrom" starts recording that many seconds
// into the world's time and, with "recordsUntil", stops then; its recording
// lies on the world's timeline: silence up to its first frame, so that it
// lines up sample for sample with recordings that start at once. Its
// process joins the world when it starts, and its device is looked up then:
// it may be one a plug-in publishes (recorded mono at 48 kHz). "seconds"
// is how long a run of the world lasts (absent: as long as its runner
// wants).
//
// Transport: "builtin", "usb", "virtual", "bluetooth", "bluetoothle",
// "aggregate" or a four-character code.

#include "platform/audio/AudioWorld.h"

#include <filesystem>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ScenarioWorld {
public:
    std::unique_ptr<AudioWorld> world;
    // Sinks by device UID or process bundle/pid label, for tests and tools.
    std::map<std::string, std::shared_ptr<MemorySink>> sinks;

    // How long a run of this world lasts, when the file says.
    std::optional<double> seconds;

    // Writes every sink that names a WAV file; one that cannot be written
    // is skipped, and then WavError names each that failed.
    void saveRecordings() const;

    // Moves the world on by d (stepped mode; in real time the world's clock
    // runs by itself) and starts and stops the timed recordings at their
    // times. One thread at a time.
    void advance(std::chrono::nanoseconds d);
    // UIDs that timed recordings record but the world does not hold (yet):
    // ask once every plug-in is loaded.
    std::vector<std::string> missingDevices() const;
    // Seconds of the world's clock.
    double nowSeconds() const;

private:
    struct TimedRecording {
        ProcessConfig config;
        std::string deviceUID;
        std::shared_ptr<SampleSink> sink;
        std::uint64_t fromNanos = 0;
        AudioObjectID process = kAudioObjectUnknown;
        std::optional<std::uint64_t> untilNanos;
        bool started = false, stopped = false;
    };
    std::optional<std::uint64_t> nextEventNanos() const;
    void runDueEvents();
    std::vector<TimedRecording> timeline_;

    friend std::unique_ptr<ScenarioWorld> buildScenario(std::string_view, const std::filesystem::path&, AudioWorldMode);
    struct FileSink {
        std::shared_ptr<MemorySink> sink;
        std::filesystem::path path;
        WavSampleFormat format;
    };
    std::vector<FileSink> files_;
};

// Throws ScenarioError naming the field at fault (and WavError for a source
// file that cannot be read).
std::unique_ptr<ScenarioWorld> buildScenario(std::string_view json, const std::filesystem::path& baseDirectory,
    AudioWorldMode mode);
std::unique_ptr<ScenarioWorld> loadScenario(const std::filesystem::path& file, AudioWorldMode mode);

// Keeps a stepped scenario world in step with the steady clock: a thread of
// its own advances it every `step` by the real time that passed (the audio
// world of a running application, deterministic in its sample order). In
// real time it only runs the timed recordings. Stops on destruction.
class ScenarioPacer {
public:
    explicit ScenarioPacer(ScenarioWorld& scenario, std::chrono::nanoseconds step = std::chrono::milliseconds(5));
    ~ScenarioPacer();
    ScenarioPacer(const ScenarioPacer&) = delete;
    ScenarioPacer& operator=(const ScenarioPacer&) = delete;

private:
    std::jthread thread_;
};

} // namespace platform
