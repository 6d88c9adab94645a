/*
 * Turns events into commands for the caller to carry out, running no scan or timer itself. The
 * reducer decides what is needed, and this class decides when a scan may start: one at a time, not
 * while sleeping, and tagged with a generation so that outdated results can be recognised. Scan
 * requests are only marked as pending; a Drain event or a completed scan starts them.
 */
#include "hushcaster/monitors/VirtualMicDemandCoordinator.h"

namespace hushcaster {

using Coordinator = VirtualMicDemandCoordinator;
using Reducer = VirtualMicDemandReducer;

Coordinator::VirtualMicDemandCoordinator(Duration grace) : reducer_(grace) {}

void Coordinator::newGeneration()
{
    // A running scan keeps its slot but becomes stale: if it started in generation 3 and a Hint
    // moves this to 4, its completion frees the slot and its result never reaches the reducer.
    ++generation_;
    routinePending_ = false;
    finalPending_.reset();
}

void Coordinator::apply(const Reducer::Event& event, std::vector<Command>& commands)
{
    for (const auto& effect : reducer_.reduce(event)) {
        if (auto p = std::get_if<Reducer::Publish>(&effect)) {
            commands.push_back(Publish{p->demand});
        } else if (auto g = std::get_if<Reducer::ScheduleGrace>(&effect)) {
            commands.push_back(ScheduleGrace{g->epoch, g->after});
        } else if (auto s = std::get_if<Reducer::ScanNow>(&effect)) {
            if (sleeping_)
                continue;
            if (s->context.kind == ScanContext::Kind::routine)
                routinePending_ = true;
            else
                finalPending_ = s->context;
        }
    }
}

void Coordinator::startNext(std::vector<Command>& commands)
{
    if (sleeping_ || inFlight_)
        return;
    ScanContext context;
    // A pending context that is not routine goes first, and its scan uses up the routine request
    // as well.
    if (finalPending_) {
        context = *finalPending_;
        finalPending_.reset();
    } else if (routinePending_) {
        context = ScanContext::routine();
    } else {
        return;
    }
    // A confirming scan also answers a pending routine request.
    routinePending_ = false;
    ++nextScanSequence_;
    inFlight_ = ScanTicket{nextScanSequence_, generation_, context};
    commands.push_back(StartScan{*inFlight_});
}

std::vector<Coordinator::Command> Coordinator::handle(const Event& event)
{
    std::vector<Command> commands;
    if (stopped_)
        return commands;

    if (auto done = std::get_if<ScanCompleted>(&event)) {
        // Only the ticket in flight is accepted, so a repeated or unknown completion changes
        // nothing.
        if (!inFlight_ || *inFlight_ != done->ticket)
            return commands;
        inFlight_.reset();
        if (done->ticket.generation != generation_) {
            // Stale: the result means nothing now, but the slot is free.
            if (!sleeping_)
                startNext(commands);
            return commands;
        }
        // Any result but inactive cancels the waiting confirmation. This comes before the reducer
        // runs, so that a scan it asks for now is kept.
        if (done->result != VirtualMicProcessClassifier::Result::inactive)
            finalPending_.reset();
        commands.push_back(ScanAccepted{done->ticket});
        apply(Reducer::ScanCompleted{done->result, done->ticket.context}, commands);
        startNext(commands);
    } else if (auto g = std::get_if<GraceExpired>(&event)) {
        apply(Reducer::GraceExpired{g->epoch}, commands);
    } else if (auto s = std::get_if<SleepChanged>(&event)) {
        // Set before the reducer runs, because apply() drops scan requests while sleeping_ is
        // true.
        sleeping_ = s->sleeping;
        newGeneration();
        apply(Reducer::SleepChanged{s->sleeping}, commands);
    } else if (std::holds_alternative<RoutineRequested>(event)) {
        if (!sleeping_)
            routinePending_ = true;
    } else if (std::holds_alternative<Drain>(event)) {
        startNext(commands);
    } else if (std::holds_alternative<Hint>(event)) {
        newGeneration();
        apply(Reducer::Hint{}, commands);
    } else if (std::holds_alternative<Restart>(event)) {
        newGeneration();
        apply(Reducer::Restart{}, commands);
    } else if (std::holds_alternative<Stop>(event)) {
        // Stopping is final: every later event returns an empty command list.
        stopped_ = true;
        newGeneration();
        inFlight_.reset();
    }
    return commands;
}

} // namespace hushcaster
