#pragma once

#include "hushcaster/monitors/VirtualMicDemandReducer.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace hushcaster {

// Turns the demand reducer's wish for scans into a strictly serial sequence
// of scans: at most one in flight, each with a ticket; results of scans
// started before the last change of circumstances (a new generation) are
// dropped; the confirming scan at the end of a grace period goes before
// routine scans. Requests arriving while a scan runs merge into one pending
// routine scan and one pending confirming scan.
//
// A pure value: each handle() call mutates it and returns an ordered list of
// commands that the monitor executes. Runs on the main actor inside the
// monitor. After `Stop` it is inert for good.
class VirtualMicDemandCoordinator {
public:
    using Demand = VirtualMicDemandReducer::Demand;
    using ScanContext = VirtualMicDemandReducer::ScanContext;
    using Duration = VirtualMicDemandReducer::Duration;

    struct ScanTicket {
        std::uint64_t sequence = 0;
        std::uint64_t generation = 0;
        ScanContext context;
        friend bool operator==(const ScanTicket&, const ScanTicket&) = default;
    };

    // Commands.
    struct StartScan {
        ScanTicket ticket;
        friend bool operator==(const StartScan&, const StartScan&) = default;
    };
    // The finished scan of this ticket counts: report from its data.
    struct ScanAccepted {
        ScanTicket ticket;
        friend bool operator==(const ScanAccepted&, const ScanAccepted&) = default;
    };
    struct ScheduleGrace {
        std::uint64_t epoch;
        Duration after;
        friend bool operator==(const ScheduleGrace&, const ScheduleGrace&) = default;
    };
    struct Publish {
        Demand demand;
        friend bool operator==(const Publish&, const Publish&) = default;
    };
    using Command = std::variant<StartScan, ScanAccepted, ScheduleGrace, Publish>;

    // Inputs.
    struct ScanCompleted {
        ScanTicket ticket;
        VirtualMicProcessClassifier::Result result;
    };
    struct GraceExpired {
        std::uint64_t epoch;
    };
    struct SleepChanged {
        bool sleeping;
    };
    struct RoutineRequested {};
    struct Drain {};
    struct Hint {};
    struct Restart {};
    struct Stop {};
    using Event = std::variant<ScanCompleted, GraceExpired, SleepChanged, RoutineRequested, Drain, Hint, Restart, Stop>;

    explicit VirtualMicDemandCoordinator(Duration grace);

    std::vector<Command> handle(const Event& event);

    Demand currentDemand() const { return reducer_.currentDemand(); }
    bool stopped() const { return stopped_; }
    bool sleeping() const { return sleeping_; }
    const std::optional<ScanTicket>& inFlight() const { return inFlight_; }
    bool routinePending() const { return routinePending_; }
    const std::optional<ScanContext>& finalPending() const { return finalPending_; }
    // True when a drain would start a scan now.
    bool wantsDrain() const
    {
        return !stopped_ && !sleeping_ && !inFlight_ && (routinePending_ || finalPending_);
    }

private:
    void apply(const VirtualMicDemandReducer::Event& event, std::vector<Command>& commands);
    void startNext(std::vector<Command>& commands);
    void newGeneration();

    VirtualMicDemandReducer reducer_;
    std::uint64_t generation_ = 0;
    std::uint64_t nextScanSequence_ = 0;
    std::optional<ScanTicket> inFlight_;
    bool routinePending_ = false;
    std::optional<ScanContext> finalPending_;
    bool sleeping_ = false;
    bool stopped_ = false;
};

} // namespace hushcaster
