#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace hushcaster {

// Tells whether the window that hosts it is on screen, once per change:
// a zero-size child widget placed behind a panel's content, which follows
// whichever window it is in (re-targeting when it or any of its ancestors
// changes parent) and watches that window's events.
//
//   window shown / hidden       → visible / hidden
//   window activated            → visible at once, then a re-check
//   window deactivated          → a re-check only
//   window exposed (occlusion)  → the window's visibility now, then a re-check
//   window closing              → hidden at once, no re-check
//   window minimised / restored → hidden / visible at once
//
// A re-check runs one turn of the event loop later and reports the window's
// visibility if the probe still watches that window. Attaching to a window
// forgets the last report, so the first evaluation there always reports;
// leaving a window keeps it, so being removed reports hidden at most once
// (one turn later, unless the probe was attached again meanwhile). A window
// covered by others still counts as visible; a minimised one does not.
// Threads: GUI thread.
class VisibilityProbe final : public QWidget {
    Q_OBJECT
public:
    explicit VisibilityProbe(std::function<void(bool)> onVisibilityChange, QWidget* parent = nullptr);
    ~VisibilityProbe() override;

    void setOnVisibilityChange(std::function<void(bool)> fn) { onVisibilityChange_ = std::move(fn); }
    // Detaches and drops the callback (the view tree removed the probe).
    void dismantle();

    QWidget* observedWindow() const { return observedWindow_.data(); }
    std::optional<bool> lastReportedVisibility() const { return lastReportedVisibility_; }

    // Follows the current host window (called on every parent change).
    void windowMaybeChanged();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* hostWindow() const;
    void report(bool visible);
    void stopObserving();
    void scheduleVisibilityCheck(QWidget* window);
    void scheduleDetachedCheck();
    void watchAncestors();

    std::vector<QPointer<QWidget>> ancestors_; // watched for parent changes

    std::function<void(bool)> onVisibilityChange_;
    QPointer<QWidget> observedWindow_;
    std::optional<bool> lastReportedVisibility_;
};

} // namespace hushcaster
