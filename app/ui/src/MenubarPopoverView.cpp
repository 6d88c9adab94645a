/*
 * Builds the menu-bar popover and keeps it matched to the application state. Controls send clicks
 * to actions_ and do not set their own look; refresh() reads the state and hands each control its
 * look. It runs on the turn after a change signal and on timers while the popover is visible, with
 * a faster timer for the meters alone. Banners are the one part created and deleted after
 * construction, so refresh() also looks after their focus and the window's height.
 */
#include "hushcaster/ui/MenubarPopoverView.h"

#include "WidgetText.h"

#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/InputDeviceSelect.h"
#include "hushcaster/ui/KeyboardFocus.h"
#include "hushcaster/ui/LevelMeterView.h"
#include "hushcaster/ui/PopoverControls.h"
#include "hushcaster/ui/SymbolCatalog.h"

#include <QDateTime>
#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsEffect>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>

namespace hushcaster {

// One line of text in a colour role, resolved in the window's theme when
// painted; cut with "…" when it does not fit.
class RoleLabel final : public QWidget {
public:
    RoleLabel(QFont font, ColorRole role, QWidget* parent = nullptr)
        : QWidget(parent), font_(std::move(font)), role_(role)
    {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // Rounded up so that fractional font metrics do not clip the descenders.
        setFixedHeight(int(std::ceil(QFontMetricsF(font_).height())));
    }
    void set(const QString& text, ColorRole role)
    {
        // refresh() sets these labels many times a second; equal text and colour must not trigger
        // a new layout or repaint.
        if (text == text_ && role == role_)
            return;
        text_ = text;
        role_ = role;
        setAccessibleName(text);
        updateGeometry();
        update();
    }
    const QString& text() const { return text_; }
    ColorRole role() const { return role_; }
    QSize sizeHint() const override
    {
        // The text width is rounded up with a pixel to spare, so a label at its preferred width is
        // not elided by rounding.
        return {int(std::ceil(QFontMetricsF(font_).horizontalAdvance(text_))) + 1, height()};
    }
    // A small minimum lets the layout squeeze the label, and painting then cuts the text.
    QSize minimumSizeHint() const override { return {10, height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setFont(font_);
        p.setPen(resolve(this, role_));
        p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
            QFontMetricsF(font_).elidedText(text_, Qt::ElideRight, width()));
    }

private:
    QFont font_;
    ColorRole role_;
    QString text_;
};

// The muted meters: fully desaturated at 0.45 opacity, eased in and out
// over 0.18 s.
class MutedEffect final : public QGraphicsEffect {
public:
    explicit MutedEffect(QObject* parent) : QGraphicsEffect(parent)
    {
        animation_.setDuration(180);
        animation_.setEasingCurve(QEasingCurve::OutCubic);
        QObject::connect(&animation_, &QVariantAnimation::valueChanged, [this](const QVariant& v) {
            amount_ = v.toDouble();
            update();
        });
    }
    void setMuted(bool muted)
    {
        const double target = muted ? 1 : 0;
        animation_.stop();
        if (!Animations::enabled()) {
            amount_ = target;
            update();
            return;
        }
        // Starting from the current amount makes a toggle halfway through turn back smoothly
        // instead of jumping to an end.
        animation_.setStartValue(amount_);
        animation_.setEndValue(target);
        animation_.start();
    }
    double amount() const { return amount_; }

protected:
    void draw(QPainter* painter) override
    {
        // The unmuted meter is drawn directly, without the cost of a pixmap and a pass over its
        // pixels.
        if (amount_ <= 0) {
            drawSource(painter);
            return;
        }
        QPoint offset;
        // ARGB32 holds colours not multiplied by alpha, so the channels can be mixed towards grey
        // while alpha is copied unchanged.
        QImage image = sourcePixmap(Qt::DeviceCoordinates, &offset).toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = line[x];
                const int g = qGray(c);
                // Moves a channel towards the pixel's grey by amount_. Pure red has grey 87, so at
                // 0.5 its red goes from 255 to 171 and its green from 0 to 44; at 1 all three are
                // 87.
                const auto mix = [&](int v) { return int(std::lround(v + (g - v) * amount_)); };
                line[x] = qRgba(mix(qRed(c)), mix(qGreen(c)), mix(qBlue(c)), qAlpha(c));
            }
        }
        painter->save();
        // The image and offset are in device coordinates; keeping the painter's transform would
        // apply position and scaling twice.
        painter->setWorldTransform(QTransform());
        // Fades along with the colour: full opacity at 0, 0.725 at 0.5 and 0.45 at 1, times what
        // the painter already had.
        painter->setOpacity(painter->opacity() * (1 - 0.55 * amount_));
        painter->drawImage(offset, image);
        painter->restore();
    }

