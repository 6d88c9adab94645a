/*
 * Builds the voice test panel and keeps it in step with its model. The constructor lays out the
 * widgets and wires the buttons; each click acts on the model and then refreshes at once. Changes
 * in the shared application state also lead to refresh(), but through a queued call. refresh()
 * takes one description from the model and copies it into the labels, buttons and progress bar, so
 * the widgets hold no test state of their own.
 */
#include "hushcaster/ui/VoiceTestView.h"

#include "WidgetText.h"

#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/KeyboardFocus.h"
#include "hushcaster/ui/OnboardingViews.h"
#include "hushcaster/ui/SymbolCatalog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace hushcaster {

namespace {
// The system's text styles as this application sets them.
QFont headline() { return Fonts::font(13, Fonts::Weight::bold); }
QFont callout() { return Fonts::font(12); }
QFont caption() { return Fonts::font(10.5); }
} // namespace

// A readiness mark in the secondary colour of the window's theme.
class VoiceTestView::Mark final : public QWidget {
public:
    Mark() { setFixedSize(13, 13); }
    void setSymbol(std::string symbol)
    {
        symbol_ = std::move(symbol);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The colour is looked up at paint time, so a new theme needs just a repaint. Passing the
        // device pixel ratio keeps the 13-pixel mark sharp on scaled screens.
        p.drawPixmap(0, 0, SymbolCatalog::pixmap(symbol_, 13, Theme::of(this).textSecondary(), std::nullopt, devicePixelRatioF()));
    }

private:
    std::string symbol_;
};

// The state is copied into state_ and then moved into model_. Members are initialised in the order
// of their declaration, so state_ has to be declared before model_, or it would copy a pointer
// already moved from.
VoiceTestView::VoiceTestView(std::shared_ptr<AppState> state, platform::AudioPlayerFactory makePlayer, QWidget* parent)
    : QWidget(parent), state_(state), model_(std::move(state), std::move(makePlayer))
{
    setObjectName("voiceTest.panel");
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(12);
    col->addWidget(new ThemedText(q(VoiceTestPanelLayout::title), [](const Theme& t) { return t.textPrimary(); }, headline()));
    col->addWidget(new ThemedText(q(VoiceTestPanelLayout::description), secondary(), callout()));

    auto* readiness = new QHBoxLayout;
    readiness->setSpacing(16);
    // Takes the two member pointers by reference and fills them in, so one lambda builds both the
    // microphone and the driver pair.
    auto label = [&](Mark*& icon, ThemedText*& text) {
        auto* pair = new QHBoxLayout;
        pair->setSpacing(4);
        icon = new Mark;
        text = new ThemedText(QString(), secondary(), caption());
        pair->addWidget(icon, 0, Qt::AlignVCenter);
        pair->addWidget(text, 0, Qt::AlignVCenter);
        readiness->addLayout(pair);
    };
    label(micIcon_, micLabel_);
    label(driverIcon_, driverLabel_);
    readiness->addStretch(1);
    col->addLayout(readiness);

    demand_ = new ThemedText(QString(), secondary(), caption());
    demand_->setObjectName("voiceTest.demand");
    col->addWidget(demand_);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    progress_ = new QProgressBar;
    // The range is in hundredths of the model's progress value: 7.5 is shown as 750, half of the
    // bar, and 15 fills it.
    progress_->setRange(0, 1500);
    progress_->setTextVisible(false);
    progress_->setFixedSize(120, 6);
    counter_ = new ThemedText(QString(), secondary(), Fonts::font(10.5, Fonts::Weight::regular, true));
    counter_->setObjectName("voiceTest.counter");
    stop_ = new QPushButton("Stop recording");
    record_ = new QPushButton;
    record_->setObjectName("voiceTest.record");
    playBefore_ = new QPushButton("Play before");
    playAfter_ = new QPushButton("Play after");
    stopPlayback_ = new QPushButton("Stop playback");
    // The list's type is spelled out because the elements are pointers to different widget
    // classes, from which no common type could be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{progress_, counter_, stop_, record_, playBefore_, playAfter_, stopPlayback_})
        controls->addWidget(w, 0, Qt::AlignVCenter);
    controls->addStretch(1);
    col->addLayout(controls);

    message_ = new ThemedText(QString(), secondary(), caption());
    message_->setObjectName("voiceTest.message");
    col->addWidget(message_);
    denoisingOff_ = new ThemedText(q(VoiceTestPanelLayout::denoisingOffLine), secondary(), caption());
    col->addWidget(denoisingOff_);

    connect(record_, &QPushButton::clicked, this, [this] { model_.startRecording(); refresh(); });
    connect(stop_, &QPushButton::clicked, this, [this] { model_.stopRecording(); refresh(); });
    connect(playBefore_, &QPushButton::clicked, this, [this] { model_.playBefore(); refresh(); });
    connect(playAfter_, &QPushButton::clicked, this, [this] { model_.playAfter(); refresh(); });
    connect(stopPlayback_, &QPushButton::clicked, this, [this] { model_.stopPlayback(); refresh(); });

    // A burst of changes costs one refresh: the first signal queues it and the others return early
    // while queued_ is set. The delay also means the model is described after the code that sent
    // the signal has finished.
    token_ = state_->objectWillChange().connect([this] {
        if (queued_)
            return;
        queued_ = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before refreshing, so that a change signalled during the refresh queues
            // another one instead of being lost.
            queued_ = false;
            refresh();
        });
    });
    // The labels and the record button are created empty and get their first texts here.
    refresh();
}

