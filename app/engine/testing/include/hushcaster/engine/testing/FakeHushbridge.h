#pragma once

// A stand-in for the Hushbridge library: the same four hxdsp_ calls, linked
// into tests in place of the real bridge. The test scripts what creation
// answers and what processing does through FakeHushbridge::state().
//
// Processing is a known, exactly predictable transform: every plane becomes
// gain * (its input delayed by `processingDelay` frames), with the delay line
// cleared by creation and by hxdsp_reset.

#include "hushbridge.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace hushcaster::testing {

class FakeHushbridge {
public:
    struct Script {
        // What hxdsp_create_from_buffer answers.
        std::uint32_t createStatus = 0;
        std::uint32_t createCode = 0;
        bool returnNullHandle = false;
        std::uint32_t sampleRate = 48000;
        std::int64_t optimalFrameCount = 480;
        std::int64_t outputDelay = 0;
        // What each processor does.
        float gain = 1.0f;
        int processingDelay = 0;
        std::int32_t processStatus = 0;
        // Runs inside hxdsp_create_from_buffer, before it answers (for
        // example to block it, or to cancel the creating task).
        std::function<void()> duringCreate;
    };

    // The one fake of the process. Tests configure it before creating.
    static FakeHushbridge& state();

    // Restores the default script and zeroes the counters.
    void reset();
    void setScript(Script script);
    Script script() const;

    std::atomic<int> creates{0};
    std::atomic<int> destroys{0};
    std::atomic<int> resets{0};
    std::atomic<int> processCalls{0};
    std::atomic<int> liveHandles{0};
    // Channel count and model bytes of the last create call.
    std::atomic<int> lastChannelCount{-1};
    std::vector<std::uint8_t> lastModelBytes() const;

private:
    friend struct FakeHushbridgeAccess;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<std::uint8_t> lastModelBytes_;
};

} // namespace hushcaster::testing