private:
    QVariantAnimation animation_;
    double amount_ = 0;
};

namespace {

// The header's wash: the faint accent at the top fading to clear.
class Header final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, resolve(this, ColorRole::accentFaint));
        g.setColorAt(1, Qt::transparent);
        p.fillRect(rect(), g);
    }
};

class Divider final : public QWidget {
public:
    explicit Divider(QWidget* parent = nullptr) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // This multiplies any alpha the resolved colour carries, so the line comes out fainter
        // than either factor alone.
        p.setOpacity(0.35);
        p.fillRect(rect(), resolve(this, Tint{ColorRole::primaryLabel, 0.35}));
    }
};

// The control rows: paints the chips' shadows under them.
class ControlsBox final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A child cannot paint outside its own rectangle, so the parent draws the shadows; it
        // paints before its children, and the chips then cover the inner part.
        for (auto* chip : findChildren<ChipButton*>(Qt::FindDirectChildrenOnly))
            chip->paintShadow(p);
    }
};

class Footer final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), resolve(this, Tint{ColorRole::controlBackground, 0.5}));
    }
};

// The footer's gear: a 22 × 22 plain button.
class GearButton final : public QAbstractButton {
public:
    explicit GearButton(QWidget* parent = nullptr) : QAbstractButton(parent)
    {
        setFixedSize(22, 22);
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QString::fromUtf8("Settings…"));
        setAccessibleName("Settings");
        setObjectName("popover.settings");
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // 14.4 rounds to 14, which leaves 4 pixels on each side of the 22-pixel button.
        const int s = int(std::lround(12 * 1.2));
        p.drawPixmap(QPointF((width() - s) / 2.0, (height() - s) / 2.0),
            SymbolCatalog::pixmap("gearshape", s, resolve(this, ColorRole::textSecondary), std::nullopt,
                devicePixelRatioF()));
        if (Painting::showsFocusRing(this)) {
            p.setRenderHint(QPainter::Antialiasing);
            Painting::focusRing(p, QRectF(rect()), 6, resolve(this, ColorRole::accent));
        }
    }
};

} // namespace