VoiceTestView::~VoiceTestView()
{
    // The subscription captures this widget, and the shared state can outlive it, so it must be
    // cut here.
    state_->objectWillChange().disconnect(token_);
    model_.discardResult();
}

void VoiceTestView::refresh()
{
    // The buttons come and go with the test's state (Record gives way to
    // Stop while recording): a button that goes with keyboard focus hands
    // it to its nearest neighbour that stays.
    const QList<QWidget*> buttons{stop_, record_, playBefore_, playAfter_, stopPlayback_};
    // Focus is noted before any button is hidden, because hiding a focused widget moves the focus
    // away. focusWidget() can name a child that would get focus in an inactive window, hence the
    // extra hasFocus() test. The result is an index into the list, such as 1 for the record
    // button, or -1 if none of these buttons has focus.
    QWidget* focused = focusWidget();
    const qsizetype hadFocus = focused && focused->hasFocus() ? buttons.indexOf(focused) : -1;
    const auto desc = model_.describe();
    micLabel_->setPieces({{q(desc.microphone.text), secondary()}});
    micIcon_->setSymbol(desc.microphone.symbol);
    driverLabel_->setPieces({{q(desc.driver.text), secondary()}});
    driverIcon_->setSymbol(desc.driver.symbol);
    demand_->setPieces({{q(desc.demandLine), secondary()}});
    progress_->setVisible(desc.recording);
    counter_->setVisible(desc.recording);
    stop_->setVisible(desc.recording);
    // Outside a recording both widgets are hidden, so their old contents can stay.
    if (desc.recording) {
        progress_->setValue(int(desc.progress * 100));
        counter_->setPieces({{q(desc.counter), secondary()}});
    }
    record_->setVisible(!desc.recording);
    record_->setText(q(desc.recordTitle));
    record_->setEnabled(desc.recordEnabled);
    for (auto* b : {playBefore_, playAfter_, stopPlayback_})
        b->setVisible(desc.showsPlayback);
    message_->setVisible(desc.message.has_value());
    message_->setPieces({{desc.message ? q(*desc.message) : QString(), secondary()}});
    denoisingOff_->setVisible(desc.showsDenoisingOff);
    // Asked only now, when the visible and enabled states of the buttons are final.
    if (hadFocus >= 0 && !takesKeyboardFocus(focused, this))
        focusNearest(buttons, hadFocus, this);
    update();
}

void VoiceTestView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::of(this).color(BrandColors::accent());
    // A tint of 6 percent lets the window background show through.
    fill.setAlphaF(0.06f);
    p.fillPath(Painting::continuousRoundedRect(rect(), 12), fill);
}

} // namespace hushcaster
