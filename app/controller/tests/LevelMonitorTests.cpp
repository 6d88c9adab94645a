/*
 * Checks the level meter on virtual time: first the conversion of a mean square to a level and to
 * decibels, then the sampling of a fake engine. Sampling needs both a visible popover and a live
 * engine, and the tests remove one or the other to see it stop. Ticks are counted from the
 * monitor's change notifications while the harness advances time. The monitor is used on the main
 * executor, and it owns neither the engine nor, through its timer, itself.
 */
#include "hushcaster/controller/LevelMonitor.h"
#include "hushcaster/controller/testing/FakePipelineEngine.h"

#include "platform/dispatch/Harness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace hushcaster {
namespace {

using namespace std::chrono_literals;
using testing::FakePipelineEngine;

TEST(LevelMonitor, LevelAndDbFsOfAMeanSquare)
{
    struct Case {
        float meanSquare;
        float level;
        float dbFs;
    };
    // The level is the square root, held to 0..1, and the decibels are 10 log10 of the mean
    // square: 0.01 gives 0.1 and -20. Decibels are not capped at the top, so 4.0 gives +6.02. At
    // 1e-10 the formula would give -100, but values up to and including that threshold report the
    // floor of -120. Negative and NaN inputs count as silence.
    const Case cases[] = {
        {4.0f, 1.0f, 6.0206f}, // clipping
        {1.0f, 1.0f, 0.0f},
        {0.01f, 0.1f, -20.0f},
        {1e-6f, 1e-3f, -60.0f},
        {1.0001e-10f, 1.00005e-5f, -99.99957f},
        {1e-10f, 1e-5f, -120.0f}, // the threshold is exclusive
        {0.0f, 0.0f, -120.0f},
        {-1.0f, 0.0f, -120.0f},
        {NAN, 0.0f, -120.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meanSquare);
        EXPECT_NEAR(LevelMonitor::level(c.meanSquare), c.level, 1e-6f);
        EXPECT_NEAR(LevelMonitor::dbFs(c.meanSquare), c.dbFs, 1e-4f);
    }
}

// The fixture holds the strong reference to the engine, so a test can end the engine's life by
// resetting it.
struct Meters : ::testing::Test {
    std::shared_ptr<LevelMonitor> make(bool diagnostics = true)
    {
        // The log callback checks level, category and the critical flag of every message, so the
        // tests compare only the texts.
        return LevelMonitor::make(diagnostics,
            {harness.main(), harness.scheduler(), [this](DiagLogger::Level level, std::string_view category,
                                                      std::string_view message, bool critical) {
                 EXPECT_EQ(level, DiagLogger::Level::info);
                 EXPECT_EQ(category, "UI");
                 EXPECT_FALSE(critical);
                 lines.emplace_back(message);
             }});
    }
    // Runs on the main executor, as everything of the monitor does.
    template <class F>
    void onMain(F fn)
    {
        harness.main().post(std::move(fn));
        harness.runUntilIdle();
    }
    int ticksDuring(std::shared_ptr<LevelMonitor>& monitor, platform::Duration d)
    {
        int ticks = 0;
        // The slot refers to a local counter, so it has to be disconnected before this method
        // returns.
        auto token = monitor->objectWillChange().connect([&] { ++ticks; });
        harness.runFor(d);
        monitor->objectWillChange().disconnect(token);
        // One second at 30 ticks sends 120 notifications, and 120 / 4 = 30. Publishing another
        // value per tick means changing this divisor.
        return ticks / 4; // four published values per tick
    }

