// Reconfiguration by generation and engine retirement on virtual time with
// fake engines.

#include "PipelineRig.h"

#include <functional>
#include <regex>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using Strings = std::vector<std::string>;

// Exact call log of an engine that started and was retired to the end. Tests compare the whole
// vector, so an extra, missing or reordered call fails them: the output unit stops before the full
// teardown, and the outcome is recorded after it.
const std::vector<std::string> kRetiredCleanly{"start", "flushMetrics", "stopOutputUnit", "teardown(true)", "recordExternalTeardown(complete)"};

// Takes the first run of 36 uppercase hex digits and dashes after "ticket=", or an empty string
// when there is none. Tests read the ticket out of a logged line and build the expected text
// around it, and compare two tickets to tell retirements apart.
std::string ticketOf(const std::string& line)
{
    std::smatch m;
    return std::regex_search(line, m, std::regex("ticket=([0-9A-F-]{36})")) ? m[1].str() : std::string();
}

// Quarantines the running engine: its full teardown hangs past the 2-second
// deadline, and the replacement goes on.
void quarantineRunningEngine(PipelineRig& rig)
{
    // The hold stays on after this helper returns. The engine that replaces this one parks in its
    // own teardown too, until the caller uses release or releaseOne.
    rig.teardown.hold();
    rig.request();
    // Reaching 2 s is enough for the quarantine. The scenario that stops at 1900 ms stays below
    // the deadline and sees no replacement.
    rig.harness.runFor(2s);
}

// A row of the table: play receives a new rig whose engine 0 already runs as generation 1. An
// ASSERT that fails inside play leaves that lambda alone, and the later rows still run.
struct Scenario {
    const char* name;
    std::function<void(PipelineRig&)> play;
};

