#include "mainjob/EngineLog.h"

#include <gtest/gtest.h>

#include <sstream>

namespace hushcaster::mainjob {
namespace {

EngineAccount account(const std::string& text)
{
    std::istringstream in(text);
    return readEngineAccount(in);
}

// Every metrics line of the run counts, not only the last one: the
// periodic ones, the probe's window, the seconds before the engine parked
// and the engine's last seconds.
TEST(EngineLog, AddsUpEveryMetricsLine)
{
    const EngineAccount a = account(
        "2026-12-13 04:00:00.000 [Audio] audio-probe in=144000 out=144000 underrun=0(0.00%) overrun=0(0.00%) "
        "cushion=480(0.33%) drift_drop=1 drift_repeat=0 warmup_discard=0 peak=0.5000 rawPeak=0.1235\n"
        "2026-12-13 04:00:27.000 [Audio] audio-30s in=1440000 out=1440000 underrun=0(0.00%) overrun=0(0.00%) "
        "cushion=960(0.07%) drift_drop=2 drift_repeat=1 warmup_discard=37 concealed=512 let_go=256 peak=0.5000 "
        "rawPeak=0.1235\n"
        "unrelated line\n"
        "2026-12-13 04:00:31.000 [Audio] audio-parked in=192000 out=192000 underrun=240(0.12%) overrun=0(0.00%) "
        "cushion=0(0.00%) drift_drop=0 drift_repeat=0 warmup_discard=0 concealed=0 let_go=0 peak=0.5000\n"
        "2026-12-13 04:00:33.000 [Audio] audio-final in=288000 out=288000 underrun=480(0.17%) overrun=5(0.00%) "
        "cushion=480(0.17%) drift_drop=0 drift_repeat=3 warmup_discard=12 concealed=523 let_go=240 peak=0.5000 "
        "sdk_max=5000.0\u00b5s slow_in=4(own 1) slow_out=6(own 0)\n");
    EXPECT_EQ(a.metricsLines, 4);
    EXPECT_EQ(a.finalLines, 1);
    EXPECT_EQ(a.underrunFrames, 240 + 480);
    EXPECT_EQ(a.overrunFrames, 5);
    EXPECT_EQ(a.driftDrops, 3);
    EXPECT_EQ(a.driftRepeats, 4);
    EXPECT_EQ(a.warmUpDiscards, 49);
    EXPECT_EQ(a.concealedFrames, 512 + 523) << "a line without the count adds none";
    EXPECT_EQ(a.letGoFrames, 256 + 240) << "a line without the count adds none";
    EXPECT_EQ(a.losses(), (std::vector<std::string>{"the engine's output ran dry for 720 frames",
                              "the engine's ring overflowed by 5 frames"}));
}

// A microphone whose buffers the engine cannot take: every input callback
// fails to render, the watchdog says so with the status, and that is lost
// audio even though no metrics line shows an underrun.
TEST(EngineLog, RenderFailuresTheWatchdogReportedAreLostAudio)
{
    const EngineAccount a = account(
        "[Audio] audio-final in=0 out=1440000 underrun=0(0.00%) overrun=0(0.00%) cushion=1440000(100.00%) "
        "drift_drop=0 drift_repeat=0 warmup_discard=0 peak=0.0000\n"
        "[Pipeline] RT input watchdog: callbacks firing but all failing [latched errs: renderStatus=-10874 "
        "processCode=0 renderErrs=312 processErrs=0]. Reconfiguring pipeline.\n"
        "[Pipeline] RT output watchdog: input healthy but virtual-output callback frozen for 6s [latched output errs: "
        "code=-3 count=2]. Reconfiguring pipeline.\n");
    ASSERT_TRUE(a.input);
    EXPECT_EQ(a.input->status, -10874);
    EXPECT_EQ(a.input->renderErrors, 312);
    ASSERT_TRUE(a.output);
    EXPECT_EQ(a.output->code, -3);
    EXPECT_EQ(a.losses(), (std::vector<std::string>{
                              "the microphone's audio failed to render 312 times (last status -10874)",
                              "the virtual microphone's output failed 2 times (last code -3)"}));
}

TEST(EngineLog, ACleanRunLostNothing)
{
    const EngineAccount a = account("[Audio] audio-final in=480 out=480 underrun=0(0.00%) overrun=0(0.00%) "
                                    "cushion=0(0.00%) drift_drop=0 drift_repeat=0 warmup_discard=0 peak=0.1\n");
    EXPECT_EQ(a.metricsLines, 1);
    EXPECT_TRUE(a.losses().empty());
}

// A log whose engine never logged its last seconds cannot vouch for them.
TEST(EngineLog, WithoutAnEnginesLastLineTheAccountIsIncomplete)
{
    const std::string unvouched = "no engine logged its last seconds (no \"audio-final\" line: it never retired), "
                                  "so what it lost since its last metrics line is unknown";
    EXPECT_EQ(account("").losses(), std::vector<std::string>{unvouched});
    EXPECT_EQ(account("[Audio] audio-30s in=480 out=480 underrun=0(0.00%) overrun=0(0.00%) cushion=0(0.00%) "
                      "drift_drop=0 drift_repeat=0 warmup_discard=0 peak=0.1\n")
                  .losses(),
        std::vector<std::string>{unvouched});
}

} // namespace
} // namespace hushcaster::mainjob
