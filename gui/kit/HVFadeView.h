// A view that fades its contents in and out through a picture taken when
// the fade starts: while fading its children are hidden and the picture is
// drawn at the fade factor, ten ticks of 0.05 s from one end to the other.
// A fade reversed half-way goes on from the current factor with the same
// picture.
#pragma once

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class HVFadeView : public QWidget {
    Q_OBJECT
public:
    enum FadeState { Idle = 0, FadingIn = 1, FadingOut = 2 };
    static constexpr int kTickMilliseconds = 50;

    explicit HVFadeView(QWidget* parent = nullptr);

    void fadeIn(QWidget* sender = nullptr);
    void fadeOut(QWidget* sender = nullptr);
    bool isFading() const { return state_ != Idle; }
    FadeState fadeState() const { return state_; }
    qreal fadeFactor() const { return factor_; }
    bool hasFadeImage() const { return !image_.isNull(); }
    // Showing sets the factor to 1, hiding to 0.
    void setVisible(bool visible) override;

    // One step of the running fade (the timer's action).
    void tick();
    // Stops the timer where the fade is; tick() still steps it by hand.
    void holdFade() { timer_.stop(); }

signals:
    void willFadeIn(HVFadeView* view);
    void didFadeIn(HVFadeView* view);
    void willFadeOut(HVFadeView* view);
    void didFadeOut(HVFadeView* view);

protected:
    void paintEvent(QPaintEvent* e) override;
    void paintFadeImage(QPainter& p, const QRect& dirty);

private:
    void start(FadeState state, QWidget* sender);
    void takeFocus(QWidget* sender);
    void updateFadeImage();
    void hideAllSubviews();
    void unhideHiddenSubviews();
    void finish();

    QPixmap image_;
    qreal factor_ = 1.0;
    QTimer timer_;
    FadeState state_ = Idle;
    QList<QPointer<QWidget>> hidden_;
};
