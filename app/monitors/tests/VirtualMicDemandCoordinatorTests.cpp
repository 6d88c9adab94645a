/*
 * Drives the demand coordinator as a plain state machine: events go into handle and the returned
 * commands are compared, with no clock, thread or audio involved. Requests are only noted; a
 * Drain, or the return of the scan in flight, turns them into the next StartScan. A result counts
 * if its ticket is the one in flight and carries the current generation. The table checks exact
 * command lists step by step, and the random walks hold the same rules against a small model over
 * long event streams.
 */
#include "hushcaster/monitors/VirtualMicDemandCoordinator.h"

#include "DemandPrinters.h"

#include <gtest/gtest.h>

#include <random>

namespace hushcaster {
namespace {

using namespace std::chrono_literals;
using C = VirtualMicDemandCoordinator;
using Demand = C::Demand;
using Ctx = C::ScanContext;
using Res = VirtualMicProcessClassifier::Result;
using Commands = std::vector<C::Command>;

// Handed to the coordinator and expected back in ScheduleGrace. No time passes in these tests: the
// end of a grace period is an event like the others.
constexpr C::Duration kGrace = 15s;

C::ScanTicket ticket(std::uint64_t sequence, std::uint64_t generation, Ctx context = Ctx::routine())
{
    return {sequence, generation, context};
}
// Pairs a result with a ticket of the test's choice, so stale and wrong answers are as easy to
// send as right ones.
C::Event done(C::ScanTicket t, Res r) { return C::ScanCompleted{t, r}; }
// These objects may be initialized at run time, which happens in order of definition. The step
// tables copy them and must therefore stay below them.
const C::Event kPoll = C::RoutineRequested{};
const C::Event kDrain = C::Drain{};
const C::Event kHint = C::Hint{};
const C::Event kRestart = C::Restart{};
const C::Event kStop = C::Stop{};
const C::Event kSleep = C::SleepChanged{true};
const C::Event kWake = C::SleepChanged{false};
// The epoch says which grace period the timer belonged to; an old number stands for a timer that
// fires late.
C::Event expired(std::uint64_t epoch) { return C::GraceExpired{epoch}; }

C::Command start(C::ScanTicket t) { return C::StartScan{t}; }
C::Command accepted(C::ScanTicket t) { return C::ScanAccepted{t}; }
C::Command publish(Demand d) { return C::Publish{d}; }
C::Command grace(std::uint64_t epoch) { return C::ScheduleGrace{epoch, kGrace}; }

// One event with the complete list of commands it must return, in order. An empty list demands
// that nothing is returned.
struct Step {
    C::Event event;
    Commands expected;
};
using Steps = std::vector<Step>;

// Takes the left side by value, so appending to the shared prefix kActiveThenGrace leaves the
// constant as it is.
Steps operator+(Steps a, const Steps& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// From a new coordinator: the start-up restart, a first scan that sees a
// recorder (#1), then three polled scans that see nobody (#2..#4) and start
// grace period 1. Generation 1 throughout.
const Steps kActiveThenGrace = {
    {kRestart, {}},
    {kDrain, {start(ticket(1, 1))}},
    {done(ticket(1, 1), Res::active), {accepted(ticket(1, 1)), publish(Demand::active)}},
    {kPoll, {}}, {kDrain, {start(ticket(2, 1))}}, {done(ticket(2, 1), Res::inactive), {accepted(ticket(2, 1))}},
    {kPoll, {}}, {kDrain, {start(ticket(3, 1))}}, {done(ticket(3, 1), Res::inactive), {accepted(ticket(3, 1))}},
    {kPoll, {}}, {kDrain, {start(ticket(4, 1))}},
    {done(ticket(4, 1), Res::inactive), {accepted(ticket(4, 1)), grace(1)}},
};

// The name also becomes the googletest name, so it has to be unique within the table and free of
// spaces and punctuation.
struct Case {
    const char* name;
    Steps steps;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}


class CoordinatorSequences : public testing::TestWithParam<Case> {};

// The steps share one coordinator, so a wrong step can make later ones fail too; the lowest step
// index in the output is the one to look at.
TEST_P(CoordinatorSequences, YieldTheCommandsOfEachStep)
{
    C coordinator(kGrace);
    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        EXPECT_EQ(coordinator.handle(steps[i].event), steps[i].expected);
    }
}

// Context that the confirming scan of grace period 1 must carry; an otherwise equal routine ticket
// does not match it.
const Ctx kFinal1 = Ctx::graceFinal(1);

// Sequence numbers count started scans. The generation goes up with a restart, a hint and each
// sleep or wake event, but not with a poll or the end of a grace period. After kActiveThenGrace it
// is 1, so sleep and wake make it 3 and the next scan is ticket(5, 3). Publish appears when the
// demand changes: a second active result is accepted without one, and a restart while the demand
// is still unknown returns an empty list.
const Case kCases[] = {
    {"RequestsMergeIntoOneScanAtATime",
        {{kPoll, {}}, {kPoll, {}}, {kDrain, {start(ticket(1, 0))}}, {kPoll, {}}, {kDrain, {}},
            {done(ticket(1, 0), Res::active), {accepted(ticket(1, 0)), publish(Demand::active), start(ticket(2, 0))}},
            {done(ticket(2, 0), Res::active), {accepted(ticket(2, 0))}}, {kDrain, {}}}},
    {"ConfirmingScanGoesFirstAndAnswersThePoll",
        kActiveThenGrace
            + Steps{{expired(1), {}}, {kPoll, {}}, {kDrain, {start(ticket(5, 1, kFinal1))}},
                {done(ticket(5, 1, kFinal1), Res::inactive), {accepted(ticket(5, 1, kFinal1)), publish(Demand::inactive)}},
                {kDrain, {}}}},
    {"GraceExpiryDoesNotRaiseTheGeneration",
        kActiveThenGrace
            + Steps{{kPoll, {}}, {kDrain, {start(ticket(5, 1))}}, {expired(1), {}},
                // The routine scan still counts; an inactive result keeps the
                // confirming scan, which starts in the same list.
                {done(ticket(5, 1), Res::inactive), {accepted(ticket(5, 1)), start(ticket(6, 1, kFinal1))}}}},
    {"ActiveRoutineResultDropsPendingConfirmingScan",
        kActiveThenGrace
            + Steps{{kPoll, {}}, {kDrain, {start(ticket(5, 1))}}, {expired(1), {}},
                {done(ticket(5, 1), Res::active), {accepted(ticket(5, 1))}}, {kDrain, {}}}},
    {"UnavailableRoutineResultDropsPendingConfirmingScan",
        kActiveThenGrace
            + Steps{{kPoll, {}}, {kDrain, {start(ticket(5, 1))}}, {expired(1), {}},
                {done(ticket(5, 1), Res::unavailable), {accepted(ticket(5, 1))}}, {kDrain, {}}}},
    {"HintDuringScanDropsItsResultAndRescansAtOnce",
        {{kRestart, {}}, {kDrain, {start(ticket(1, 1))}}, {kHint, {}},
            {done(ticket(1, 1), Res::active), {start(ticket(2, 2))}},
            {done(ticket(2, 2), Res::active), {accepted(ticket(2, 2)), publish(Demand::active)}}}},
    {"RestartDegradesActiveAndStaleResultIsDropped",
        kActiveThenGrace
            + Steps{{kPoll, {}}, {kDrain, {start(ticket(5, 1))}}, {kRestart, {publish(Demand::unknown)}},
                {done(ticket(5, 1), Res::active), {start(ticket(6, 2))}}}},
    {"OnlyTheExactInFlightTicketCompletes",
        {{kRestart, {}}, {kDrain, {start(ticket(1, 1))}}, {done(ticket(1, 1, kFinal1), Res::active), {}},
            {done(ticket(1, 0), Res::active), {}}, {done(ticket(2, 1), Res::active), {}},
            {done(ticket(1, 1), Res::active), {accepted(ticket(1, 1)), publish(Demand::active)}},
            {done(ticket(1, 1), Res::active), {}}}},
    {"SleepSilencesALateResultAndPolls",
        {{kRestart, {}}, {kDrain, {start(ticket(1, 1))}}, {kSleep, {}}, {done(ticket(1, 1), Res::active), {}},
            {kPoll, {}}, {kDrain, {}}, {kHint, {}}, {kDrain, {}}}},
    {"WakeScanStartsWhenTheScanFromBeforeSleepReturns",
        {{kRestart, {}}, {kDrain, {start(ticket(1, 1))}}, {kSleep, {}}, {kWake, {}},
            {done(ticket(1, 1), Res::active), {start(ticket(2, 3))}}}},
    {"WakePublishesUnknownAndScans",
        {{kPoll, {}}, {kDrain, {start(ticket(1, 0))}},
            {done(ticket(1, 0), Res::active), {accepted(ticket(1, 0)), publish(Demand::active)}}, {kSleep, {}},
            {kWake, {publish(Demand::unknown)}}, {kDrain, {start(ticket(2, 2))}}}},
    {"SleepEndsTheGracePeriod",
        kActiveThenGrace
            + Steps{{kSleep, {}}, {expired(1), {}}, {kWake, {publish(Demand::unknown)}},
                {kDrain, {start(ticket(5, 3))}}}},
    {"StopIsFinal",
        {{kRestart, {}}, {kDrain, {start(ticket(1, 1))}}, {kStop, {}}, {done(ticket(1, 1), Res::active), {}},
            {kPoll, {}}, {kDrain, {}}, {kRestart, {}}, {kWake, {}}, {expired(1), {}}, {kDrain, {}}}},
};

INSTANTIATE_TEST_SUITE_P(Table, CoordinatorSequences, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Coordinator, ReportsWhatTheMonitorNeedsToScheduleADrain)
{
    C c(kGrace);
    EXPECT_FALSE(c.wantsDrain());
    c.handle(kPoll);
    // A poll only marks the request; the caller has to send a Drain to get the scan.
    EXPECT_TRUE(c.routinePending());
    EXPECT_TRUE(c.wantsDrain());
    c.handle(kDrain);
    // Generation 0, because no restart, hint or sleep event came before.
    EXPECT_EQ(c.inFlight(), ticket(1, 0));
    EXPECT_FALSE(c.wantsDrain());
    c.handle(kSleep);
    EXPECT_TRUE(c.sleeping());
    c.handle(kStop);
    EXPECT_TRUE(c.stopped());
    // Stop forgets the scan in flight, so its late result matches no ticket.
    EXPECT_FALSE(c.inFlight());
}

// Random event streams, answering each started scan after a random delay and
// sometimes with a stale or wrong ticket: never two scans in flight, tickets
// carry the current generation, and only the in-flight ticket is accepted.
TEST(CoordinatorInvariants, OneScanAtATimeAndOnlyCurrentResultsCount)
{
    // A fixed seed, and std::mt19937 yields the same numbers on every platform, so a failing walk
    // can be repeated.
    std::mt19937 rng(1212);
    for (int walk = 0; walk < 200; ++walk) {
        C c(kGrace);
        // The test's own model of the coordinator, built from the events sent and the commands
        // returned and never read from the coordinator.
        std::uint64_t generation = 0;
        std::optional<C::ScanTicket> outstanding;
        std::uint64_t lastSequence = 0;
        bool sleeping = false, stopped = false;
        for (int step = 0; step < 400; ++step) {
            // Inactive is listed twice to make it half of the draws, since a grace period needs
            // several inactive results in a row.
            const auto result = std::array{Res::active, Res::inactive, Res::inactive, Res::unavailable}[rng() % 4];
            // Stays a Drain where a drawn case does not apply, such as a wrong ticket with no scan
            // open.
            C::Event event = kDrain;
            bool completesOutstanding = false;
            // Draws 0 to 6 disturb the run; 7 to 13, half of them, answer the open scan or ask for
            // a new one.
            switch (rng() % 14) {
            case 0: event = kHint; break;
            case 1: event = kRestart; break;
            case 2: event = C::SleepChanged{rng() % 2 == 0}; break;
            // Epochs 1 to 4 may name the running grace period, an ended one or one that has not
            // begun.
            case 3: event = expired(1 + rng() % 4); break;
            case 4: event = kPoll; break;
            // The generation is one too high, so this answer must not be accepted. The flag stays
            // false, and an acceptance would trip the assertion below.
            case 5:
                if (outstanding)
                    event = done(ticket(outstanding->sequence, outstanding->generation + 1, outstanding->context), result);
                break;
            // Leaves the first 351 steps of a walk without a stop, so the running state gets most
            // of the steps.
            case 6:
                if (step > 350)
                    event = kStop;
                break;
            default:
                if (outstanding) {
                    event = done(*outstanding, result);
                    completesOutstanding = true;
                } else {
                    event = rng() % 2 ? kDrain : kPoll;
                }
                break;
            }
            // The model counts a sleep event even if it repeats the present state, but none after
            // stop.
            if (auto s = std::get_if<C::SleepChanged>(&event); s && !stopped) {
                sleeping = s->sleeping;
                ++generation;
            }
            if (!stopped && (std::holds_alternative<C::Hint>(event) || std::holds_alternative<C::Restart>(event)))
                ++generation;
            // Copied before the reset below, because the ScanAccepted command is compared with it
            // later.
            const C::ScanTicket completed = completesOutstanding ? *outstanding : C::ScanTicket{};
            // Cleared before handle runs, because the same command list may already start the next
            // scan, which would otherwise look like a second one in flight.
            if (completesOutstanding)
                outstanding.reset();
            // Set before handle runs, so the Stop event itself must return no command either.
            if (std::holds_alternative<C::Stop>(event))
                stopped = true;

            for (const auto& command : c.handle(event)) {
                ASSERT_FALSE(stopped);
                if (auto s = std::get_if<C::StartScan>(&command)) {
                    ASSERT_FALSE(outstanding) << "two scans in flight";
                    ASSERT_FALSE(sleeping);
                    // The generation was raised before handle ran, so a scan started by this event
                    // must already carry the new number.
                    ASSERT_EQ(s->ticket.generation, generation);
                    ASSERT_EQ(s->ticket.sequence, lastSequence + 1);
                    lastSequence = s->ticket.sequence;
                    outstanding = s->ticket;
                } else if (auto a = std::get_if<C::ScanAccepted>(&command)) {
                    // Acceptance is allowed only in reply to the true ticket, and only if no event
                    // has raised the generation since that scan started.
                    ASSERT_TRUE(completesOutstanding);
                    ASSERT_EQ(a->ticket, completed);
                    ASSERT_EQ(a->ticket.generation, generation);
                }
            }
            // The model drops the open scan as the coordinator does, so later draws send drains
            // and polls into the stopped coordinator.
            if (stopped)
                outstanding.reset();
        }
    }
}

} // namespace
} // namespace hushcaster
