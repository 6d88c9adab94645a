/*
 * Lays out the settings window: a sidebar of sections on the left, and on the right a scrolling
 * column with status notes above the current pane. A click on a row only tells model_, whose
 * onSectionChanged callback leads to showSection(), which replaces the pane and its model. Signals
 * from the app state and the updater go through scheduleRefresh(), which brings the notes and the
 * pane up to date in one later pass. While the permissions section is showing, a timer and the
 * return of the application to the foreground also recheck the microphone status.
 */
#include "hushcaster/ui/SettingsView.h"

#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/Painting.h"
#include "hushcaster/ui/SymbolCatalog.h"
#include "hushcaster/ui/Theme.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace hushcaster {

// ---- SidebarRow -------------------------------------------------------------------------

SidebarRow::SidebarRow(const SettingsSectionInfo& info, QWidget* parent) : QAbstractButton(parent), info_(info)
{
    setObjectName(QString("settings.section.") + QString::fromUtf8(info.rawValue.data(), qsizetype(info.rawValue.size())));
    setText(QString::fromUtf8(info.title.data(), qsizetype(info.title.size())));
    setFont(Fonts::font(13));
    setFixedHeight(28);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setCheckable(true); // selected, for assistive technologies
}

void SidebarRow::setSelected(bool selected)
{
    selected_ = selected;
    setChecked(selected);
    update();
}

void SidebarRow::paintEvent(QPaintEvent*)
{
    const Theme t = Theme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // In a row 200 wide and 28 high the highlight spans x 8 to 192 and y 1 to 27. The 16-pixel
    // icon then starts at x 16, and the text at 8 + 32 = 40, leaving 8 pixels after the icon.
    const QRectF r = QRectF(rect()).adjusted(8, 1, -8, -1);
    if (selected_)
        p.fillPath(Painting::continuousRoundedRect(r, 6), t.color(BrandColors::accentFaint()));
    // The deep accent reads on a light window only.
    const QColor selectedColor = t.accentText();
    const QColor fg = selected_ ? selectedColor : t.textPrimary();
    const QColor iconColor = selected_ ? selectedColor : t.color(BrandColors::accent());
    p.drawPixmap(QPointF(r.left() + 8, r.center().y() - 8),
        SymbolCatalog::pixmap(std::string(info_.symbol), 16, iconColor, {}, devicePixelRatioF()));
    p.setPen(fg);
    p.setFont(Fonts::font(13, selected_ ? Fonts::Weight::semibold : Fonts::Weight::regular));
    p.drawText(r.adjusted(32, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (Painting::showsFocusRing(this))
        Painting::focusRing(p, r, 6, t.color(BrandColors::accent()));
}

// ---- SettingsView ---------------------------------------------------------------------

namespace {

// The sidebar column: a slightly darker strip beside the detail.
class Sidebar final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        const Theme t = Theme::of(this);
        QPainter p(this);
        p.fillRect(rect(), t.windowBackground);
        p.fillRect(QRectF(width() - 1, 0, 1, height()), t.separator);
    }
};

class Detail final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const Theme t = Theme::of(this);
        p.fillRect(rect(), t.scheme == ColorScheme::dark ? QColor(0x28, 0x28, 0x28) : QColor(0xF5, 0xF5, 0xF5));
    }
};

} // namespace

SettingsView::SettingsView(SettingsViewServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), model_(services_.center)
{
    setObjectName("settings.root");
    setWindowTitle(QString::fromUtf8(SettingsModel::kTitle.data(), qsizetype(SettingsModel::kTitle.size())));
    setMinimumSize(720, 560);

    auto* split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);

    auto* sidebar = new Sidebar;
    sidebar->setMinimumWidth(180);
    sidebar->setMaximumWidth(220);
    sidebar->setFixedWidth(200);
    auto* list = new QVBoxLayout(sidebar);
    list->setContentsMargins(0, 14, 0, 14);
    list->setSpacing(2);
    for (const auto& info : kSettingsSections) {
        auto* row = new SidebarRow(info);
        // Copied out of info so that the click handler holds its own value.
        const SettingsSection section = info.section;
        connect(row, &QAbstractButton::clicked, this, [this, section] { model_.select(section); });
        list->addWidget(row);
        // sidebarRow() indexes rows_ by the enum value of the section, so kSettingsSections has to
        // list the sections in enum order.
        rows_.push_back(row);
    }
    list->addStretch(1);
    split->addWidget(sidebar);

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* detail = new Detail;
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    // Notes and pane have a layout each, so either can be replaced without disturbing the other,
    // and the notes stay on top. The stretch after them takes up the spare height.
    notesLayout_ = new QVBoxLayout;
    notesLayout_->setSpacing(12);
    column->addLayout(notesLayout_);
    paneLayout_ = new QVBoxLayout;
    paneLayout_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(paneLayout_);
    column->addStretch(1);
    scroll_->setWidget(detail);
    split->addWidget(scroll_, 1);

    model_.onSectionChanged = [this] { showSection(); };
    // These handlers capture this; the tokens are kept so that the destructor can disconnect them.
    stateToken_ = services_.appState->objectWillChange().connect([this] { scheduleRefresh(); });
    if (services_.updater)
        updaterToken_ = services_.updater->objectWillChange().connect([this] { scheduleRefresh(); });

    // The interval is in milliseconds. showSection() starts the timer for the permissions section
    // and stops it on every change of section.
    permissionsTimer_.setInterval(1500);
    connect(&permissionsTimer_, &QTimer::timeout, this, [this] {
        // The section test is what makes the cast valid: paneModel_ holds a PermissionsPaneModel
        // only while that section is shown.
        if (model_.section() == SettingsSection::permissions && paneModel_) {
            std::static_pointer_cast<PermissionsPaneModel>(paneModel_)->refreshMicStatus();
            pane_->scheduleRefresh();
        }
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // A status changed while another application was in front is picked up as soon as this one
        // becomes active, without waiting for the next tick.
        if (state == Qt::ApplicationActive && model_.section() == SettingsSection::permissions && paneModel_) {
            std::static_pointer_cast<PermissionsPaneModel>(paneModel_)->refreshMicStatus();
            pane_->scheduleRefresh();
        }
    });

    refreshNotes();
    // The first section is shown by hand, because the model reports only later changes. Both calls
    // need the layouts created above.
    showSection();
}

