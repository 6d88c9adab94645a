#pragma once

#include "hushcaster/ui/Navigation.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

namespace hushcaster {

// The application's single windows as Qt widgets. Each identifier has a
// factory; opening builds the window on the spot (so whatever it subscribes
// to in its constructor is in place before open() returns), deletes it when
// it is closed, and opening an open window only brings it forward.
// Threads: GUI thread.
class WidgetWindowRouter final : public WindowRouter {
public:
    using Factory = std::function<QWidget*()>;

    void registerWindow(std::string_view id, Factory factory);

    void openWindow(std::string_view id) override;
    void dismissWindow(std::string_view id) override;
    bool isOpen(std::string_view id) const override;
    void activate() override;

    QWidget* window(std::string_view id) const;

    // Called after a window is made (for the theme), with its identifier.
    std::function<void(std::string_view id, QWidget* window)> onWindowCreated;

private:
    std::map<std::string, Factory, std::less<>> factories_;
    std::map<std::string, QPointer<QWidget>, std::less<>> windows_;
    QPointer<QWidget> lastOpened_;
};

} // namespace hushcaster