    platform::Harness harness;
    std::vector<std::string> lines;
    std::shared_ptr<FakePipelineEngine> engine = std::make_shared<FakePipelineEngine>();
};

TEST_F(Meters, StartsSilentAndSamplesOnlyWhileVisibleWithAnEngine)
{
    auto monitor = make();
    EXPECT_EQ(monitor->inputHistory(), std::vector<float>(60, 0.0f));
    EXPECT_EQ(monitor->outputHistory(), std::vector<float>(60, 0.0f));
    EXPECT_EQ(monitor->inputDbFs(), -120.0f);
    EXPECT_FALSE(monitor->isPopoverVisible());

    // Visible without a pipeline: no timer.
    onMain([&] { monitor->setPopoverVisible(true); });
    EXPECT_FALSE(monitor->isTimerRunning());
    EXPECT_EQ(ticksDuring(monitor, 1s), 0);

    // The pipeline commits while visible: the committer ticks and starts the timer.
    engine->inputMeanSquare = 0.01f;
    // A mean square of 0.25 becomes a level of 0.5 and 10 log10(0.25) = -6.02 dB.
    engine->outputMeanSquare = 0.25f;
    // Setting the engine does not start sampling by itself, so the committer ticks once for an
    // immediate value and then starts the timer.
    onMain([&] {
        monitor->setEngine(engine);
        monitor->tick();
        monitor->startTimer();
    });
    EXPECT_EQ(ticksDuring(monitor, 1s), 30);
    EXPECT_FLOAT_EQ(monitor->inputHistory().back(), 0.1f);
    EXPECT_FLOAT_EQ(monitor->outputHistory().back(), 0.5f);
    EXPECT_NEAR(monitor->inputDbFs(), -20.0f, 1e-4f);
    EXPECT_NEAR(monitor->outputDbFs(), -6.0206f, 1e-4f);
    // The history keeps its 60 entries after 31 ticks: each new sample pushes out the oldest.
    EXPECT_EQ(monitor->inputHistory().size(), 60u);

    // Hidden: frozen at the last values, the engine kept.
    onMain([&] { monitor->setPopoverVisible(false); });
    EXPECT_EQ(ticksDuring(monitor, 1s), 0);
    EXPECT_FLOAT_EQ(monitor->inputHistory().back(), 0.1f);
    EXPECT_EQ(monitor->engine(), engine);

    // Shown again: sampling at once.
    onMain([&] { monitor->setPopoverVisible(true); });
    EXPECT_EQ(ticksDuring(monitor, 500ms), 15);

    // The first line says stopped although the popover was visible, because there was no engine
    // yet.
    EXPECT_EQ(lines, (std::vector<std::string>{"popover visible — level metering stopped",
                         "popover hidden — level metering stopped", "popover visible — level metering running"}));
}

TEST_F(Meters, ShowingTwiceStartsOneTimerAndLogsOnce)
{
    auto monitor = make();
    onMain([&] {
        monitor->setEngine(engine);
        monitor->setPopoverVisible(true);
        monitor->setPopoverVisible(true);
    });
    EXPECT_EQ(lines.size(), 1u);
    // A second timer would double this to 60.
    EXPECT_EQ(ticksDuring(monitor, 1s), 30);
}

TEST_F(Meters, StopShowsSilenceAndEndsSampling)
{
    auto monitor = make();
    // Full scale, so the silence after stop() cannot be mistaken for the engine's own reading.
    engine->inputMeanSquare = 1.0f;
    onMain([&] {
        monitor->setEngine(engine);
        monitor->setPopoverVisible(true);
    });
    harness.runFor(100ms);
    onMain([&] { monitor->stop(); });
    EXPECT_EQ(monitor->inputHistory(), std::vector<float>(60, 0.0f));
    EXPECT_EQ(monitor->outputHistory(), std::vector<float>(60, 0.0f));
    EXPECT_EQ(monitor->inputDbFs(), -120.0f);
    EXPECT_EQ(monitor->outputDbFs(), -120.0f);
    EXPECT_EQ(monitor->engine(), nullptr);
    // Stopping leaves the visibility flag alone, as it describes the popover and not the sampling.
    EXPECT_TRUE(monitor->isPopoverVisible());
    EXPECT_EQ(ticksDuring(monitor, 1s), 0);
    onMain([&] { monitor->stop(); }); // safe when stopped
}

TEST_F(Meters, AnEngineThatIsGoneIsNotRead)
{
    auto monitor = make(false);
    onMain([&] {
        monitor->setEngine(engine);
        monitor->setPopoverVisible(true);
    });
    // Frees the engine while the timer is running; the monitor's weak reference then yields null.
    engine.reset(); // retired and freed elsewhere
    // At 30 ticks a second, 200 ms would otherwise bring 6.
    EXPECT_EQ(ticksDuring(monitor, 200ms), 0);
    EXPECT_EQ(monitor->engine(), nullptr);
    EXPECT_TRUE(lines.empty()); // visibility diagnostics off
}

TEST_F(Meters, TheTimerDoesNotKeepTheMonitorAlive)
{
    auto monitor = make();
    std::weak_ptr<LevelMonitor> weak = monitor;
    onMain([&] {
        monitor->setEngine(engine);
        monitor->setPopoverVisible(true);
    });
    monitor.reset();
    // Expires at once, before any further time runs, so the pending timer holds no strong
    // reference.
    EXPECT_TRUE(weak.expired());
    harness.runFor(200ms); // no firing reaches a freed monitor
}

} // namespace
} // namespace hushcaster
