#pragma once

#include "hushcaster/monitors/VirtualMicProcessClassifier.h"

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

namespace hushcaster {

// Turns process-scan results and a few lifecycle inputs into the virtual-mic
// demand: whether another application records from the virtual microphone.
//
// Asymmetric on purpose: one scan that sees a recorder makes the demand
// `active` at once; `inactive` needs three consecutive inactive routine scans,
// a grace period and one more inactive scan at its end. Results that could not
// be read never count as an absence of recorders.
//
// A pure value: no clock, no timer, no I/O. Each reduce() call mutates it and
// returns at most two effects, which the owner carries out in order. Runs on
// the main actor inside the demand scan coordinator.
class VirtualMicDemandReducer {
public:
    using Duration = std::chrono::nanoseconds;

    // Printed by its case name (demandName).
    enum class Demand { unknown, active, inactive };
    static const char* demandName(Demand demand);

    // Why a scan was made: a routine scan, or the confirming scan at the end
    // of the grace period of `epoch`.
    struct ScanContext {
        enum class Kind { routine, graceFinal };
        Kind kind = Kind::routine;
        std::uint64_t epoch = 0; // graceFinal only; 0 for routine

        static ScanContext routine() { return {}; }
        static ScanContext graceFinal(std::uint64_t epoch) { return {Kind::graceFinal, epoch}; }
        friend bool operator==(const ScanContext&, const ScanContext&) = default;
    };

    // Effects.
    struct Publish {
        Demand demand;
        friend bool operator==(const Publish&, const Publish&) = default;
    };
    struct ScheduleGrace {
        std::uint64_t epoch;
        Duration after;
        friend bool operator==(const ScheduleGrace&, const ScheduleGrace&) = default;
    };
    struct ScanNow {
        ScanContext context;
        friend bool operator==(const ScanNow&, const ScanNow&) = default;
    };
    using Effect = std::variant<Publish, ScheduleGrace, ScanNow>;

    // Inputs.
    struct ScanCompleted {
        VirtualMicProcessClassifier::Result result;
        ScanContext context;
    };
    struct GraceExpired {
        std::uint64_t epoch;
    };
    struct SleepChanged {
        bool sleeping;
    };
    // Something changed that may change the demand.
    struct Hint {};
    // The basis of all earlier results is void.
    struct Restart {};
    using Event = std::variant<ScanCompleted, GraceExpired, SleepChanged, Hint, Restart>;

    explicit VirtualMicDemandReducer(Duration grace);

    std::vector<Effect> reduce(const Event& event);

    Duration grace() const { return grace_; }
    // The demand last published.
    Demand currentDemand() const { return currentDemand_; }

private:
    struct ConfirmingInactive {
        int count;
    };
    struct GracePending {
        std::uint64_t epoch;
    };
    struct FinalScanPending {
        std::uint64_t epoch;
    };
    struct Stable {};
    using Phase = std::variant<ConfirmingInactive, GracePending, FinalScanPending, Stable>;

    std::vector<Effect> onScan(const ScanCompleted& scan);
    void publishIfChanged(Demand demand, std::vector<Effect>& effects);
    void degradeInactive(std::vector<Effect>& effects);
    bool finalPendingFor(std::uint64_t epoch) const;

    Duration grace_;
    Phase phase_ = Stable{};
    std::uint64_t nextGraceEpoch_ = 0;
    bool sleeping_ = false;
    Demand currentDemand_ = Demand::unknown;
};

} // namespace hushcaster
