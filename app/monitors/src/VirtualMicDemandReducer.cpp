/*
 * Reduces scan results, hints, restarts, sleep changes and grace timers to a demand, and returns
 * effects for the caller to carry out instead of acting itself. An active result counts at once.
 * Going inactive takes three routine inactive results, a grace period and a final inactive scan.
 * Each grace period has its own epoch, so a late timer, or a late final scan that is not active,
 * matches no phase and changes nothing.
 */
#include "hushcaster/monitors/VirtualMicDemandReducer.h"

namespace hushcaster {

using Reducer = VirtualMicDemandReducer;
using Result = VirtualMicProcessClassifier::Result;

const char* Reducer::demandName(Demand demand)
{
    switch (demand) {
    case Demand::unknown: return "unknown";
    case Demand::active: return "active";
    case Demand::inactive: return "inactive";
    }
    return "unknown";
}

Reducer::VirtualMicDemandReducer(Duration grace) : grace_(grace) {}

void Reducer::publishIfChanged(Demand demand, std::vector<Effect>& effects)
{
    if (currentDemand_ == demand)
        return;
    currentDemand_ = demand;
    effects.push_back(Publish{demand});
}

// Only a published `inactive` is weakened to `unknown`; `active` stands.
void Reducer::degradeInactive(std::vector<Effect>& effects)
{
    if (currentDemand_ == Demand::inactive) {
        currentDemand_ = Demand::unknown;
        effects.push_back(Publish{Demand::unknown});
    }
}

bool Reducer::finalPendingFor(std::uint64_t epoch) const
{
    auto p = std::get_if<FinalScanPending>(&phase_);
    return p && p->epoch == epoch;
}

std::vector<Reducer::Effect> Reducer::onScan(const ScanCompleted& scan)
{
    std::vector<Effect> effects;
    const bool routine = scan.context.kind == ScanContext::Kind::routine;

    switch (scan.result) {
    // Neither sleep nor the scan's context is checked: an active result ends any confirmation or
    // grace period under way.
    case Result::active:
        phase_ = Stable{};
        publishIfChanged(Demand::active, effects);
        return effects;

    case Result::inactive:
        if (sleeping_)
            return effects;
        if (!routine) {
            if (finalPendingFor(scan.context.epoch)) {
                phase_ = Stable{};
                publishIfChanged(Demand::inactive, effects);
            }
            return effects;
        }
        if (currentDemand_ == Demand::inactive) {
            phase_ = Stable{};
            return effects;
        }
        // Routine scans go on during the grace period, and their inactive results must neither
        // restart nor extend it.
        if (std::holds_alternative<GracePending>(phase_) || std::holds_alternative<FinalScanPending>(phase_))
            return effects;
        if (std::holds_alternative<Stable>(phase_)) {
            phase_ = ConfirmingInactive{1};
            return effects;
        }
        // The first inactive result stored a count of 1 and the second raises it to 2. The third
        // fails this test and opens the grace period under a new epoch.
        if (auto c = std::get_if<ConfirmingInactive>(&phase_); c->count < 2) {
            ++c->count;
            return effects;
        }
        ++nextGraceEpoch_;
        phase_ = GracePending{nextGraceEpoch_};
        effects.push_back(ScheduleGrace{nextGraceEpoch_, grace_});
        return effects;

    case Result::unavailable:
        if (sleeping_) {
            phase_ = Stable{};
            return effects;
        }
        // A failed routine scan leaves an active demand standing, whereas a failed final scan
        // replaces even that with unknown.
        if (routine) {
            phase_ = Stable{};
            degradeInactive(effects);
        } else if (finalPendingFor(scan.context.epoch)) {
            phase_ = Stable{};
            publishIfChanged(Demand::unknown, effects);
        }
        return effects;
    }
    return effects;
}

std::vector<Reducer::Effect> Reducer::reduce(const Event& event)
{
    struct Visitor {
        Reducer& r;
        std::vector<Effect> operator()(const ScanCompleted& scan) { return r.onScan(scan); }
        std::vector<Effect> operator()(const GraceExpired& g)
        {
            auto p = std::get_if<GracePending>(&r.phase_);
            // A timer counts only while awake and while its own grace period is pending. Hints,
            // restarts, sleep and active results leave that phase, which makes the timer stale.
            if (r.sleeping_ || !p || p->epoch != g.epoch)
                return {};
            r.phase_ = FinalScanPending{g.epoch};
            return {ScanNow{ScanContext::graceFinal(g.epoch)}};
        }
        std::vector<Effect> operator()(const SleepChanged& s)
        {
            std::vector<Effect> effects;
            // Falling asleep abandons any confirmation but keeps the published demand.
            if (s.sleeping) {
                if (!r.sleeping_) {
                    r.sleeping_ = true;
                    r.phase_ = Stable{};
                }
                return effects;
            }
            r.sleeping_ = false;
            r.phase_ = Stable{};
            // Waking withdraws even an active demand until a new scan confirms it, unlike a hint,
            // which withdraws only inactive.
            r.publishIfChanged(Demand::unknown, effects);
            effects.push_back(ScanNow{ScanContext::routine()});
            return effects;
        }
        std::vector<Effect> operator()(const Hint&)
        {
            std::vector<Effect> effects;
            if (r.sleeping_)
                return effects;
            r.phase_ = Stable{};
            r.degradeInactive(effects);
            effects.push_back(ScanNow{ScanContext::routine()});
            return effects;
        }
        // Acts during sleep too and leaves sleeping_ as it is, so an inactive result from this
        // scan is still ignored until waking.
        std::vector<Effect> operator()(const Restart&)
        {
            std::vector<Effect> effects;
            r.phase_ = Stable{};
            r.publishIfChanged(Demand::unknown, effects);
            effects.push_back(ScanNow{ScanContext::routine()});
            return effects;
        }
    };
    return std::visit(Visitor{*this}, event);
}

} // namespace hushcaster
