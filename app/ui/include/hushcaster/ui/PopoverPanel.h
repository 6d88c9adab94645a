#pragma once

#include "hushcaster/ui/VisibilityProbe.h"

#include <QWidget>

#include <functional>

namespace hushcaster {

// The panel the menu-bar item opens: a frameless popup 340 points wide
// under the item (or at the cursor when the host does not say where the
// item is), or, without a tray, a small ordinary window that closing
// minimises. It hosts the
// popover's content with a visibility probe behind it that reports every
// change of the panel's visibility.
class PopoverPanel final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 340;

    // asWindow: the fallback form (no tray).
    PopoverPanel(bool asWindow, std::function<void(bool visible)> onVisibilityChange);

    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    VisibilityProbe* probe() const { return probe_; }

    // Changes the form; a shown panel is hidden first.
    void setAsWindow(bool asWindow);
    bool isAsWindow() const { return asWindow_; }

    // Shows the panel placed by anchor (empty: near the cursor), or hides it
    // when it is shown.
    void toggle(const QRect& anchor);
    // Where the panel goes for an anchor on a screen's available area.
    static QPoint placement(const QRect& anchor, const QSize& panel, const QRect& available, const QPoint& cursor);

protected:
    void paintEvent(QPaintEvent* event) override;
    // The window form is minimised, not hidden, when the user closes it:
    // with no tray item, the desktop's window list is the way back to it.
    void closeEvent(QCloseEvent* event) override;

private:
    VisibilityProbe* probe_;
    QWidget* content_ = nullptr;
    bool asWindow_;
};

} // namespace hushcaster
