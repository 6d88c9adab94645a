#pragma once

// The onboarding window and its scenes as widgets over the onboarding
// models: every text, choice and action comes from Onboarding.h; these
// classes draw. Threads: GUI thread.

#include "hushcaster/ui/Onboarding.h"
#include "hushcaster/ui/Painting.h"
#include "hushcaster/ui/SpringAnimator.h"
#include "hushcaster/ui/Theme.h"

#include "platform/audio/AudioPlayer.h"

#include <QAbstractButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QVBoxLayout;

namespace hushcaster {

// Wrapped text in pieces of their own colour, resolved from the window's
// theme whenever it is drawn. maxLines > 0 cuts the text after that many
// lines; otherwise it grows to show every line.
class ThemedText final : public QWidget {
public:
    using Color = std::function<QColor(const Theme&)>;
    struct Piece {
        QString text;
        Color color;
    };

    ThemedText(std::vector<Piece> pieces, QFont font, Qt::Alignment alignment = Qt::AlignLeft, qreal extraLineSpacing = 0,
        int maxLines = 0, QWidget* parent = nullptr);
    ThemedText(const QString& text, Color color, QFont font, Qt::Alignment alignment = Qt::AlignLeft,
        qreal extraLineSpacing = 0, QWidget* parent = nullptr)
        : ThemedText(std::vector<Piece>{{text, std::move(color)}}, std::move(font), alignment, extraLineSpacing, 0, parent)
    {
    }

    void setPieces(std::vector<Piece> pieces);
    QString text() const;
    // The text in one line (the widest it wants to be).
    qreal idealWidth() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<Piece> pieces_;
    QFont font_;
    Qt::Alignment alignment_;
    qreal extraLineSpacing_;
    int maxLines_;
};

// A bar strip redrawn from the clock at most 30 times a second. With the
// animations switched off (tests) it draws one still frame.
class ProceduralBarsView final : public QWidget {
public:
    ProceduralBarsView(std::function<QColor(const Theme&)> color, double seed, int bars, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::function<QColor(const Theme&)> color_;
    double seed_;
    int bars_;
    QTimer timer_;
};

// The text column and the picture of the two-column scenes.
class OnbTwoColumnView final : public QWidget {
public:
    OnbTwoColumnView(const OnbTwoColumnText& text, QWidget* right, QWidget* parent = nullptr);
    ThemedText* title() const { return title_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ThemedText* title_;
};

// A picture that casts a soft shadow. The shadow reaches beyond the
// widget, so the scene around it paints it (paintCardShadows), under the
// card and without being cut at the card's edge.
class ShadowedCard : public QWidget {
public:
    using QWidget::QWidget;
    struct Shadow {
        QRectF rect;        // the shape, in the card's coordinates
        qreal cornerRadius;
        QColor color;
        qreal blur;
        qreal dy;
        qreal rotation = 0; // degrees about the shape's centre
    };
    virtual Shadow cardShadow() const = 0;
    Painting::ShadowCache& shadowCache() const { return cache_; }

private:
    mutable Painting::ShadowCache cache_;
};
// Paints the shadows of every visible card inside host, in host's coordinates.
void paintCardShadows(QPainter& painter, QWidget* host);

// A card of fixed width on the control background with a hairline border:
// the pictures beside the text column.
class OnbCard : public ShadowedCard {
public:
    OnbCard(qreal width, qreal radius, QWidget* parent = nullptr);
    Shadow cardShadow() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    // Draws the content inside the card (the card's own rect).
    virtual void paintContent(QPainter&, const QRectF&) {}
    QRectF cardRect() const { return QRectF(rect()); }

    qreal radius_;
};

QWidget* makeWelcomeScene();
QWidget* makeMicPermissionScene(platform::AVAuthorizationStatus status);
QWidget* makeDriverScene(std::shared_ptr<AppState> state);
QWidget* makeInputPickerScene(std::shared_ptr<AppState> state);
QWidget* makeAppsScene();
QWidget* makePopoverTourScene();
// The closing scene; its check badge springs in when it is first shown.
QWidget* makeDoneScene();

// What the onboarding window needs besides AppState. Every reference must
// outlive the window.
struct OnboardingWindowServices {
    std::shared_ptr<AppState> appState;
    platform::CaptureAuthorization& authorization;
    platform::Executor& main;
    std::function<void()> openPrivacySettings;
    std::function<void()> dismiss;                  // closes this window
    std::function<QWidget*()> makeVoiceTestPanel;   // the voice-test step's panel
};

// The onboarding window: progress dots, the current step's scene (made
// afresh on every step change), Back and Continue. 760 × 540.
class OnboardingWindow final : public QWidget {
public:
    static constexpr const char* kTitle = "Welcome to Hushcaster";

    explicit OnboardingWindow(OnboardingWindowServices services, QWidget* parent = nullptr);
    ~OnboardingWindow() override;

    OnboardingFlow& flow() { return *flow_; }
    QWidget* scene() const { return scene_; }
    QAbstractButton* continueButton() const { return continue_; }
    QAbstractButton* backButton() const { return back_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void showStep();

    OnboardingWindowServices services_;
    std::shared_ptr<OnboardingFlow> flow_;
    QWidget* dots_;
    QVBoxLayout* sceneLayout_;
    QWidget* scene_ = nullptr;
    QAbstractButton* back_;
    QAbstractButton* continue_;
    QWidget* hint_;
    QTimer poll_;
    int shownStep_ = -1;
    // The new scene slides in from the side it comes from.
    SpringAnimator slide_{Spring{0.45, 0.85}, 0};
    double slideTarget_ = 0; // one more per step change; the distance left is the offset
    int slideDirection_ = 0;
};

} // namespace hushcaster
