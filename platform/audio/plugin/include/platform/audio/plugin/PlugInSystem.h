#pragma once

// The system services an audio-server plug-in calls besides its host: the
// host clock with its time base, the global dispatch queue (now or later) and
// the system log. One instance per process, shared by the host and every
// plug-in it loads.
//
// Real mode (the default): the clock is CLOCK_MONOTONIC in nanoseconds (time
// base 1/1) and the global queue runs work on a thread of its own. Manual
// mode (tests): the clock stands still until advanced, the time base is
// chosen by the test, and queued work runs only in runGlobalQueue().

#include "platform/audio/plugin/Export.h"
#include "platform/audio/plugin/PlugInCoreAudioTypes.h"

#include <functional>
#include <string>
#include <vector>

namespace platform {

// ---- Host clock: any thread, real-time safe ----------------------------------
PLATFORM_PLUGIN_API UInt64 hostClockNow();
PLATFORM_PLUGIN_API HostTimeBase hostClockTimeBase();
// Ticks in the given nanoseconds, by the current time base.
PLATFORM_PLUGIN_API UInt64 hostClockTicksForNanoseconds(UInt64 nanoseconds);

// ---- Global dispatch queue: any thread except a real-time one -----------------
PLATFORM_PLUGIN_API void globalQueueAsync(std::function<void()> work);
PLATFORM_PLUGIN_API void globalQueueAfter(UInt64 nanoseconds, std::function<void()> work);

// ---- System log ----------------------------------------------------------------
PLATFORM_PLUGIN_API void systemLogNotice(const char* message);

// ---- Control, for hosts and tests ---------------------------------------------
struct PLATFORM_PLUGIN_API PlugInSystemControl {
    // Manual clock starting at startTicks with this time base; manual queue.
    static void useManual(HostTimeBase timeBase, UInt64 startTicks);
    // Back to the real clock and a queue thread; waits for running work.
    static void useReal();
    static void advanceClock(UInt64 ticks);
    // The host clock reads now(context) instead, in ticks of timeBase: a host
    // inside a simulated audio world follows the world's host clock. Null
    // goes back to the mode's own clock. now must be real-time safe.
    static void setClockSource(UInt64 (*now)(void* context), void* context, HostTimeBase timeBase);
    // Manual mode: runs, in due order, every queued item that is due by the
    // clock, including items they queue that are due too. Returns how many ran.
    static std::size_t runGlobalQueue();
    static std::size_t pendingGlobalWork();
    // Either mode: runs every queued item now, due or not, and waits for
    // work already running; for a host about to unload a plug-in.
    static void flushGlobalQueue();
    // Notice lines logged since the last call.
    static std::vector<std::string> takeLogLines();
};

} // namespace platform
