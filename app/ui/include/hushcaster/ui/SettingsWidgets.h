#pragma once

// The settings window's shared components as widgets, and the one renderer
// that draws a PaneLayout with them. The widgets draw what they are given and
// call their action; none keeps a value of its own (a switch shows what its
// model says, not what was clicked).
// Threads: GUI thread.

#include "hushcaster/ui/SettingsLayout.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

class QVBoxLayout;

namespace hushcaster {

// A switch in the system's style, label hidden. Clicking asks onChange for
// the other value; the switch changes when setOn() is called.
class SwitchToggle final : public QAbstractButton {
    Q_OBJECT

public:
    explicit SwitchToggle(QWidget* parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return on_; }
    std::function<void(bool)> onChange;
    QSize sizeHint() const override { return {34, 20}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override {} // checked only through setOn()

private:
    bool on_ = false;
};

// Segments of equal width; the selected one is raised. Clicking a segment
// asks onSelect for its value. From the keyboard, Tab reaches each segment
// (a checkable button named by its label), Space selects it, and Left and
// Right select the neighbour.
class SegmentedControl final : public QWidget {
    Q_OBJECT

public:
    SegmentedControl(std::vector<PickerOption> options, std::optional<std::string> selected, int width,
        QWidget* parent = nullptr);
    std::function<void(const std::string&)> onSelect;
    int selectedIndex() const;
    QRect segmentRect(int index) const;
    QAbstractButton* segment(int index) const;
    QSize sizeHint() const override { return {width_, 24}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    std::vector<QAbstractButton*> segments_;
    std::vector<PickerOption> options_;
    std::optional<std::string> selected_;
    int width_;
};

// A pop-up menu of options; shows none when the selected value is not
// among them. A wheel over the closed menu scrolls what holds it, never the
// choice; Up and Down open the menu (as Space does) rather than step the
// choice, so that a key meant to move on never changes a setting.
class PopUpPicker final : public QComboBox {
    Q_OBJECT

public:
    PopUpPicker(const PickerControl& picker, QWidget* parent = nullptr);
    std::function<void(const std::string&)> onSelect;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// A flat text button: primary (white on the accent) or plain.
class LinkButton final : public QAbstractButton {
    Q_OBJECT

public:
    LinkButton(const QString& title, bool primary, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool primary_;
};

// A 24 × 24 square with a symbol (the tier list's move and remove buttons).
class IconButton final : public QAbstractButton {
    Q_OBJECT

public:
    IconButton(const IconButtonControl& control, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string symbol_;
    SettingsColor tint_;
};

// A small capsule with a dot and the status's label.
class StatusPill final : public QWidget {
    Q_OBJECT

public:
    explicit StatusPill(PermissionStatus status, QWidget* parent = nullptr);
    PermissionStatus status() const { return status_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    PermissionStatus status_;
};

// Draws a pane description and draws it again when the description changes
// (refresh), or when the window's theme changes. Blocks named by an
// EmbeddedContent come from the factory, made once and kept across redraws.
class PaneView final : public QWidget {
    Q_OBJECT

public:
    using Builder = std::function<PaneLayout()>;
    using EmbeddedFactory = std::function<QWidget*(const std::string& id)>;

    explicit PaneView(Builder builder, EmbeddedFactory embedded = {}, QWidget* parent = nullptr);

    // Builds the description again and redraws when it differs (always
    // when forced).
    void refresh(bool force = false);
    // refresh() on the next turn of the event loop; repeated calls before
    // it runs make one.
    void scheduleRefresh();
    const PaneLayout& describe() const { return desc_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    QWidget* makeRow(const RowContent& row);
    QWidget* makeControl(const Control& control);

    Builder builder_;
    EmbeddedFactory embeddedFactory_;
    std::map<std::string, QPointer<QWidget>> embedded_;
    PaneLayout desc_;
    std::string signature_;
    QVBoxLayout* layout_;
    QPointer<QWidget> content_;
    bool refreshQueued_ = false;
};

} // namespace hushcaster
