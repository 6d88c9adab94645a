/*
 * Tells a callback when the window that holds this zero-size widget comes on screen or leaves it.
 * Event filters on the window turn its events into report() calls, which drop repeats, while
 * filters on the widgets in between notice when the probe is carried into another window. Checks
 * that need settled state are put off to the next turn of the event loop.
 */
#include "hushcaster/ui/VisibilityProbe.h"

#include <QEvent>
#include <QTimer>

namespace hushcaster {

namespace {
// On screen: shown and not minimised (a minimised window shows nothing,
// as a window minimised to the Dock is not visible either).
bool onScreen(const QWidget& window) { return window.isVisible() && !window.isMinimized(); }
} // namespace

VisibilityProbe::VisibilityProbe(std::function<void(bool)> onVisibilityChange, QWidget* parent)
    : QWidget(parent), onVisibilityChange_(std::move(onVisibilityChange))
{
    setFixedSize(0, 0);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    windowMaybeChanged();
}

VisibilityProbe::~VisibilityProbe()
{
    if (observedWindow_)
        observedWindow_->removeEventFilter(this);
    for (const auto& ancestor : ancestors_)
        if (ancestor)
            ancestor->removeEventFilter(this);
}

void VisibilityProbe::watchAncestors()
{
    for (const auto& ancestor : ancestors_)
        if (ancestor)
            ancestor->removeEventFilter(this);
    ancestors_.clear();
    // The walk stops short of the window itself, which gets its filter in windowMaybeChanged().
    for (QWidget* w = parentWidget(); w && !w->isWindow(); w = w->parentWidget()) {
        w->installEventFilter(this);
        ancestors_.emplace_back(w);
    }
}

void VisibilityProbe::dismantle()
{
    stopObserving();
    // With the callback gone, a check that is still queued can run but notifies nobody.
    onVisibilityChange_ = nullptr;
}

// A widget without a parent is its own window(), so that case is answered with null, meaning
// detached.
QWidget* VisibilityProbe::hostWindow() const { return parentWidget() ? window() : nullptr; }

bool VisibilityProbe::event(QEvent* e)
{
    if (e->type() == QEvent::ParentChange)
        windowMaybeChanged();
    return QWidget::event(e);
}

void VisibilityProbe::windowMaybeChanged()
{
    // This runs even if the window turns out to be the same, since a move within it still changes
    // the chain of ancestors.
    watchAncestors();
    QWidget* current = hostWindow();
    if (observedWindow_.data() == current)
        return;
    stopObserving();
    observedWindow_ = current;
    if (!current) {
        scheduleDetachedCheck();
        return;
    }
    // Forgetting the last value makes the first check in a new window notify, even when the answer
    // equals the old window's.
    lastReportedVisibility_.reset();
    current->installEventFilter(this);
    scheduleVisibilityCheck(current);
}

bool VisibilityProbe::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::ParentChange && watched != observedWindow_.data()) {
        windowMaybeChanged(); // an ancestor moved
        return false;
    }
    if (watched != observedWindow_.data())
        return false;
    QWidget* window = observedWindow_.data();
    switch (e->type()) {
    case QEvent::Show:
        report(true);
        break;
    case QEvent::Hide:
        report(false);
        break;
    case QEvent::WindowActivate:
        report(true);
        scheduleVisibilityCheck(window);
        break;
    case QEvent::WindowDeactivate:
        scheduleVisibilityCheck(window);
        break;
    case QEvent::Expose:
        report(onScreen(*window));
        scheduleVisibilityCheck(window);
        break;
    case QEvent::WindowStateChange:
        report(onScreen(*window));
        break;
    case QEvent::Close:
        report(false);
        break;
    default:
        break;
    }
    return false;
}

void VisibilityProbe::report(bool visible)
{
    // An empty optional equals neither true nor false, so the first report passes. The value is
    // stored before the callback runs, so a nested report of the same value stops here.
    if (lastReportedVisibility_ == visible)
        return;
    lastReportedVisibility_ = visible;
    if (onVisibilityChange_)
        onVisibilityChange_(visible);
}

void VisibilityProbe::stopObserving()
{
    if (observedWindow_)
        observedWindow_->removeEventFilter(this);
    observedWindow_ = nullptr;
}

void VisibilityProbe::scheduleVisibilityCheck(QWidget* window)
{
    QPointer<QWidget> target = window;
    QTimer::singleShot(0, this, [this, target] {
        // By the time the timer fires the window may have been deleted or replaced; its answer is
        // then dropped.
        if (target && observedWindow_.data() == target.data())
            report(onScreen(*target));
    });
}

void VisibilityProbe::scheduleDetachedCheck()
{
    // Waiting a turn lets a probe that is taken out of one window and put straight into another
    // avoid a false report in between.
    QTimer::singleShot(0, this, [this] {
        if (!observedWindow_ && !hostWindow())
            report(false);
    });
}

} // namespace hushcaster