SettingsView::~SettingsView()
{
    // The app state and the updater may outlive this view, and a handler left connected would then
    // run on a destroyed object.
    services_.appState->objectWillChange().disconnect(stateToken_);
    if (services_.updater)
        services_.updater->objectWillChange().disconnect(updaterToken_);
}

SidebarRow* SettingsView::sidebarRow(SettingsSection section) const
{
    // at() throws std::out_of_range for a section that has no row.
    return rows_.at(std::size_t(section));
}

QStringList SettingsView::notes() const
{
    QStringList out;
    for (auto* l : noteLabels_)
        out << l->text();
    return out;
}

void SettingsView::scheduleRefresh()
{
    // Several signals within one pass of the event loop lead to a single refresh. It runs after
    // the code that raised them has returned, and reads pane_ only then, so a change of section in
    // between is harmless.
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshQueued_ = false;
        refreshNotes();
        if (pane_)
            pane_->refresh();
    });
}

void SettingsView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The texts are unchanged by a new palette, so without force refreshNotes() would return early
    // and keep the old colours.
    if (event->type() == QEvent::PaletteChange) // the theme changed: colour the notes again
        refreshNotes(true);
}

void SettingsView::refreshNotes(bool force)
{
    const auto notes = SettingsModel::statusNotes(*services_.appState);
    QStringList texts;
    for (const auto& n : notes)
        texts << QString::fromStdString(n);
    // Unchanged notes keep their labels, so frequent state signals do not rebuild this part of the
    // layout.
    if (!force && texts == this->notes())
        return;
    for (auto* l : noteLabels_)
        l->deleteLater();
    // The labels are destroyed only when control returns to the event loop; clearing the list now
    // keeps notes() from reporting them in the meantime.
    noteLabels_.clear();
    const Theme t = Theme::of(this);
    for (const auto& text : texts) {
        auto* l = new QLabel(text);
        l->setObjectName("settings.note");
        l->setWordWrap(true);
        l->setFont(Fonts::font(12));
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, t.textSecondary());
        l->setPalette(p);
        notesLayout_->addWidget(l);
        noteLabels_.push_back(l);
    }
}

void SettingsView::showSection()
{
    // Stopped for every section first; the permissions case below starts it again.
    permissionsTimer_.stop();
    if (pane_) {
        paneLayout_->removeWidget(pane_);
        // Deletion waits for the event loop, so the old pane is hidden now to keep it from showing
        // together with the new one.
        pane_->hide();
        pane_->deleteLater();
        pane_ = nullptr;
    }
    for (auto* row : rows_)
        row->setSelected(false);
    sidebarRow(model_.section())->setSelected(true);

    auto state = services_.appState;
    // Each case creates a model and a builder that shares ownership of it, so the model lives as
    // long as the pane that describes it. paneModel_ keeps the same model under a common type;
    // code that casts it back must check the section first.
    PaneView::Builder builder;
    PaneView::EmbeddedFactory embedded;
    switch (model_.section()) {
    case SettingsSection::general: {
        auto m = std::make_shared<GeneralPaneModel>(state);
        builder = [m] { return m->describe(); };
        paneModel_ = m;
        break;
    }
    case SettingsSection::permissions: {
        auto m = std::make_shared<PermissionsPaneModel>(state, services_.authorization, services_.openPrivacySettings);
        // This has to come before the PaneView is created, because its constructor already calls
        // the builder.
        m->refreshMicStatus(); // the pane comes on screen
        builder = [m] { return m->describe(); };
        paneModel_ = m;
        permissionsTimer_.start();
        break;
    }
    case SettingsSection::audio: {
        auto m = std::make_shared<AudioPaneModel>(state, services_.restartAudio);
        builder = [m] { return m->describe(); };
        // Without a factory, embedded stays empty and the pane leaves out the embedded block. The
        // id is ignored, so any embedded block in this section gets the voice test panel.
        if (services_.makeVoiceTestPanel)
            embedded = [make = services_.makeVoiceTestPanel](const std::string&) { return make(); };
        paneModel_ = m;
        break;
    }
    case SettingsSection::airpods: {
        auto m = std::make_shared<AirPodsPaneModel>(state);
        builder = [m] { return m->describe(); };
        paneModel_ = m;
        break;
    }
    case SettingsSection::about: {
        auto m = AboutPaneModel::make(state, services_.about());
        builder = [m] { return m->describe(); };
        paneModel_ = m;
        break;
    }
    }
    pane_ = new PaneView(std::move(builder), std::move(embedded));
    pane_->setObjectName("settings.pane");
    if (model_.section() == SettingsSection::about) {
        // The model can outlive the pane, since paneModel_ holds it too. The QPointer becomes null
        // when the pane is deleted, which turns a late notification into a no-op.
        QPointer<PaneView> view = pane_;
        std::static_pointer_cast<AboutPaneModel>(paneModel_)->onChange = [view] {
            if (view)
                view->scheduleRefresh();
        };
    }
    paneLayout_->addWidget(pane_);
    // A new section starts at the top instead of at the scroll position of the previous one.
    scroll_->verticalScrollBar()->setValue(0);
}

} // namespace hushcaster
