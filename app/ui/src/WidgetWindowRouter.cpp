/*
 * Opens, raises and closes windows by a string id, building them with factories registered
 * beforehand. window() decides what counts as open, and both opening and closing go through it, so
 * an id whose window was closed gets a fresh one from its factory.
 */
#include "hushcaster/ui/WidgetWindowRouter.h"

namespace hushcaster {

void WidgetWindowRouter::registerWindow(std::string_view id, Factory factory)
{
    factories_[std::string(id)] = std::move(factory);
}

void WidgetWindowRouter::openWindow(std::string_view id)
{
    QWidget* window = this->window(id);
    if (!window) {
        auto factory = factories_.find(id);
        // An id without a usable factory is ignored.
        if (factory == factories_.end() || !factory->second)
            return;
        window = factory->second();
        if (!window)
            return;
        window->setAttribute(Qt::WA_DeleteOnClose);
        // The entry replaces that of an earlier, closed window. The creation hook runs after this
        // and before the window is first shown.
        windows_[std::string(id)] = window;
        if (onWindowCreated)
            onWindowCreated(id, window);
    }
    window->show();
    window->raise();
    lastOpened_ = window;
}

void WidgetWindowRouter::dismissWindow(std::string_view id)
{
    if (QWidget* window = this->window(id))
        window->close();
}

bool WidgetWindowRouter::isOpen(std::string_view id) const { return window(id) != nullptr; }

void WidgetWindowRouter::activate()
{
    if (lastOpened_)
        lastOpened_->activateWindow();
}

QWidget* WidgetWindowRouter::window(std::string_view id) const
{
    // A closed window is hidden and waits for its deferred deletion: gone.
    auto it = windows_.find(id);
    QWidget* window = it == windows_.end() ? nullptr : it->second.data();
    return window && window->isVisible() ? window : nullptr;
}

} // namespace hushcaster
