#pragma once

// What the application's log says about the audio its engine lost or
// corrected over a run: every metrics line added up (the periodic
// "audio-30s ...", the voice-processing probe's "audio-probe ..." and each
// engine's last seconds, "audio-final ...", logged when it retires), and
// the render failures the real-time watchdog reported. Plain functions of
// the log's text; any thread.

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace hushcaster::mainjob {

struct EngineAccount {
    int metricsLines = 0;
    int finalLines = 0; // engines retired (their last seconds counted)
    long long underrunFrames = 0; // the output found the ring dry
    long long overrunFrames = 0; // the input found the ring full
    long long driftDrops = 0; // frames dropped to follow the clocks
    long long driftRepeats = 0; // frames repeated to follow the clocks
    long long warmUpDiscards = 0; // frames skipped to start inside the drift band
    // Silence put in place of graph cycles the microphone's client missed
    // (the machine woke it too late): lost to the machine, not the path.
    long long concealedFrames = 0;
    // Frames let go for graph cycles the call's side alone missed (the
    // machine woke its client too late), so the path kept its latency.
    long long letGoFrames = 0;
    // The watchdog's last word on failing callbacks, when it had one.
    struct InputFailures {
        long long status = 0; // the last failed render's OSStatus
        long long renderErrors = 0;
        long long processCode = 0; // the suppressor's last non-zero status
        long long processErrors = 0;
    };
    struct OutputFailures {
        long long code = 0;
        long long count = 0;
    };
    std::optional<InputFailures> input;
    std::optional<OutputFailures> output;

    // Why audio was lost, one reason each; empty when none was. A log
    // without an engine's last line has not counted everything: that is
    // said too.
    std::vector<std::string> losses() const;
};

EngineAccount readEngineAccount(std::istream& log);

} // namespace hushcaster::mainjob
