#pragma once

#include <QColor>
#include <QRect>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QSystemTrayIcon;
class QTimer;

namespace hushcaster {

// The menu-bar item: a symbol with a tint, a tooltip, and a click.
// Threads: GUI thread.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // The symbol by name (SymbolCatalog), its tint and the badge's colour.
    virtual void setSymbol(std::string_view name, const QColor& tint, std::optional<QColor> secondary = {}) = 0;
    virtual void setToolTip(const QString& text) = 0;
    // Where the item sits on screen, for placing the popover under it; empty
    // when the host does not say (the popover then opens at the cursor).
    virtual QRect anchorGeometry() const = 0;
    // True when the item lives in the desktop's tray; false for the fallback.
    virtual bool isInTray() const = 0;
    // Makes the item visible; the fallback then opens the popover as a
    // window, since nothing else could.
    virtual void show() = 0;

    // Called on a click (or, for the fallback, once when shown).
    std::function<void()> onActivated;
    const std::string& symbolName() const { return symbol_; }

protected:
    std::string symbol_;
};

// A QSystemTrayIcon: works wherever the desktop hosts a tray (an XEmbed
// system tray or a StatusNotifierItem host).
class TrayStatusItem final : public StatusItem {
public:
    TrayStatusItem();
    ~TrayStatusItem() override;
    void setSymbol(std::string_view name, const QColor& tint, std::optional<QColor> secondary = {}) override;
    void setToolTip(const QString& text) override;
    QRect anchorGeometry() const override;
    bool isInTray() const override { return true; }
    void show() override;

private:
    std::unique_ptr<QSystemTrayIcon> icon_;
};

// Without a tray there is nowhere to click: this stand-in keeps the symbol
// and, when shown, asks once for the popover, which the application then
// opens as a small ordinary window (closing it hides it; the application
// keeps running until it is quit).
class WindowStatusItem final : public StatusItem {
public:
    void setSymbol(std::string_view name, const QColor& tint, std::optional<QColor> secondary = {}) override;
    void setToolTip(const QString& text) override { toolTip_ = text; }
    QRect anchorGeometry() const override { return {}; }
    bool isInTray() const override { return false; }
    void show() override;
    const QString& toolTip() const { return toolTip_; }

private:
    QString toolTip_;
};

// The tray item when the desktop has a tray, the window fallback otherwise.
std::unique_ptr<StatusItem> makeStatusItem(bool trayAvailable);

// The item the application shows: the window fallback while the desktop has
// no tray, and the tray item from the moment a tray host appears (as when
// the panel starts after the application at login). trayAvailable is asked
// every interval until it answers true; then onTrayAppeared is called once,
// after the tray item shows the same symbol and tooltip.
class FollowingStatusItem final : public StatusItem {
public:
    FollowingStatusItem(std::function<bool()> trayAvailable, std::chrono::milliseconds interval);
    ~FollowingStatusItem() override;
    void setSymbol(std::string_view name, const QColor& tint, std::optional<QColor> secondary = {}) override;
    void setToolTip(const QString& text) override;
    QRect anchorGeometry() const override { return item_->anchorGeometry(); }
    bool isInTray() const override { return item_->isInTray(); }
    void show() override;

    std::function<void()> onTrayAppeared;

private:
    void adopt(std::unique_ptr<StatusItem> item);
    void look();

    std::function<bool()> trayAvailable_;
    std::unique_ptr<StatusItem> item_;
    std::unique_ptr<QTimer> watch_;
    QColor tint_;
    std::optional<QColor> secondary_;
    QString toolTip_;
    bool shown_ = false;
};

} // namespace hushcaster
