/*
 * Pins down the text of a metrics line and the rule that calls it critical, both worked out from
 * hand-filled PipelineEngine::MetricsSnapshot values. Each test walks a table and hands one row at
 * a time to metricsFlushLine or metricsFlushIsCritical, so no engine runs. Fields a row leaves out
 * keep their defaults, which the expected strings show as zero.
 */
#include "hushcaster/controller/MetricsFlush.h"

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using Snapshot = PipelineEngine::MetricsSnapshot;

TEST(MetricsFlushLine, PrintsEveryCounterInItsFormat)
{
    struct Case {
        const char* name;
        Snapshot s;
        std::string line;
    };
    // Underrun and cushion shares divide by the output frames, the overrun share by the input
    // frames: 960 of 1440000 gives 0.07%, 240 of 24000 gives 1.00%. With a zero divisor the share
    // prints 0.00 even though the count is not zero. Times are nanoseconds over 1000 with one
    // decimal, so 50 prints 0.1 and 49 prints 0.0. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so frame counts must stay integers up to the text.
    const Case cases[] = {
        {"a busy window",
            {.inputFrames = 1440000, .outputFrames = 1440000, .ringOverrunFrames = 0, .ringUnderrunFrames = 480,
                .cushionSkipFrames = 960, .inputPeak = 0.5f, .rawInputPeak = 0.123456f, .outputPeak = 0.25f,
                .maxProcessNanos = 5000000, .avgProcessNanos = 123456, .processCallCount = 3000, .driftDropFrames = 2,
                .driftRepeatFrames = 1, .warmUpDiscardFrames = 37, .concealedFrames = 512, .letGoFrames = 256, .slowInputCallbacks = 4,
                .slowInputCallbacksOnProcessor = 1, .slowOutputCallbacks = 6, .slowOutputCallbacksOnProcessor = 2},
            "audio-30s in=1440000 out=1440000 underrun=480(0.03%) overrun=0(0.00%) cushion=960(0.07%) drift_drop=2 "
            "drift_repeat=1 warmup_discard=37 concealed=512 let_go=256 peak=0.5000 rawPeak=0.1235 outPeak=0.2500 sdk_calls=3000 sdk_avg=123.5\u00b5s "
            "sdk_max=5000.0\u00b5s slow_in=4(own 1) slow_out=6(own 2)"},
        {"input only: the output shares print 0.00",
            {.inputFrames = 24000, .outputFrames = 0, .ringOverrunFrames = 240, .ringUnderrunFrames = 7,
                .cushionSkipFrames = 3},
            "audio-30s in=24000 out=0 underrun=7(0.00%) overrun=240(1.00%) cushion=3(0.00%) drift_drop=0 "
            "drift_repeat=0 warmup_discard=0 concealed=0 let_go=0 peak=0.0000 rawPeak=0.0000 outPeak=0.0000 sdk_calls=0 sdk_avg=0.0\u00b5s sdk_max=0.0\u00b5s slow_in=0(own 0) slow_out=0(own 0)"},
        {"output only: everything underran",
            {.inputFrames = 0, .outputFrames = 480, .ringOverrunFrames = 5, .ringUnderrunFrames = 480,
                .cushionSkipFrames = 480, .outputPeak = 1.0f, .maxProcessNanos = 49, .avgProcessNanos = 50},
            "audio-30s in=0 out=480 underrun=480(100.00%) overrun=5(0.00%) cushion=480(100.00%) drift_drop=0 "
            "drift_repeat=0 warmup_discard=0 concealed=0 let_go=0 peak=0.0000 rawPeak=0.0000 outPeak=1.0000 sdk_calls=0 sdk_avg=0.1\u00b5s sdk_max=0.0\u00b5s slow_in=0(own 0) slow_out=0(own 0)"},
        {"counts beyond 32 bits",
            {.inputFrames = 9007199254740993, .outputFrames = 3, .ringUnderrunFrames = 1, .cushionSkipFrames = 2,
                .processCallCount = 4294967296},
            "audio-30s in=9007199254740993 out=3 underrun=1(33.33%) overrun=0(0.00%) cushion=2(66.67%) drift_drop=0 "
            "drift_repeat=0 warmup_discard=0 concealed=0 let_go=0 peak=0.0000 rawPeak=0.0000 outPeak=0.0000 sdk_calls=4294967296 sdk_avg=0.0\u00b5s "
            "sdk_max=0.0\u00b5s slow_in=0(own 0) slow_out=0(own 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole string is compared, so a moved field or a changed space fails too.
        EXPECT_EQ(metricsFlushLine(c.s, kPeriodicMetrics), c.line);
    }
}

TEST(MetricsFlushLine, CriticalOnRingTroubleASlowSuppressorOrStuckSilence)
{
    struct Case {
        const char* name;
        Snapshot s;
        bool stuck;
        bool critical;
    };
    // The time limit is strict: 5000000 ns still passes and 5000001 is critical. For ring trouble
    // one frame is enough, while 480 cushion frames and 9 dropped drift frames do not count. Stuck
    // silence is critical even with an all-default snapshot.
    const Case cases[] = {
        {"clean, 5 ms exactly", {.maxProcessNanos = 5000000}, false, false},
        {"5 ms and 1 ns", {.maxProcessNanos = 5000001}, false, true},
        {"one underrun frame", {.ringUnderrunFrames = 1}, false, true},
        {"one overrun frame", {.ringOverrunFrames = 1}, false, true},
        {"stuck silence", {}, true, true},
        {"cushion skips and drift alone", {.cushionSkipFrames = 480, .driftDropFrames = 9}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(metricsFlushIsCritical(c.s, c.stuck), c.critical);
    }
}

} // namespace
} // namespace hushcaster
