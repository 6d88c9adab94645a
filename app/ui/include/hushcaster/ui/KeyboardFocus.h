#pragma once

#include <QList>

class QWidget;

namespace hushcaster {

// Whether w can take keyboard focus now: it takes focus by Tab, is enabled
// and is not hidden within root.
bool takesKeyboardFocus(const QWidget* w, const QWidget* root);

// Gives keyboard focus to order[at] or, when that control cannot take it
// now, to the nearest in order that can (the next before the previous at
// the same distance). Returns the control that took it, or nullptr.
QWidget* focusNearest(const QList<QWidget*>& order, qsizetype at, const QWidget* root);

} // namespace hushcaster
