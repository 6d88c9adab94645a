/*
 * Walks the user through a step-by-step setup in one fixed-size window: progress dots on top, one
 * scene in the middle, back and continue below. The current step, its scene and its dark or light
 * look come from the flow object. Clicks and keys call advance or goBack on it, it answers through
 * onChange, and showStep then refreshes the bar and swaps the scene. A timer also makes the flow
 * recheck the microphone status. The buttons keep a reference to the flow, so it has to exist
 * before them and stay the same object.
 */
#include "hushcaster/ui/OnboardingViews.h"

#include "WidgetText.h"

#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/SymbolCatalog.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace hushcaster {

namespace {

using W = Fonts::Weight;

const QColor kInk = rgb(0.043, 0.043, 0.047);

// The keyboard's focus ring: the accent, or white on the dark steps' ink.
QColor focusRingColor(const Theme& t, bool darkStep) { return darkStep ? rgb(1, 1, 1, 0.85) : t.color(BrandColors::accent()); }

// The progress dots; the current one's stretch moves along a spring.
class ProgressDotsView final : public QWidget {
public:
    ProgressDotsView(int total) : total_(total), position_(Spring{0.32, 0.7}, 0)
    {
        setObjectName("onboarding.progressDots");
        // One stretched dot of 18, the others 5 wide, with gaps of 6: four steps take 18 + 15 + 18
        // = 51. The sum stays the same while the stretch moves between two dots, so the size can
        // be fixed.
        setFixedSize(18 + (total - 1) * 5 + (total - 1) * 6, 5);
        connect(&position_, &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
    }
    void set(int step, bool dark)
    {
        step_ = step;
        dark_ = dark;
        position_.setTarget(step);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const Theme t = Theme::of(this);
        const auto dots = progressDots(step_, total_);
        const double v = position_.value();
        qreal x = 0;
        for (int i = 0; i < total_; ++i) {
            // The width depends on the distance to the spring's position. At 1.25, dot 1 is 5 + 13
            // × 0.75 = 14.75 wide and dot 2 is 8.25, together 23 as at rest. The fill does not
            // follow the spring; it jumps with step_.
            const qreal w = 5 + 13 * std::max(0.0, 1 - std::abs(i - v));
            QColor c;
            if (dark_)
                c = dots[std::size_t(i)].filled ? rgb(1, 1, 1, 0.9) : rgb(1, 1, 1, 0.18);
            else
                c = dots[std::size_t(i)].filled ? t.textPrimary()
                                                : (t.scheme == ColorScheme::dark ? rgb(1, 1, 1, 0.12) : rgb(0, 0, 0, 0.12));
            p.fillPath(Painting::capsule(QRectF(x, 0, w, 5)), c);
            x += w + 6;
        }
    }

private:
    int total_;
    int step_ = 0;
    bool dark_ = true;
    SpringAnimator position_;
};

// Goes blank instead of being hidden when there is nothing to go back to, so the bar's layout does
// not shift. showStep disables it at the same time.
class BackButton final : public QAbstractButton {
public:
    explicit BackButton(const OnboardingFlow& flow) : flow_(flow)
    {
        setObjectName("onboarding.back");
        setText("Back");
        setCursor(Qt::PointingHandCursor);
        const QFont f = Fonts::font(12.5, W::medium);
        setFixedSize(int(std::ceil(12 + 13 + 6 + QFontMetricsF(f).horizontalAdvance("Back") + 12)), 8 + 17 + 8);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!flow_.canGoBack())
            return; // fully transparent on the welcome step
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = Theme::of(this).textSecondary();
        const QPixmap arrow = SymbolCatalog::pixmap("arrow.left", 13, ink, std::nullopt, devicePixelRatioF());
        p.drawPixmap(QPointF(12, (height() - 13) / 2.0), arrow);
        p.setFont(Fonts::font(12.5, W::medium));
        p.setPen(ink);
        p.drawText(QRectF(12 + 13 + 6, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        if (Painting::showsFocusRing(this))
            Painting::focusRing(p, QRectF(rect()), 8, focusRingColor(Theme::of(this), flow_.isDark()));
    }

private:
    const OnboardingFlow& flow_;
};

class ContinueButton final : public QAbstractButton {
public:
    explicit ContinueButton(const OnboardingFlow& flow) : flow_(flow)
    {
        setObjectName("onboarding.continue");
        setCursor(Qt::PointingHandCursor);
        refresh();
    }
    void refresh()
    {
        setText(QString::fromStdString(flow_.continueTitle()));
        const QFont f = Fonts::font(13, W::semibold);
        // The text is measured in the font paintEvent uses. kPad is added on all four sides
        // because a widget cannot draw outside its own rectangle.
        setFixedSize(int(std::ceil(18 + QFontMetricsF(f).horizontalAdvance(text()) + 8 + 14 + 18)) + 2 * kPad, 36 + 2 * kPad);
        update();
    }
    static constexpr int kPad = 14; // room for the shadow (its faint tail below may be cut)

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const Theme t = Theme::of(this);
        const bool dark = flow_.isDark();
        const QColor accent = t.color(BrandColors::accent());
        const QColor fill = dark ? rgb(1, 1, 1) : accent;
        const QColor ink = dark ? kInk : rgb(1, 1, 1);
        QColor glow = dark ? rgb(1, 1, 1, 0.15) : accent;
        if (!dark)
            glow.setAlphaF(0.35f);
        const QRectF r(kPad, kPad, width() - 2 * kPad, 36);
        p.drawPixmap(shadow_.origin(r), shadow_.shadow(r.size(), 10, glow, 8, 6, devicePixelRatioF()));
        p.fillPath(Painting::continuousRoundedRect(r, 10), isDown() ? fill.darker(110) : fill);
        const QFont f = Fonts::font(13, W::semibold);
        p.setFont(f);
        p.setPen(ink);
        const qreal tw = QFontMetricsF(f).horizontalAdvance(text());
        p.drawText(QRectF(r.left() + 18, r.top(), tw + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        const QPixmap arrow = SymbolCatalog::pixmap("arrow.right", 14, ink, std::nullopt, devicePixelRatioF());
        p.drawPixmap(QPointF(r.left() + 18 + tw + 8, r.center().y() - 7), arrow);
        // Around the button, clear of its fill (the accent in light steps).
        if (Painting::showsFocusRing(this))
            Painting::focusRing(p, r.adjusted(-4, -4, 4, 4), 14, focusRingColor(t, dark));
    }

private:
    const OnboardingFlow& flow_;
    Painting::ShadowCache shadow_;
};

class ReturnHint final : public QWidget {
public:
    explicit ReturnHint(const OnboardingFlow& flow) : flow_(flow) { setFixedSize(14, 16); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setFont(Fonts::font(10.5, W::regular, true));
        p.setPen(flow_.isDark() ? rgb(1, 1, 1, 0.5) : Theme::of(this).textTertiary());
        p.drawText(rect(), Qt::AlignCenter, QString::fromUtf8("\u21b5"));
    }

private:
    const OnboardingFlow& flow_;
};

} // namespace

// The flow comes first, because the buttons bind to it, and showStep last, because it uses the
// widgets and the layout made here.
OnboardingWindow::OnboardingWindow(OnboardingWindowServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services))
{
    setWindowTitle(kTitle);
    setObjectName("onboarding.root");
    setFixedSize(760, 540);
    flow_ = OnboardingFlow::make({services_.appState, services_.authorization, services_.main,
        services_.openPrivacySettings, services_.dismiss});

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 14, 0, 0);
    col->setSpacing(0);
    auto* dots = new ProgressDotsView(OnboardingFlow::totalSteps);
    dots_ = dots;
    col->addWidget(dots, 0, Qt::AlignHCenter);
    sceneLayout_ = new QVBoxLayout;
    sceneLayout_->setContentsMargins(0, 0, 0, 0);
    col->addLayout(sceneLayout_, 1);

