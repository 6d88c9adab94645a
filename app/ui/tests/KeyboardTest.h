#pragma once

// What the keyboard and assistive technologies reach of a view, for the
// views' tests.

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace hushcaster::testing {

// The widgets Tab reaches in order, once round, from the window made active
// and focused.
inline std::vector<QWidget*> tabOrder(QWidget& window)
{
    QApplication::setActiveWindow(&window);
    window.setFocus(Qt::OtherFocusReason);
    std::vector<QWidget*> reached;
    for (int i = 0; i < 200; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Tab);
        QWidget* w = QApplication::focusWidget();
        if (!w || (!reached.empty() && w == reached.front()))
            break;
        reached.push_back(w);
    }
    return reached;
}

inline bool contains(const std::vector<QWidget*>& list, const QWidget* w)
{
    return std::find(list.begin(), list.end(), w) != list.end();
}

// What an assistive technology reads of a widget.
struct Accessible {
    QString name;
    bool checkable = false;
    bool checked = false;
    bool focusable = false;
};
inline Accessible accessible(QWidget* w)
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (!a)
        return {};
    return {a->text(QAccessible::Name), bool(a->state().checkable), bool(a->state().checked),
        bool(a->state().focusable)};
}

// Whether the widget draws otherwise once Tab gives it focus (its focus
// ring): drawn without focus, then with it.
inline bool drawsAFocusRing(QWidget& w)
{
    w.clearFocus();
    const QImage plain = w.grab().toImage();
    w.setFocus(Qt::TabFocusReason);
    return w.grab().toImage() != plain;
}

} // namespace hushcaster::testing