// Engines are numbered by the order in which they were made, generations by the requests. The two
// drift apart as soon as a request is overtaken before it builds something: in the first row
// generation 4 runs on engine 1.
TEST(PipelineRetirement, Scenarios)
{
    const Scenario scenarios[] = {
        {"a burst of changes commits exactly one engine, of the newest generation",
            [](PipelineRig& rig) {
                ASSERT_TRUE(rig.isActive(0));
                // The three requests share one turn of the main thread, so no generation can build
                // between them. Generation 1 goes to 4, and the log holds four reconfigure lines:
                // one from the first build and three from here.
                rig.onMain([&] {
                    for (int i = 0; i < 3; ++i)
                        rig.state->reconfigurePipeline(false);
                });
                EXPECT_EQ(rig.state->generation(), 4u);
                EXPECT_EQ(rig.reconfigureLines().size(), 4u);
                // Two engines for four generations: engine 0 of generation 1 and engine 1 of
                // generation 4.
                ASSERT_EQ(rig.madeEngines(), 2u) << "generations 2 and 3 ended at their first check";
                EXPECT_TRUE(rig.isActive(1));
                EXPECT_EQ(rig.engine(1).calls(), Strings{"start"});
                EXPECT_EQ(rig.engine(0).calls(), kRetiredCleanly);
                EXPECT_EQ(rig.state->status(), AppState::Status::running());
            }},
        {"a burst while the new engine starts retires it as stale and commits the newest",
            [](PipelineRig& rig) {
                // Engine 1 is made but parks in its start, so it is pending and not yet active.
                // That is the window in which the two requests below arrive.
                rig.requestWithStartHeld(); // generation 2
                ASSERT_EQ(rig.madeEngines(), 2u);
                EXPECT_EQ(rig.state->pendingAudioEngine(), rig.engines.made[1]);
                rig.onMainOnly([&] {
                    rig.state->reconfigurePipeline(false);
                    rig.state->reconfigurePipeline(false);
                });
                // With the start still held, time alone must not let generation 4 build: two
                // engines working on the same devices is what the wait prevents.
                rig.harness.runFor(1s);
                EXPECT_EQ(rig.madeEngines(), 2u)
                    << "generation 4 waits for generation 2 to end, though generation 3 between them was cancelled";
                // Engine 1's start now returns into a controller that has moved on to generation
                // 4. It goes through the full retirement, and engine 2 is made after that.
                rig.blocking.release();
                rig.harness.runUntilIdle();
                ASSERT_EQ(rig.madeEngines(), 3u);
                EXPECT_TRUE(rig.isActive(2));
                EXPECT_EQ(rig.engine(1).calls(),
                    (Strings{"start", "flushMetrics", "stopOutputUnit", "teardown(true)", "recordExternalTeardown(complete)"}));
                // Both slots that can own an engine outside the active one must be empty again; a
                // leftover here would mean that the stale engine is still held.
                EXPECT_EQ(rig.state->pendingAudioEngine(), nullptr);
                EXPECT_EQ(rig.state->abandoningAudioEngine(), nullptr);
            }},
        {"a full teardown that ends within 2 s is not quarantined",
            [](PipelineRig& rig) {
                rig.teardown.hold();
                rig.request();
                // 100 ms short of the deadline the replacement has not been made, so the engine
                // count is still 1.
                rig.harness.runFor(1900ms);
                EXPECT_EQ(rig.madeEngines(), 1u) << "the replacement waits for the teardown";
                rig.teardown.release();
                rig.harness.runUntilIdle();
                EXPECT_TRUE(rig.isActive(1));
                EXPECT_TRUE(rig.pipelineLines("quarantined").empty());
                // A teardown of 1.9 s counts as neither hanging nor slow, so both lines are
                // absent.
                EXPECT_TRUE(rig.pipelineLines("output-first teardown").empty());
            }},
        {"a full teardown of exactly 2 s is not reported as slow",
            [](PipelineRig& rig) {
                rig.teardown.hold();
                rig.request();
                // The two limits differ at the boundary: quarantineRunningEngine relies on exactly
                // 2 s being enough to quarantine, whereas the line about a slow teardown needs
                // more than 2 s.
                rig.harness.runFor(2s);
                rig.teardown.release();
                rig.harness.runUntilIdle();
                EXPECT_TRUE(rig.pipelineLines("output-first teardown").empty());
            }},
        {"a start under way at termination is retired, never committed",
            [](PipelineRig& rig) {
                rig.requestWithStartHeld();
                ASSERT_EQ(rig.madeEngines(), 2u);
                // The notification arrives while engine 1 is parked in its start. Releasing the
                // start afterwards makes it finish successfully in a controller that is ending,
                // which must then retire the engine instead of committing it.
                rig.onMain([&] { rig.applicationNotifications.post(platform::NSApplicationWillTerminateNotification); });
                rig.blocking.release();
                rig.harness.runUntilIdle();
                EXPECT_EQ(rig.state->audioEngine(), nullptr);
                EXPECT_EQ(rig.engine(1).calls(), kRetiredCleanly);
                // Ending the application is no failure: the abandoned start leaves neither an
                // error status nor a notification to the user.
                EXPECT_FALSE(rig.state->status().isError()) << rig.state->status().message();
                EXPECT_TRUE(rig.notifications.requests.empty());
            }},
        {"a teardown hanging past 2 s is quarantined and judged when it ends",
            [](PipelineRig& rig) {
                rig.onMain([&] { rig.state->setIsDenoising(true); }); // neural pipeline cached
                quarantineRunningEngine(rig);
                const Strings quarantined = rig.pipelineLines("quarantined output-silent engine");
                ASSERT_EQ(quarantined.size(), 1u);
                const std::string ticket = ticketOf(quarantined[0]);
                // The active count includes the engine just quarantined, hence 1 for the first.
                EXPECT_EQ(quarantined[0],
                    "quarantined output-silent engine ticket=" + ticket + " reason=reconfigure generation 2 active=1");
                EXPECT_TRUE(rig.isActive(1)) << "the replacement went on";
                EXPECT_EQ(rig.state->quarantinedEngineStopCount(), 1u);
                EXPECT_EQ(rig.state->suppressorCacheSize(), 1u) << "emptied at the quarantine, refilled by the build";

                // One more second on top of the 2 s before the quarantine gives the "took 3s"
                // below: the time runs from the start of the retirement and not from the
                // quarantine.
                rig.harness.runFor(1s);
                rig.teardown.release();
                rig.harness.runUntilIdle();
                EXPECT_EQ(rig.pipelineLines("quarantined engine teardown completed"),
                    Strings{"quarantined engine teardown completed ticket=" + ticket
                        + " reason=reconfigure generation 2 remaining=0"});
                EXPECT_EQ(rig.pipelineLines("output-first teardown"),
                    Strings{"output-first teardown reason=reconfigure generation 2 took 3s"});
                // The slot is given back once the teardown has ended with its proof, and
                // "remaining=0" in the line above agrees with this count.
                EXPECT_EQ(rig.state->quarantinedEngineStopCount(), 0u);
                // Quarantine changes when the teardown is judged, not what is called: the log
                // equals that of an undisturbed retirement.
                EXPECT_EQ(rig.engine(0).calls(), kRetiredCleanly);
            }},
        {"a third replacement waits for capacity and proceeds when one teardown completes",
            [](PipelineRig& rig) {
                quarantineRunningEngine(rig); // engine 0, engine 1 runs
                // Engine 1 is retired in its turn while engine 0 still hangs. After 2 s both
                // places are taken, so generation 3 may not build although no engine is active.
                rig.request();
                rig.harness.runFor(2s); // engine 1 quarantined too
                EXPECT_EQ(rig.pipelineLines("replacement paused by quarantine backpressure"),
                    Strings{"replacement paused by quarantine backpressure active=2"});
                EXPECT_EQ(rig.madeEngines(), 2u);
                EXPECT_EQ(rig.state->audioEngine(), nullptr);
                EXPECT_EQ(rig.state->quarantineCapacityWaiterCount(), 1u);
                // The wait for capacity has no deadline of its own: 30 s later there are still two
                // engines and no third.
                rig.harness.runFor(30s);
                EXPECT_EQ(rig.madeEngines(), 2u) << "still waiting";

                rig.teardown.releaseOne(); // engine 0's teardown ends with a complete proof
                rig.harness.runUntilIdle();
                ASSERT_EQ(rig.madeEngines(), 3u);
                EXPECT_TRUE(rig.isActive(2));
                // Engine 0 left and engine 1 still hangs, so one place stays taken while engine 2
                // runs.
                EXPECT_EQ(rig.state->quarantinedEngineStopCount(), 1u);
            }},
        {"an output stop that fails waits for the full teardown however long it takes",
            [](PipelineRig& rig) {
                // A failed output stop means the old engine may still be audible. The 2-second
                // deadline then does not apply, as quarantine is meant for engines whose output is
                // silent; after 10 s there is still no replacement.
                rig.engine(0).outputStopStatus = -50;
                rig.teardown.hold();
                rig.request();
                rig.harness.runFor(10s);
                EXPECT_EQ(rig.pipelineLines("output stop failed"),
                    Strings{"output stop failed status=-50 reason=reconfigure generation 2; awaiting full teardown "
                            "before replacement"});
                EXPECT_TRUE(rig.pipelineLines("quarantined").empty());
                EXPECT_EQ(rig.madeEngines(), 1u);
                rig.teardown.release();
                rig.harness.runUntilIdle();
                EXPECT_TRUE(rig.isActive(1));
            }},
        {"an unprovable teardown closes the controller and every later request republishes it",
            [](PipelineRig& rig) {
                // The two flags are outputSilenced and inputQuiesced, in that order, as the logged
                // line shows. One false flag is enough to block replacements until the process
                // exits.
                rig.engine(0).teardownProof = {true, false};
                rig.request();
                const Strings unsafe = rig.pipelineLines("completed bounded teardown");
                ASSERT_EQ(unsafe.size(), 1u);
                EXPECT_EQ(unsafe[0],
                    "completed bounded teardown lacks safety proof ticket=" + ticketOf(unsafe[0])
                        + " reason=reconfigure generation 2 outputSilenced=true inputQuiesced=false; replacement "
                          "blocked until process exit");
                EXPECT_EQ(rig.state->status(), AppState::Status::error(kUnsafeText));
                // Generation 1 was the first build, 2 the request, and 3 comes from closing the
                // controller, which makes work of generation 2 stale.
                EXPECT_EQ(rig.state->generation(), 3u) << "the fail-closed path advanced it";
                EXPECT_EQ(rig.state->unsafeRetirementCount(), 1u);
                EXPECT_EQ(rig.madeEngines(), 1u);

                // Wiping the error first shows that the next request publishes it anew; otherwise
                // the old status would satisfy the check below.
                rig.onMain([&] { rig.state->setStatus(AppState::Status::idle()); });
                rig.request();
                // 20 s is past the 15-second startup deadline. A refused request must not leave
                // that deadline armed, or the startup warning would appear for a start that does
                // not exist.
                rig.harness.runFor(20s);
                EXPECT_EQ(rig.state->status(), AppState::Status::error(kUnsafeText));
                EXPECT_EQ(rig.madeEngines(), 1u);
                EXPECT_EQ(rig.state->pipelineStartWarning(), std::nullopt);
            }},
        {"a late unprovable quarantined teardown silences the active engine and retires it",
            [](PipelineRig& rig) {
                quarantineRunningEngine(rig);
                ASSERT_TRUE(rig.isActive(1));
                // The proof is changed while engine 0 is parked in its teardown, since it is
                // judged at the end. Here the output is the part that could not be proven silent.
                rig.engine(0).teardownProof = {false, true};
                // Just engine 0 is let go. Engine 1's teardown still parks, so the checks below
                // see it already muted and detached but not yet torn down.
                rig.teardown.releaseOne();
                rig.harness.runUntilIdle();
                const Strings late = rig.pipelineLines("late quarantined teardown");
                ASSERT_EQ(late.size(), 1u);
                const std::string ticket = ticketOf(late[0]);
                // Muting comes before the teardown has finished, so the active engine is silent
                // even if its own teardown hangs as well.
                EXPECT_EQ(rig.engine(1).muteState().load(), 1);
                EXPECT_EQ(rig.state->audioEngine(), nullptr);
                EXPECT_EQ(rig.state->outputDelayMs(), 0);
                EXPECT_EQ(rig.state->status(), AppState::Status::error(kUnsafeText));
                EXPECT_EQ(rig.state->quarantinedEngineStopCount(), 1u) << "the slot is never freed";
                // Engine 1's teardown may end now. It was given a ticket of its own, which the
                // comparison below tells from engine 0's.
                rig.teardown.release();
                rig.harness.runUntilIdle();
                const Strings done = rig.pipelineLines("fail-closed active teardown completed");
                ASSERT_EQ(done.size(), 1u);
                EXPECT_NE(ticketOf(done[0]), ticket);
                EXPECT_EQ(rig.state->unsafePublishedShutdownCount(), 0u);
                EXPECT_EQ(rig.engine(1).calls(), (Strings{"start", "flushMetrics", "stopOutputUnit", "teardown(true)",
                                                     "recordExternalTeardown(complete)"}));
            }},
        {"a waiting replacement ends when a quarantined teardown completes without proof",
            [](PipelineRig& rig) {
                quarantineRunningEngine(rig);
                rig.request();
                rig.harness.runFor(2s);
                ASSERT_EQ(rig.state->quarantineCapacityWaiterCount(), 1u);
                // Set before engine 0's teardown is released. Its end wakes the replacement
                // waiting for capacity, but to give up and not to build: the waiter count drops to
                // 0 and the engine count stays at 2.
                rig.engine(0).teardownProof = {true, false};
                rig.teardown.releaseOne();
                rig.harness.runUntilIdle();
                EXPECT_EQ(rig.state->quarantineCapacityWaiterCount(), 0u);
                EXPECT_EQ(rig.madeEngines(), 2u) << "nothing is built once the controller is closed";

                rig.onMain([&] { rig.state->setStatus(AppState::Status::idle()); });
                rig.request();
                // 16 s is just past the 15-second startup deadline, so a deadline left armed by
                // the refused request would show up in the warning and in the log line.
                rig.harness.runFor(16s);
                EXPECT_EQ(rig.state->status(), AppState::Status::error(kUnsafeText)) << "republished";
                EXPECT_EQ(rig.state->pipelineStartWarning(), std::nullopt);
                EXPECT_TRUE(rig.pipelineLines("Pipeline generation").empty());
                EXPECT_EQ(rig.madeEngines(), 2u);
            }},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A rig per row keeps held teardowns, generations and log lines from reaching the next
        // row.
        PipelineRig rig;
        s.play(rig);
    }
}