    auto* bar = new QHBoxLayout;
    // The insets subtract what the widgets already leave blank: the back arrow ends up at 10 + 12
    // = 22 from the left, and the continue button's fill 14 above the bottom edge.
    bar->setContentsMargins(22 - 12, 0, 22 - ContinueButton::kPad, 14 - ContinueButton::kPad);
    bar->setSpacing(0);
    back_ = new BackButton(*flow_);
    bar->addWidget(back_, 0, Qt::AlignVCenter);
    bar->addStretch(1);
    continue_ = new ContinueButton(*flow_);
    bar->addWidget(continue_, 0, Qt::AlignVCenter);
    bar->addSpacing(12 - ContinueButton::kPad);
    hint_ = new ReturnHint(*flow_);
    bar->addWidget(hint_, 0, Qt::AlignVCenter);
    bar->addSpacing(ContinueButton::kPad);
    col->addLayout(bar);

    connect(back_, &QAbstractButton::clicked, this, [this] { flow_->goBack(); });
    connect(continue_, &QAbstractButton::clicked, this, [this] { flow_->advance(); });
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] { flow_->advance(); });
    }
    auto* left = new QShortcut(QKeySequence(Qt::Key_Left), this);
    connect(left, &QShortcut::activated, this, [this] { flow_->goBack(); });

    connect(&slide_, &SpringAnimator::valueChanged, this, [this](double v) {
        // What is left of the move, from 1 down to 0, becomes up to 36 pixels of margin. Half way
        // through a forward step that is 18 on the left; going back it is 18 on the right. The
        // clamp holds the offset at 36 when quick steps put the target more than 1 ahead.
        const int offset = int(std::lround(std::clamp(slideTarget_ - v, -1.0, 1.0) * 36 * slideDirection_));
        sceneLayout_->setContentsMargins(std::max(0, offset), 0, std::max(0, -offset), 0);
    });
    flow_->onChange = [this] { showStep(); };
    // The microphone permission can be changed outside the app, so the status is asked for once a
    // second, on whatever step.
    poll_.setInterval(1000);
    connect(&poll_, &QTimer::timeout, this, [this] { flow_->refreshMicStatus(); });
    poll_.start();
    showStep();
}

