#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace hushcaster {

// The one switch that turns every animation off (tests set it false): an
// animator then jumps to its target at once. GUI thread.
namespace Animations {
bool enabled();
void setEnabled(bool enabled);
} // namespace Animations

// A spring as the designs state it: response (seconds of one undamped
// period) and damping fraction (1 = critically damped). A unit mass that
// starts at rest at 0 and is pulled to 1: ω = 2π / response, ζ = damping.
struct Spring {
    double response;
    double dampingFraction;

    // Progress at t seconds (0 at t = 0, tending to 1; an underdamped spring
    // overshoots).
    double value(double t) const;
    // When the motion's envelope falls below 0.001 of the distance.
    double settlingTime() const;
};

// Moves a value to its target along a spring, restarting from the current
// value (and at rest) whenever the target changes. Emits valueChanged on
// every frame (60 per second) and once more on arrival.
class SpringAnimator final : public QObject {
    Q_OBJECT
public:
    SpringAnimator(Spring spring, double initial, QObject* parent = nullptr);

    double value() const { return value_; }
    double target() const { return to_; }
    bool isRunning() const { return timer_.isActive(); }
    void setTarget(double target);

signals:
    void valueChanged(double value);

private:
    void step();

    Spring spring_;
    double value_;
    double from_;
    double to_;
    QElapsedTimer clock_;
    QTimer timer_;
};

} // namespace hushcaster
