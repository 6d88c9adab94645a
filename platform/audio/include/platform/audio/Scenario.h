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
//     {"uid": "out-1", "name": "Speakers", "output": [2],
//      "sink": {"wav": "out.wav", "format": "float32", "seconds": 60}},  // or {"memory": 60}
//     {"uid": "loop", "name": "Loop", "input": [2], "output": [2], "loopback": true}
//   ],
//   "defaults": {"input": "mic-1", "output": "out-1"},
//   "processes": [
//     {"pid": 501, "bundleID": "us.zoom.xos", "start": [1700000000, 0],
//      "runningInput": true, "inputDevices": ["mic-1"]},
//     {"pid": 502, "bundleID": "com.example.call", "records": "loop",
//      "sink": {"wav": "call.wav"}, "recording": true}
//   ]
// }
//
// Transport: "builtin", "usb", "virtual", "bluetooth", "bluetoothle",
// "aggregate" or a four-character code.

#include "platform/audio/AudioWorld.h"

#include <filesystem>
#include <map>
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

    // Writes every sink that names a WAV file. Throws WavError.
    void saveRecordings() const;

private:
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

} // namespace platform