// Each retirement names its cause; the line of a slow teardown carries it.
TEST(PipelineRetirement, EachRetirementNamesItsReason)
{
    struct Case {
        const char* name;
        std::function<void(PipelineRig&)> retire; // with the teardowns held
        // Used twice: as expected text and, in the loop, to choose how the rig is set up. A reason
        // that is renamed must be changed in both places.
        std::string reason;
    };
    const Case cases[] = {
        {"a reconfiguration", [](PipelineRig& rig) { rig.request(); }, "reconfigure generation 2"},
        {"a failed start",
            [](PipelineRig& rig) {
                // Engine 1 is already parked in its start here, so the error takes effect when the
                // release lets the start return.
                rig.engine(1).startError = AudioEngineError(AudioEngineError::outputAudioUnitUnavailable{});
                rig.blocking.release();
            },
            "failed start generation 2"},
        {"a start overtaken by a newer request",
            [](PipelineRig& rig) {
                // The request goes in before the release, so the start succeeds for a generation
                // that is no longer the newest.
                rig.onMainOnly([&] { rig.state->reconfigurePipeline(false); });
                rig.blocking.release();
            },
            "stale started generation 2"},
        {"the application's termination",
            [](PipelineRig& rig) {
                rig.onMain([&] { rig.applicationNotifications.post(platform::NSApplicationWillTerminateNotification); });
            },
            "application termination"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRig rig;
        // Two rows retire the running engine 0. The other two retire engine 1 around its start and
        // need that start parked first.
        const bool startHeld = c.reason != "reconfigure generation 2" && c.reason != "application termination";
        if (startHeld)
            rig.requestWithStartHeld(); // engine 0 retired, engine 1 starting
        // Held after requestWithStartHeld on purpose: engine 0's teardown is over by then, so the
        // one that hangs, and is logged as slow, belongs to the retirement under test.
        rig.teardown.hold();
        c.retire(rig);
        rig.harness.runUntilIdle();
        // 3 s is above the 2-second limit for a slow teardown, which makes the controller write
        // the line that carries the reason.
        rig.harness.runFor(3s);
        rig.teardown.release();
        rig.harness.runUntilIdle();
        EXPECT_EQ(rig.pipelineLines("output-first teardown reason=" + c.reason + " took"),
            Strings{"output-first teardown reason=" + c.reason + " took 3s"});
        if (c.reason == "application termination") {
            // Termination also keeps a record of its stop, and that record must give the same
            // reason as the log.
            ASSERT_TRUE(rig.state->terminationStopTransaction());
            EXPECT_EQ(rig.state->terminationStopTransaction()->reason, c.reason);
        }
    }
}

// The termination's teardown hangs past the controller's end: it reads none
// of the controller's clocks then, as they may be gone too.
TEST(PipelineRetirement, AHungTeardownOutlivesTheControllerAndItsClocks)
{
    ControllerRig rig;
    rig.addVirtualMic();
    rig.addInput("Mic", "MacBook Pro Microphone");
    rig.defaults.seed(settings::kDidInitialLoginRegistration, true);
    rig.defaults.seed(settings::kSelectedAECMode, std::string("off"));
    // These clocks are separate from the rig's so that they can be destroyed while the teardown is
    // still parked.
    auto clocks = std::make_unique<platform::VirtualClocks>();
    std::shared_ptr<AppState> state;
    rig.onMain([&] { state = AppState::make(true, rig.services(clocks.get())); });
    rig.harness.runFor(1s); // the first build, 0.4 s in
    ASSERT_EQ(rig.engines.made.size(), 1u);
    const auto engine = rig.engines.made[0];
    ASSERT_EQ(state->audioEngine(), engine);

    rig.teardown.hold();
    rig.onMain([&] { rig.applicationNotifications.post(platform::NSApplicationWillTerminateNotification); });
    ASSERT_TRUE(state->terminationStopTransaction());
    const std::weak_ptr<AppState> gone = state;
    // Drops the test's last strong reference on the main thread. The expired weak pointer then
    // proves that the parked teardown does not keep the controller alive.
    rig.onMain([&] { state.reset(); });
    ASSERT_TRUE(gone.expired());
    // Time passes the 2-second deadline with no controller left to act on it; after that the
    // clocks go too, and only then does the teardown end.
    clocks->advance(5s);
    clocks.reset();
    rig.teardown.release();
    rig.harness.runUntilIdle();
    // The retirement still runs to its last step and records a complete teardown without its
    // controller.
    EXPECT_EQ(engine->calls(), kRetiredCleanly);
}

TEST(PipelineRetirement, TheStartupWarningAppearsOnlyWhenAStartTakesLongerThanFifteenSeconds)
{
    // Generation 2: the bootstrap's request, 0.4 s after launch, restarts the deadline.
    const std::string deadlineLine = "Pipeline generation 2 exceeded startup deadline; native owner retained";
    // One duration on each side of the 15-second limit.
    for (auto startTakes : {14s, 16s}) {
        SCOPED_TRACE(startTakes.count());
        PipelineRig rig(false);
        // Held before the microphone is chosen, so that the very first start is caught.
        rig.blocking.hold();
        rig.chooseMicrophone();
        ASSERT_EQ(rig.blocking.parked(), 1u) << "the start hangs";
        rig.harness.runFor(400ms);
        // Splits the wait to catch a warning that comes early. For 16 s it stops at 14.9 s,
        // checks, and runs the other 1.1 s; for 14 s the first part is the whole wait and the
        // second is zero.
        const std::chrono::milliseconds beforeDeadline = std::min<std::chrono::milliseconds>(startTakes, 14900ms);
        rig.harness.runFor(beforeDeadline);
        EXPECT_EQ(rig.state->pipelineStartWarning(), std::nullopt);
        rig.harness.runFor(startTakes - beforeDeadline);
        const bool late = startTakes > 15s;
        EXPECT_EQ(rig.state->pipelineStartWarning(), late ? std::optional(kStartWarning) : std::nullopt);
        EXPECT_EQ(rig.pipelineLines("Pipeline generation"), late ? Strings{deadlineLine} : Strings{});
        EXPECT_EQ(rig.state->status(), AppState::Status::starting()) << "the start goes on";
        rig.blocking.release();
        // Long enough for the 14-second row to pass its 15-second mark as well: a start that
        // finished in time must have disarmed the deadline.
        rig.harness.runFor(20s);
        EXPECT_TRUE(rig.isActive(0));
        EXPECT_EQ(rig.state->pipelineStartWarning(), std::nullopt) << "cleared when the generation finished";
        EXPECT_EQ(rig.pipelineLines("Pipeline generation").size(), late ? 1u : 0u);
    }
}

} // namespace
} // namespace hushcaster