// Builds the fixed controls from top to bottom, then subscribes and does a first refresh, which
// needs the controls to exist. Widgets made without a parent get one when their layout is
// attached. actions_ takes the member state_ because the parameter has been moved from, so state_
// must stay declared before it.
MenubarPopoverView::MenubarPopoverView(std::shared_ptr<AppState> state, std::shared_ptr<UpdaterCoordinator> updater,
    WindowRouter& router, NotificationCenter& center, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), updater_(std::move(updater)), actions_(state_, router, center)
{
    setObjectName("popover.root");
    // With the width fixed, only the height changes as banners come and go.
    setFixedWidth(kWidth);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // ---- header
    auto* header = new Header(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(20, 18, 20, 14);
    headerLayout->setSpacing(0);
    auto* topRow = new QHBoxLayout;
    topRow->setSpacing(0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    status_ = new RoleLabel(Fonts::caption(10.5, 0.6), ColorRole::textSecondary);
    status_->setObjectName("popover.status");
    QFont titleFont = Fonts::font(18, Fonts::Weight::bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
    auto* title = new RoleLabel(titleFont, ColorRole::textPrimary);
    title->set("Hushcaster", ColorRole::textPrimary);
    titles->addWidget(status_);
    titles->addWidget(title);
    topRow->addLayout(titles);
    topRow->addStretch(1);
    std::weak_ptr<AppState> weak = state_;
    // The toggle reads the state through the first function and writes through actions_ in the
    // second, so it keeps no truth of its own. The weak pointer reads as off once the state is
    // gone.
    toggle_ = new AccentToggle(
        [weak] {
            auto s = weak.lock();
            return s && s->isDenoising();
        },
        [this](bool value) { actions_.setDenoising(value); }, 38, 22, 2);
    toggle_->setObjectName("popover.denoise");
    toggle_->setAccessibleName("Denoise");
    topRow->addWidget(toggle_, 0, Qt::AlignTop);
    headerLayout->addLayout(topRow);

    // The live levels: the waveform 10 points down, then the read-outs and
    // the echo pill 6 points under it.
    headerLayout->addSpacing(10);
    meter_ = new LevelMeterView(state_->levelMonitor());
    meter_->setObjectName("popover.meter");
    meter_->setFixedHeight(48);
    mutedEffect_ = new MutedEffect(meter_);
    // The meter takes ownership of the effect; mutedEffect_ is only a way to reach it and must not
    // be deleted here.
    meter_->setGraphicsEffect(mutedEffect_);
    headerLayout->addWidget(meter_);
    headerLayout->addSpacing(6);
    auto* readouts = new QHBoxLayout;
    readouts->setSpacing(0);
    inReadout_ = new DbReadout("in", Qt::AlignLeft);
    inReadout_->setObjectName("popover.readout.in");
    outReadout_ = new DbReadout("out", Qt::AlignRight);
    outReadout_->setObjectName("popover.readout.out");
    pill_ = new VPIOPill;
    readouts->addWidget(inReadout_);
    readouts->addStretch(1);
    readouts->addWidget(pill_, 0, Qt::AlignVCenter);
    readouts->addStretch(1);
    readouts->addWidget(outReadout_);
    headerLayout->addLayout(readouts);
    root->addWidget(header);
    root->addWidget(new Divider);

    // ---- control rows
    auto* controlsBox = new ControlsBox;
    controls_ = new QVBoxLayout(controlsBox);
    controls_->setContentsMargins(14, 12, 14, 12);
    controls_->setSpacing(8);
    const auto row = [this] {
        auto* r = new QHBoxLayout;
        r->setSpacing(5);
        // Added before it is filled, so widgets put in the row become direct children of
        // controlsBox, where the shadow painting looks for chips.
        controls_->addLayout(r);
        return r;
    };
    // Makes a chip whose tap only calls an action. Its look comes from refresh(), so a chip shows
    // what the state holds even when an action changes nothing.
    const auto chip = [](const char* name, std::function<void()> tap) {
        auto* c = new ChipButton;
        c->setObjectName(name);
        c->onTap = std::move(tap);
        return c;
    };
    auto* engines = row();
    neuralChip_ = chip("popover.chip.neural", [this] { actions_.selectNeuralEngine(); });
    offChip_ = chip("popover.chip.off", [this] { actions_.selectPassthroughEngine(); });
    offChip_->setFixedWidth(76);
    // The stretch gives this chip the width left beside the fixed 76 pixels of its neighbour.
    engines->addWidget(neuralChip_, 1);
    engines->addWidget(offChip_);
    auto* echoMute = row();
    echoChip_ = chip("popover.chip.echo", [this] { actions_.cycleEchoMode(); });
    muteChip_ = chip("popover.chip.mute", [this] { actions_.toggleMute(); });
    muteChip_->setFixedWidth(76);
    echoMute->addWidget(echoChip_, 1);
    echoMute->addWidget(muteChip_);
    auto* mic = row();
    inputSelect_ = new InputDeviceSelect(state_);
    lockButton_ = chip("popover.lock", [this] { actions_.toggleLock(); });
    mic->addWidget(inputSelect_, 1);
    mic->addWidget(lockButton_);
    root->addWidget(controlsBox);
    root->addWidget(new Divider);

    // ---- footer
    auto* footer = new Footer;
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(10, 6, 10, 6);
    footerLayout->setSpacing(8);
    auto* gear = new GearButton;
    connect(gear, &QAbstractButton::clicked, this, [this] { actions_.openSettings(); });
    footerLayout->addWidget(gear);
    auto* routing = new RoleLabel(Fonts::font(10.5), ColorRole::textTertiary);
    routing->set(QString::fromUtf8("Routing →"), ColorRole::textTertiary);
    footerLayout->addWidget(routing);
    outputName_ = new RoleLabel(Fonts::font(10.5, Fonts::Weight::regular, true), ColorRole::textSecondary);
    outputName_->setObjectName("popover.output");
    // Ignoring the size hint keeps a long device name from pushing the footer wider; the label
    // takes the space left over and elides.
    outputName_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    footerLayout->addWidget(outputName_, 1);
    auto* keys = new QWidget;
    keys->setObjectName("popover.hotkey");
    keys->setToolTip("Mute hotkey");
    auto* keysLayout = new QHBoxLayout(keys);
    keysLayout->setContentsMargins(0, 0, 0, 0);
    keysLayout->setSpacing(4);
    for (const char* glyph : {"⌘", "⇧", "M"})
        keysLayout->addWidget(new Kbd(QString::fromUtf8(glyph)));
    footerLayout->addWidget(keys);
    root->addWidget(footer);

    // ---- redraws
    stateToken_ = state_->objectWillChange().connect([this] { scheduleRefresh(); });
    if (updater_)
        updaterToken_ = updater_->objectWillChange().connect([this] { scheduleRefresh(); });
    slowTimer_.setObjectName("popover.timer.slow");
    fastTimer_.setObjectName("popover.timer.fast");
    meterTimer_.setObjectName("popover.timer.meter");
    slowTimer_.setInterval(500);
    fastTimer_.setInterval(100);
    // Integer division gives 33 ms, about 30 updates a second.
    meterTimer_.setInterval(1000 / 30);
    connect(&slowTimer_, &QTimer::timeout, this, &MenubarPopoverView::refresh);
    connect(&fastTimer_, &QTimer::timeout, this, &MenubarPopoverView::refresh);
    connect(&meterTimer_, &QTimer::timeout, this, &MenubarPopoverView::refreshMeters);
    // No timer runs while the popover is hidden (an application at rest
    // wakes for nothing): what changed meanwhile is read when it shows.
    refresh();
}

// Disconnects first, so that a change signalled while the actions wind down cannot queue a refresh
// on a view being destroyed.
MenubarPopoverView::~MenubarPopoverView()
{
    state_->objectWillChange().disconnect(stateToken_);
    if (updater_)
        updater_->objectWillChange().disconnect(updaterToken_);
    actions_.popoverDisappeared();
}

// Must be told of every show and hide, since it alone starts and stops the timers.
void MenubarPopoverView::popoverVisibilityChanged(bool visible)
{
    actions_.popoverVisibilityChanged(visible);
    if (visible) {
        slowTimer_.start();
        fastTimer_.start();
        meterTimer_.start();
        // Brings the contents up to date at once rather than at the first timer tick.
        refresh();
    } else {
        slowTimer_.stop();
        fastTimer_.stop();
        meterTimer_.stop();
    }
}

void MenubarPopoverView::scheduleRefresh()
{
    // The signal fires before the value is stored: read on the next turn.
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    // Passing this as context drops the call if the view is destroyed before the next turn.
    QTimer::singleShot(0, this, [this] { refresh(); });
}

// Brings every control in line with the state. It may run at any time and repeatedly: labels, the
// muted effect and banners are left alone when nothing they show has changed.
void MenubarPopoverView::refresh()
{
    // Cleared before reading, so a change signalled during this refresh queues another one.
    refreshQueued_ = false;
    const AppState& s = *state_;
    const StatusLine line = statusLine(s);
    status_->set(q(line.text), line.color);
    toggle_->refresh();

    pill_->setLook(vpioPillLook(s.selectedAEC() != AppState::AECMode::off, s.shouldUseVoiceProcessing(),
        s.selectedAEC()));
    setMuted(s.isMuted());
    refreshMeters();

    bool chipsChanged =
        neuralChip_->setLook(engineChipLook(AppState::Engine::neural, s.selectedEngine() == AppState::Engine::neural));
    // The |= form runs every setLook; a short-circuiting || would skip the remaining chips after
    // the first change.
    chipsChanged |= offChip_->setLook(engineChipLook(AppState::Engine::off, s.selectedEngine() == AppState::Engine::off));
    chipsChanged |= echoChip_->setLook(aecChipLook(s.selectedAEC()));
    chipsChanged |= muteChip_->setLook(muteChipLook(s.isMuted()));
    chipsChanged |= lockButton_->setLook(lockButtonLook(s.enforceMic()), !s.hushcasterVirtualMicUID().has_value());
    if (chipsChanged) // their shadows
        controls_->parentWidget()->update();
    inputSelect_->refresh();

    // Banners: rebuilt only when what they say changed.
    const auto looks = popoverBanners(s, updater_ ? updater_->availableUpdate() : std::nullopt);
    // Compared in order by kind and trailing text. Different counts end the loop before it starts,
    // so neither list is read past its end.
    bool same = looks.size() == banners_.size();
    for (std::size_t i = 0; same && i < looks.size(); ++i)
        same = banners_[i]->look().kind == looks[i].kind && banners_[i]->look().trailing == looks[i].trailing;
    if (!same) {
        // The update banner, the one that takes focus, keeps it across the
        // rebuild; when it goes, the microphone menu above takes it.
        const bool bannerHadFocus =
            std::any_of(banners_.begin(), banners_.end(), [](const BannerView* b) { return b->hasFocus(); });
        // Deleting a banner also takes it out of the layout. The focus had to be noted above,
        // because it is lost with the widget.
        for (auto* b : banners_)
            delete b;
        banners_.clear();
        for (const auto& look : looks) {
            auto* banner = new BannerView(look, controls_->parentWidget());
            banner->setObjectName(look.kind == BannerKind::update         ? "popover.banner.update"
                    : look.kind == BannerKind::echoFallback ? "popover.banner.echoFallback"
                                                            : "popover.banner.call");
            // Only the update banner gets a tap handler.
            if (look.kind == BannerKind::update)
                banner->onTap = [this] { actions_.openSettingsForUpdate(); };
            controls_->addWidget(banner);
            // A child added to a parent already on screen starts hidden, and the focus search
            // below passes over hidden widgets.
            banner->show();
            banners_.push_back(banner);
        }
        if (bannerHadFocus) {
            // The microphone menu is entry 0 and banners follow from 1, hence the added 1 below.
            // With a call banner and then an update banner, the search starts at 2; with no update
            // banner it starts at 0.
            QList<QWidget*> order{inputSelect_};
            for (auto* b : banners_)
                order.push_back(b);
            const auto update = std::find_if(banners_.begin(), banners_.end(),
                [](const BannerView* b) { return b->look().kind == BannerKind::update; });
            focusNearest(order, update == banners_.end() ? 0 : 1 + (update - banners_.begin()), this);
        }
        // The cached sizes are dropped and the layout is redone now, so the window resize on the
        // next turn measures the new banners.
        controls_->invalidate();
        layout()->invalidate();
        layout()->activate();
        // The panel (or this view as a window) follows the content's
        // height, its top edge staying put.
        QWidget* w = window();
        // The window is the context object, so the resize is dropped if the window goes away
        // first.
        QTimer::singleShot(0, w, [w] { w->adjustSize(); });
    }
    outputName_->set(q(footerOutputName(s)), ColorRole::textSecondary);
}

// Updates the read-outs and the waveform's clock. It is kept apart from refresh() so the fast
// meter timer does not touch the chips and banners.
void MenubarPopoverView::refreshMeters()
{
    const auto& monitor = *state_->levelMonitor();
    inReadout_->setDb(monitor.inputDbFs());
    outReadout_->setDb(monitor.outputDbFs());
    // The synthetic pattern (drawn while a history is not complete) runs on
    // the clock since 1 January 2001.
    constexpr qint64 kReferenceDateMs = 978307200000;
    // A copy of the current values: only active and time change here, and the sample histories
    // that LevelMeterView stored are passed back as they were.
    auto v = meter_->values();
    v.active = state_->status() == AppState::Status::running();
    // Subtracts in whole milliseconds before converting, so 1500 ms past the reference gives 1.5
    // s.
    v.time = double(QDateTime::currentMSecsSinceEpoch() - kReferenceDateMs) / 1000.0;
    meter_->setValues(std::move(v));
}

void MenubarPopoverView::setMuted(bool muted)
{
    // Called on every refresh; without this test each tick would restart the 0.18 s fade and it
    // would keep easing from its slowing value.
    if (muted == muted_)
        return;
    muted_ = muted;
    mutedEffect_->setMuted(muted);
}

void MenubarPopoverView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The theme is looked up at paint time, so a repaint is enough to pick up a new scheme.
    p.fillRect(rect(), Theme::of(this).windowBackground);
}

bool MenubarPopoverView::event(QEvent* event)
{
    // A new theme repaints every control in its colours.
    if (event->type() == QEvent::PaletteChange)
        update();
    return QWidget::event(event);
}

} // namespace hushcaster
