/*
 * Defines the stream operators with which googletest prints demands, scan contexts, tickets,
 * effects, commands and classifier values. They stand in the namespace of the printed types
 * because argument-dependent lookup searches there. The outer types print their parts through
 * operators defined further up, so a new one belongs below those it uses.
 */
#pragma once

// Readable failure messages for the demand machine's values.

#include "hushcaster/monitors/VirtualMicDemandCoordinator.h"

#include <ostream>

namespace hushcaster {

inline std::ostream& operator<<(std::ostream& os, VirtualMicDemandReducer::Demand d)
{
    return os << VirtualMicDemandReducer::demandName(d);
}

// The epoch is printed for the confirming scan alone; a routine context has no grace period to
// name.
inline std::ostream& operator<<(std::ostream& os, const VirtualMicDemandReducer::ScanContext& c)
{
    if (c.kind == VirtualMicDemandReducer::ScanContext::Kind::routine)
        return os << "routine";
    return os << "graceFinal(" << c.epoch << ")";
}

// The last alternative is fetched with std::get, so a fourth one without its own branch would
// throw std::bad_variant_access here.
inline std::ostream& operator<<(std::ostream& os, const VirtualMicDemandReducer::Effect& e)
{
    using R = VirtualMicDemandReducer;
    if (auto p = std::get_if<R::Publish>(&e))
        return os << "publish(" << p->demand << ")";
    if (auto g = std::get_if<R::ScheduleGrace>(&e))
        return os << "scheduleGrace(" << g->epoch << ", " << g->after.count() << "ns)";
    return os << "scanNow(" << std::get<R::ScanNow>(e).context << ")";
}

// Ticket 5 of generation 1 for the confirming scan of grace period 1 prints as
// #5/g1/graceFinal(1).
inline std::ostream& operator<<(std::ostream& os, const VirtualMicDemandCoordinator::ScanTicket& t)
{
    return os << "#" << t.sequence << "/g" << t.generation << "/" << t.context;
}

// As with effects, whatever has no branch above the last line is taken for a Publish.
inline std::ostream& operator<<(std::ostream& os, const VirtualMicDemandCoordinator::Command& c)
{
    using C = VirtualMicDemandCoordinator;
    if (auto s = std::get_if<C::StartScan>(&c))
        return os << "startScan(" << s->ticket << ")";
    if (auto a = std::get_if<C::ScanAccepted>(&c))
        return os << "scanAccepted(" << a->ticket << ")";
    if (auto g = std::get_if<C::ScheduleGrace>(&c))
        return os << "scheduleGrace(" << g->epoch << ", " << g->after.count() << "ns)";
    return os << "publish(" << std::get<C::Publish>(c).demand << ")";
}

inline std::ostream& operator<<(std::ostream& os, VirtualMicProcessClassifier::Result r)
{
    using R = VirtualMicProcessClassifier::Result;
    return os << (r == R::active ? "active" : r == R::inactive ? "inactive" : "unavailable");
}

// Microseconds are not padded: 17 s and 5 µs print as 17.5, which is not a decimal fraction.
inline std::ostream& operator<<(std::ostream& os, const VirtualMicProcessClassifier::Client& c)
{
    return os << c.objectID << ":" << c.pid << ":" << c.startToken.seconds << "." << c.startToken.microseconds << ":"
              << c.bundleID.value_or("bundleless");
}

// A failure without an object prints "list" in place of the number, as the report line does.
inline std::ostream& operator<<(std::ostream& os, const VirtualMicProcessClassifier::FailedRead& f)
{
    if (f.objectID)
        os << *f.objectID;
    else
        os << "list";
    return os << ":" << f.status;
}

} // namespace hushcaster
