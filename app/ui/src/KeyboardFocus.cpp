/*
 * Decides which widgets Tab can reach and moves focus to the closest such widget in a list.
 */
#include "hushcaster/ui/KeyboardFocus.h"

#include <QWidget>

namespace hushcaster {

bool takesKeyboardFocus(const QWidget* w, const QWidget* root)
{
    return w->isEnabled() && w->isVisibleTo(root) && (w->focusPolicy() & Qt::TabFocus);
}

QWidget* focusNearest(const QList<QWidget*>& order, qsizetype at, const QWidget* root)
{
    if (at < 0 || at >= order.size())
        return nullptr;
    // Searches outwards, later neighbour first: from 2 in a list of 5 it tries 2, 3, 1, 4, 0.
    for (qsizetype d = 0; d < order.size(); ++d)
        for (qsizetype i : {at + d, at - d})
            if (i >= 0 && i < order.size() && takesKeyboardFocus(order[i], root)) {
                order[i]->setFocus(Qt::OtherFocusReason);
                return order[i];
            }
    return nullptr;
}

} // namespace hushcaster
