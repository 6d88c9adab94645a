/*
 * Supplies wall, continuous and uptime readings, either from the operating system or from counters
 * that move only when a caller moves them. Advancing moves the three counters together. A
 * simulated sleep leaves uptime behind, and a wall jump changes neither of the other two.
 */
#include "platform/dispatch/Clocks.h"

#include <cassert>
#include <ctime>

namespace platform {

namespace {
Duration readClock(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

constexpr std::int64_t kOneHourNs = std::chrono::nanoseconds(std::chrono::hours(1)).count();
} // namespace

// CLOCK_BOOTTIME keeps counting while the system is suspended; on Linux, CLOCK_MONOTONIC, read for
// uptime below, does not.
ContinuousClock::time_point ContinuousClock::now() noexcept
{
    return time_point(readClock(CLOCK_BOOTTIME));
}

UptimeClock::time_point UptimeClock::now() noexcept
{
    return time_point(readClock(CLOCK_MONOTONIC));
}

WallTime SystemClocks::wall() const { return std::chrono::system_clock::now(); }
ContinuousTime SystemClocks::continuous() const { return ContinuousClock::now(); }
UptimeTime SystemClocks::uptime() const { return UptimeClock::now(); }

VirtualClocks::VirtualClocks(WallTime wallStart)
    : wallNs_(std::chrono::duration_cast<Duration>(wallStart.time_since_epoch()).count())
    , continuousNs_(kOneHourNs)
    , uptimeNs_(kOneHourNs)
{
}

WallTime VirtualClocks::wall() const
{
    return WallTime(std::chrono::duration_cast<WallTime::duration>(Duration(wallNs_.load())));
}

ContinuousTime VirtualClocks::continuous() const { return ContinuousTime(Duration(continuousNs_.load())); }
UptimeTime VirtualClocks::uptime() const { return UptimeTime(Duration(uptimeNs_.load())); }

void VirtualClocks::advance(Duration d)
{
    assert(d.count() >= 0 && "time only moves forward");
    wallNs_ += d.count();
    continuousNs_ += d.count();
    uptimeNs_ += d.count();
}

// After advance(2s) and systemSleep(3s) on a new object, uptime reads 1h 2s and continuous 1h 5s.
void VirtualClocks::systemSleep(Duration d)
{
    assert(d.count() >= 0 && "time only moves forward");
    wallNs_ += d.count();
    continuousNs_ += d.count();
}

// d may be negative: wall time can go backwards, unlike the other two clocks.
void VirtualClocks::jumpWall(Duration d)
{
    wallNs_ += d.count();
}

} // namespace platform
