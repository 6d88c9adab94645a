/*
 * Drives the demand reducer with scripted event sequences and with random walks, and checks the
 * effects it returns for each event. In the scripted part one reducer takes all events of a case
 * in order, so what earlier steps left behind decides what later steps must yield. The random part
 * keeps its own small model of the newest epoch and of the confirming scan still awaited, and
 * holds the returned effects against it. No timer or scanner runs here: expiries and scan results
 * are plain events that the tests hand in.
 */
#include "hushcaster/monitors/VirtualMicDemandReducer.h"

#include "DemandPrinters.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace hushcaster {
namespace {

using namespace std::chrono_literals;
using R = VirtualMicDemandReducer;
using Demand = R::Demand;
using Res = VirtualMicProcessClassifier::Result;
using Effects = std::vector<R::Effect>;

// The reducer gets this at construction and has to hand it back in each ScheduleGrace effect.
// Nothing waits for it.
constexpr R::Duration kGrace = 15s;

R::Event routine(Res r) { return R::ScanCompleted{r, R::ScanContext::routine()}; }
// The epoch is free to choose, so a case can answer with a stale one, such as epoch 1 after grace
// 2 has begun.
R::Event confirming(Res r, std::uint64_t epoch) { return R::ScanCompleted{r, R::ScanContext::graceFinal(epoch)}; }
R::Event expired(std::uint64_t epoch) { return R::GraceExpired{epoch}; }
const R::Event kSleep = R::SleepChanged{true};
const R::Event kWake = R::SleepChanged{false};
const R::Event kHint = R::Hint{};
const R::Event kRestart = R::Restart{};

R::Effect publish(Demand d) { return R::Publish{d}; }
R::Effect grace(std::uint64_t epoch) { return R::ScheduleGrace{epoch, kGrace}; }
const R::Effect kScanRoutine = R::ScanNow{R::ScanContext::routine()};
R::Effect scanFinal(std::uint64_t epoch) { return R::ScanNow{R::ScanContext::graceFinal(epoch)}; }

// The expected list is complete and ordered: an empty list asserts that the event yields nothing,
// and a Publish listed before a ScanNow must also come first.
struct Step {
    R::Event event;
    Effects expected;
};
using Steps = std::vector<Step>;

Steps operator+(Steps a, const Steps& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A recorder is seen, then three inactive routine scans start grace `epoch`.
Steps activeThenGrace(std::uint64_t epoch, bool alreadyActive = false)
{
    // A Publish is expected only when the demand changes, so a second use within one case passes
    // alreadyActive and expects no effect here. The epoch has to be the one the reducer hands out
    // next: 1 on first use, 2 after one earlier grace.
    return Steps{{routine(Res::active), alreadyActive ? Effects{} : Effects{publish(Demand::active)}},
        {routine(Res::inactive), {}},
        {routine(Res::inactive), {}},
        {routine(Res::inactive), {grace(epoch)}}};
}

struct Case {
    const char* name;
    Steps steps;
    Demand finalDemand;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, and
// shows the case name instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}


class ReducerSequences : public testing::TestWithParam<Case> {};

TEST_P(ReducerSequences, YieldTheEffectsOfEachStep)
{
    const Case& c = GetParam();
    R reducer(kGrace);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        // A mismatch does not stop the case, so the trace gives the index of each failing step.
        // Look at the lowest index first, since later mismatches may only follow from it.
        SCOPED_TRACE(testing::Message() << "step " << i);
        EXPECT_EQ(reducer.reduce(c.steps[i].event), c.steps[i].expected);
    }
    EXPECT_EQ(reducer.currentDemand(), c.finalDemand);
}

// Two cases worth tracing. InterruptedCountStartsOver sends seven inactive scans: two, then an
// unavailable one, two more, then a hint, then three. Only the last run reaches three, and its
// grace gets epoch 1 because the broken runs used up no epoch. In SupersededGraceEpochsAreIgnored
// a hint ends grace 1 and the next run starts grace 2; from then on expiry 1 and confirming scan 1
// yield nothing, while expiry 2 requests the scan whose inactive result is published.
const Case kCases[] = {
    {"NewReducerAnswersRestartWithOneRoutineScan", {{kRestart, {kScanRoutine}}}, Demand::unknown},
    {"FirstRecordingScanPublishesActiveOnce",
        {{routine(Res::active), {publish(Demand::active)}}, {routine(Res::active), {}},
            {confirming(Res::active, 9), {}}},
        Demand::active},
    {"InactiveOnlyAfterThreeScansGraceAndConfirmingScan",
        activeThenGrace(1)
            + Steps{{routine(Res::inactive), {}}, // grace running: ignored
                {expired(1), {scanFinal(1)}},
                {routine(Res::inactive), {}}, // confirming scan awaited: ignored
                {confirming(Res::inactive, 1), {publish(Demand::inactive)}},
                {confirming(Res::inactive, 1), {}}, // phase is stable again
                {routine(Res::inactive), {}}, // already inactive: stays stable
                {routine(Res::inactive), {}},
                {routine(Res::inactive), {}}},
        Demand::inactive},
    {"InactiveScansFromUnknownAlsoStartGrace",
        {{routine(Res::inactive), {}}, {routine(Res::inactive), {}}, {routine(Res::inactive), {grace(1)}}},
        Demand::unknown},
    {"InterruptedCountStartsOver",
        Steps{{routine(Res::active), {publish(Demand::active)}}, {routine(Res::inactive), {}},
            {routine(Res::inactive), {}}, {routine(Res::unavailable), {}}, {routine(Res::inactive), {}},
            {routine(Res::inactive), {}}, {kHint, {kScanRoutine}}, {routine(Res::inactive), {}},
            {routine(Res::inactive), {}}, {routine(Res::inactive), {grace(1)}}},
        Demand::active},
    {"SupersededGraceEpochsAreIgnored",
        activeThenGrace(1)
            + Steps{{kHint, {kScanRoutine}}} + activeThenGrace(2, true)
            + Steps{{expired(1), {}}, {expired(2), {scanFinal(2)}}, {expired(2), {}},
                {confirming(Res::inactive, 1), {}}, {confirming(Res::inactive, 2), {publish(Demand::inactive)}}},
        Demand::inactive},
    {"ActiveResultEndsGraceAndLaterExpiryIsIgnored",
        activeThenGrace(1) + Steps{{routine(Res::active), {}}, {expired(1), {}}, {confirming(Res::inactive, 1), {}}},
        Demand::active},
    {"ActiveConfirmingScanKeepsDemandActive",
        activeThenGrace(1)
            + Steps{{expired(1), {scanFinal(1)}}, {confirming(Res::active, 1), {}}, {confirming(Res::inactive, 1), {}}},
        Demand::active},
    {"UnavailableConfirmingScanMakesDemandUnknown",
        activeThenGrace(1) + Steps{{expired(1), {scanFinal(1)}}, {confirming(Res::unavailable, 1), {publish(Demand::unknown)}}},
        Demand::unknown},
    {"UnavailableConfirmingScanOfOtherEpochIsIgnored",
        activeThenGrace(1)
            + Steps{{expired(1), {scanFinal(1)}}, {confirming(Res::unavailable, 7), {}},
                {confirming(Res::inactive, 1), {publish(Demand::inactive)}}},
        Demand::inactive},
    {"ExpiryWhileConfirmingScanPendingIsIgnored",
        activeThenGrace(1) + Steps{{expired(1), {scanFinal(1)}}, {expired(1), {}}},
        Demand::active},
    {"UnavailableRoutineLeavesActiveAlone", {{routine(Res::active), {publish(Demand::active)}}, {routine(Res::unavailable), {}}},
        Demand::active},
    {"UnavailableRoutineDegradesInactiveOnce",
        activeThenGrace(1)
            + Steps{{expired(1), {scanFinal(1)}}, {confirming(Res::inactive, 1), {publish(Demand::inactive)}},
                {routine(Res::unavailable), {publish(Demand::unknown)}}, {routine(Res::unavailable), {}}},
        Demand::unknown},
    {"HintDegradesOnlyInactive",
        activeThenGrace(1)
            + Steps{{kHint, {kScanRoutine}}, // active stays
                {routine(Res::inactive), {}}, {routine(Res::inactive), {}}, {routine(Res::inactive), {grace(2)}},
                {expired(2), {scanFinal(2)}}, {confirming(Res::inactive, 2), {publish(Demand::inactive)}},
                {kHint, {publish(Demand::unknown), kScanRoutine}}},
        Demand::unknown},
    {"RestartDegradesActive", {{routine(Res::active), {publish(Demand::active)}}, {kRestart, {publish(Demand::unknown), kScanRoutine}}},
        Demand::unknown},
    {"SleepIgnoresInactiveAndHintsButNotRecorders",
        Steps{{kSleep, {}}, {kSleep, {}}, {routine(Res::inactive), {}}, {routine(Res::inactive), {}},
            {routine(Res::inactive), {}}, {routine(Res::inactive), {}}, {kHint, {}},
            {routine(Res::unavailable), {}}, {routine(Res::active), {publish(Demand::active)}},
            {kRestart, {publish(Demand::unknown), kScanRoutine}}},
        Demand::unknown},
    {"SleepEndsGraceAndWakeRescans",
        activeThenGrace(1)
            + Steps{{kSleep, {}}, {expired(1), {}}, {kWake, {publish(Demand::unknown), kScanRoutine}}, {expired(1), {}},
                {routine(Res::inactive), {}}, {routine(Res::inactive), {}}, {routine(Res::inactive), {grace(2)}}},
        Demand::unknown},
    {"WakeWithoutSleepStillRescans",
        {{routine(Res::active), {publish(Demand::active)}}, {kWake, {publish(Demand::unknown), kScanRoutine}},
            {kWake, {kScanRoutine}}},
        Demand::unknown},
};

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReducerSequences, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Random walks through all inputs: `inactive` is published only by the
// inactive confirming scan of the newest grace period, and only right after
// its timer fired; epochs only grow; never more than two effects.
TEST(ReducerInvariants, InactiveNeedsTheNewestGracePeriodConfirmed)
{
    // The fixed seed gives the same walks on each run, so a failure can be repeated. One generator
    // serves all walks, which makes them differ from each other.
    std::mt19937 rng(20261212);
    for (int walk = 0; walk < 200; ++walk) {
        R reducer(kGrace);
        std::uint64_t newestEpoch = 0;
        std::optional<std::uint64_t> finalRequested; // last scanNow(graceFinal) not yet answered
        for (int step = 0; step < 300; ++step) {
            // Three of the five entries are inactive, and half of the events below are routine
            // scans (6 to 11 fall to the default), so the runs of three that start a grace period
            // come up often.
            const auto results = std::array{Res::active, Res::inactive, Res::inactive, Res::inactive, Res::unavailable};
            const Res res = results[rng() % results.size()];
            // Yields 1 up to newestEpoch, mixing stale and current epochs: with newestEpoch 3 it
            // gives 1, 2 or 3. The test for zero avoids a modulo by zero before the first grace
            // period.
            const std::uint64_t epoch = newestEpoch == 0 ? 1 : 1 + rng() % newestEpoch;
            R::Event event = kHint;
            switch (rng() % 12) {
            case 0: event = kSleep; break;
            case 1: event = kWake; break;
            case 2: event = kHint; break;
            case 3: event = kRestart; break;
            case 4: event = expired(epoch); break;
            case 5: event = confirming(res, epoch); break;
            default: event = routine(res); break;
            }
            // Has to be read before reduce(), which may change it; the Publish check below needs
            // the old value.
            const Demand before = reducer.currentDemand();
            const Effects effects = reducer.reduce(event);
            ASSERT_LE(effects.size(), 2u);
            const auto* scan = std::get_if<R::ScanCompleted>(&event);
            for (const auto& e : effects) {
                if (auto p = std::get_if<R::Publish>(&e)) {
                    ASSERT_NE(p->demand, before);
                    if (p->demand == Demand::inactive) {
                        // A failed ASSERT leaves the test, so the next line can dereference scan.
                        ASSERT_TRUE(scan && scan->result == Res::inactive);
                        ASSERT_EQ(scan->context, R::ScanContext::graceFinal(newestEpoch));
                        // Compared before the model is updated for this event, because the same
                        // scan also clears finalRequested further down. An empty optional never
                        // equals an epoch, so publishing without a pending request fails here.
                        ASSERT_EQ(finalRequested, newestEpoch);
                    }
                }
            }
            // What ends a requested confirming scan: anything but inactive or
            // unavailable results of other scans, and grace expiries.
            if (scan) {
                // An active result ends the wait whatever its context. Unavailable ends it from a
                // routine scan or from the awaited one: with epoch 2 awaited, an unavailable
                // confirming scan for epoch 1 leaves it pending.
                if (scan->result == Res::active
                    || (scan->result == Res::unavailable && scan->context.kind == R::ScanContext::Kind::routine)
                    || (finalRequested && scan->context == R::ScanContext::graceFinal(*finalRequested)))
                    finalRequested.reset();
            } else if (!std::holds_alternative<R::GraceExpired>(event)) {
                // Reached for sleep, wake, hint and restart. An expiry is left out because a stale
                // or repeated one must not cancel the scan already requested.
                finalRequested.reset();
            }
            for (const auto& e : effects) {
                if (auto g = std::get_if<R::ScheduleGrace>(&e)) {
                    // Stricter than growing: each grace period takes the next number, starting at
                    // 1, with no gaps even after cancelled ones.
                    ASSERT_EQ(g->epoch, newestEpoch + 1);
                    ASSERT_EQ(g->after, kGrace);
                    newestEpoch = g->epoch;
                } else if (auto s = std::get_if<R::ScanNow>(&e); s && s->context.kind == R::ScanContext::Kind::graceFinal) {
                    // An expiry for an older epoch must not request a scan, so a request can only
                    // carry the newest one.
                    ASSERT_EQ(s->context.epoch, newestEpoch);
                    finalRequested = s->context.epoch;
                }
            }
        }
    }
}

} // namespace
} // namespace hushcaster