OnboardingWindow::~OnboardingWindow()
{
    // Detached first, so that nothing the scene's destructor sets off can call showStep on a
    // window being torn down.
    flow_->onChange = nullptr;
    // The scene goes first: the voice-test panel discards its test.
    delete scene_;
    scene_ = nullptr;
}

void OnboardingWindow::showStep()
{
    static_cast<ProgressDotsView*>(dots_)->set(flow_->step(), flow_->isDark());
    back_->setEnabled(flow_->canGoBack());
    static_cast<ContinueButton*>(continue_)->refresh();
    // True on each call while the permission scene is up, not just after a change: that scene gets
    // the status as it is built, so showing another status takes a rebuild.
    const bool permissionChanged = flow_->scene() == OnboardingScene::micPermission;
    if (flow_->step() != shownStep_ || permissionChanged) {
        // A negative shownStep_ means no step has been shown yet, so the first scene appears in
        // place. A rebuild of the same step does not slide either.
        if (shownStep_ >= 0 && flow_->step() != shownStep_) {
            slideDirection_ = flow_->step() > shownStep_ ? 1 : -1;
            // Counting up by one for either direction gives the spring a fresh distance of 1 to
            // cover without resetting it; slideDirection_ alone carries the sign.
            slideTarget_ += 1;
            slide_.setTarget(slideTarget_);
        }
        shownStep_ = flow_->step();
        // The old scene is gone before the next one is built, so the lifetimes of two scenes do
        // not overlap.
        delete scene_;
        QWidget* scene = nullptr;
        switch (flow_->scene()) {
        case OnboardingScene::welcome: scene = makeWelcomeScene(); break;
        case OnboardingScene::micPermission: scene = makeMicPermissionScene(flow_->micStatus()); break;
        case OnboardingScene::driver: scene = makeDriverScene(services_.appState); break;
        case OnboardingScene::inputPicker: scene = makeInputPickerScene(services_.appState); break;
        case OnboardingScene::voiceTest: {
            auto* scroll = new QScrollArea;
            scroll->setObjectName("onboarding.scene.voiceTest");
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            scroll->viewport()->setAutoFillBackground(false);
            auto* inset = new QWidget;
            inset->setAutoFillBackground(false);
            auto* l = new QVBoxLayout(inset);
            l->setContentsMargins(30, 30, 30, 30);
            // The factory may be unset; the page then holds just the stretch.
            if (services_.makeVoiceTestPanel)
                l->addWidget(services_.makeVoiceTestPanel());
            l->addStretch(1);
            scroll->setWidget(inset);
            scene = scroll;
            break;
        }
        case OnboardingScene::apps: scene = makeAppsScene(); break;
        case OnboardingScene::popoverTour: scene = makePopoverTourScene(); break;
        case OnboardingScene::done: scene = makeDoneScene(); break;
        }
        scene_ = scene;
        sceneLayout_->addWidget(scene_);
    }
    hint_->update();
    update();
}

void OnboardingWindow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (flow_->isDark()) {
        // The glow is centred about a third of the way down, stays constant for the first 20
        // pixels and fades to ink at 700. The farthest corner is about 528 pixels away, so a
        // little of the tint reaches it.
        QRadialGradient g(QPointF(width() * 0.5, height() * 0.32), 700);
        g.setColorAt(20.0 / 700, rgb(0.08, 0.22, 0.14, 0.7));
        g.setColorAt(1, kInk);
        // The gradient is translucent near its centre (alpha 0.7), so the opaque ink goes under
        // it.
        p.fillRect(rect(), kInk);
        p.fillRect(rect(), g);
    } else {
        p.fillRect(rect(), Theme::of(this).windowBackground);
    }
}

} // namespace hushcaster
