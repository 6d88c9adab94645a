/*
 * Evaluates a damped spring in closed form and drives a value along it. A new target stores the
 * current value as the start and restarts the clock; each timer tick then computes the position
 * from elapsed time, so late or dropped ticks do not slow the motion.
 */
#include "hushcaster/ui/SpringAnimator.h"

#include <cmath>
#include <numbers>

namespace hushcaster {
namespace {
bool gAnimationsEnabled = true;
}

bool Animations::enabled() { return gAnimationsEnabled; }
void Animations::setEnabled(bool enabled) { gAnimationsEnabled = enabled; }

double Spring::value(double t) const
{
    if (t <= 0)
        return 0;
    const double w = 2 * std::numbers::pi / response;
    const double z = dampingFraction;
    if (z < 1) {
        const double wd = w * std::sqrt(1 - z * z);
        return 1 - std::exp(-z * w * t) * (std::cos(wd * t) + z * w / wd * std::sin(wd * t));
    }
    if (z == 1)
        return 1 - std::exp(-w * t) * (1 + w * t);
    const double s = w * std::sqrt(z * z - 1);
    const double r1 = -z * w + s, r2 = -z * w - s;
    return 1 - (r2 * std::exp(r1 * t) - r1 * std::exp(r2 * t)) / (r2 - r1);
}

double Spring::settlingTime() const
{
    const double w = 2 * std::numbers::pi / response;
    const double z = dampingFraction;
    // The slowest exponential sets the length. With response 0.5 and damping 1 the rate is 12.57,
    // and ln 1000 / 12.57 gives about 0.55 s.
    const double decay = z < 1 ? z * w : w * (z - std::sqrt(z * z - 1));
    return std::log(1000.0) / decay;
}

SpringAnimator::SpringAnimator(Spring spring, double initial, QObject* parent)
    : QObject(parent), spring_(spring), value_(initial), from_(initial), to_(initial)
{
    timer_.setInterval(16);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &SpringAnimator::step);
}

void SpringAnimator::setTarget(double target)
{
    // Repeating the target under way must not restart the clock, or frequent callers would hold
    // the value near its start.
    if (target == to_ && (isRunning() || value_ == to_))
        return;
    to_ = target;
    if (!Animations::enabled()) {
        timer_.stop();
        value_ = from_ = to_;
        emit valueChanged(value_);
        return;
    }
    from_ = value_;
    clock_.start();
    timer_.start();
}

void SpringAnimator::step()
{
    const double t = clock_.nsecsElapsed() / 1e9;
    if (t >= spring_.settlingTime() || !Animations::enabled()) {
        timer_.stop();
        // Landing exactly on to_ lets setTarget's equality test recognise the resting state.
        value_ = from_ = to_;
    } else {
        value_ = from_ + (to_ - from_) * spring_.value(t);
    }
    emit valueChanged(value_);
}

} // namespace hushcaster
