#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

using Duration = std::chrono::nanoseconds;

// Monotonic time that keeps counting while the system sleeps (CLOCK_BOOTTIME).
struct ContinuousClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = Duration;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Monotonic time that stops while the system sleeps (CLOCK_MONOTONIC). Every
// sleep and timer runs on this clock.
struct UptimeClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = Duration;
    using time_point = std::chrono::time_point<UptimeClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

using WallTime = std::chrono::system_clock::time_point;
using ContinuousTime = ContinuousClock::time_point;
using UptimeTime = UptimeClock::time_point;

// The three clocks the application reads, injectable so tests can run on
// virtual time. All readers are callable from any thread.
class Clocks {
public:
    virtual ~Clocks() = default;
    // Calendar time; may jump when the user or NTP sets the clock.
    virtual WallTime wall() const = 0;
    virtual ContinuousTime continuous() const = 0;
    virtual UptimeTime uptime() const = 0;
};

// The machine's clocks.
class SystemClocks final : public Clocks {
public:
    WallTime wall() const override;
    ContinuousTime continuous() const override;
    UptimeTime uptime() const override;
};

// Clocks that move only when told. Callable from any thread; reads and moves
// are atomic per clock (a reader racing a move may see one clock moved and
// another not yet). Timers do not fire on their own: a VirtualScheduler fires
// them, usually through a Harness.
class VirtualClocks final : public Clocks {
public:
    // Starts with wall time at wallStart and the monotonic clocks at one hour
    // (a machine that has been up a while, so no reading is ever zero).
    explicit VirtualClocks(WallTime wallStart = kDefaultWallStart);

    WallTime wall() const override;
    ContinuousTime continuous() const override;
    UptimeTime uptime() const override;

    // Time passes while awake: all three clocks move by d (d >= 0).
    void advance(Duration d);
    // The machine sleeps for d (d >= 0): wall and continuous move, uptime
    // does not, so no uptime timer fires during the sleep.
    void systemSleep(Duration d);
    // The calendar clock is set by d (either sign); the monotonic clocks stay.
    void jumpWall(Duration d);

    // 2026-01-01 00:00:00 UTC
    static constexpr WallTime kDefaultWallStart{std::chrono::seconds(1767225600)};

private:
    std::atomic<std::int64_t> wallNs_;
    std::atomic<std::int64_t> continuousNs_;
    std::atomic<std::int64_t> uptimeNs_;
};

} // namespace platform
