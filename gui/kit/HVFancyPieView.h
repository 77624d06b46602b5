// The editable pie chart: one slice per data-source slice and an empty
// slice for the rest of the turn, a radial shading per slice, a gloss, a
// soft drop shadow, labels scaled to fill their slices, and a slider bar on
// the rim whose handle resizes the selected slice. It asks its data source
// for everything it shows and tells it what the user changed.
//
// Selection by mouse and keyboard, hover (from mouse tracking: there is no
// polling of the pointer), dragging the handle round the rim (more than one
// turn, pinned at the slice's limits), arrow-key resizing, deleting, and the
// slider's fade and move animations on an injectable clock. Cursors pushed
// during hover and drags are Qt's override-cursor stack.
//
// Linux has no live-resize notifications: startLiveResize()/endLiveResize()
// are there for a caller that knows, and drawing is otherwise direct.
#pragma once

#include <QImage>
#include <QLinearGradient>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "gui/kit/HVFancyPieSlice.h"
#include "gui/kit/HVFancyPieViewDataSource.h"
#include "gui/kit/KitClock.h"
#include "gui/kit/PieGeometry.h"
#include "gui/kit/PieLabelCache.h"
#include "gui/kit/PieRaster.h"

class HVFancyPieView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAnimationTickMilliseconds = 50;

    explicit HVFancyPieView(QWidget* parent = nullptr);
    ~HVFancyPieView() override;

    // Data.
    HVFancyPieViewDataSource* dataSource() const { return dataSource_; }
    void setDataSource(HVFancyPieViewDataSource* ds);
    HVFancyPieViewDelegate* delegate() const { return delegate_; }
    void setDelegate(HVFancyPieViewDelegate* d) { delegate_ = d; }
    void reloadData();
    void ensureDataValid();
    void reloadDataForSlice(int i);
    void updatePositionsFromSlice(int i);
    int sliceCount();
    HVFancyPieSlice* slice(int i);
    float maxPos() const { return maxPos_; }
    const std::optional<AttributedText>& emptyLabel() const { return emptyLabel_; }
    void setEmptyLabel(const std::optional<AttributedText>& label);

    bool isEnabledForInput() const { return enabled_; }
    void setEnabledForInput(bool enabled);
    bool shouldDrawFocusRing() const { return shouldDrawFocusRing_; }
    void setShouldDrawFocusRing(bool b);

    // Injectables: the animations' clock and the refusal sound.
    void setClock(KitClock* clock) { clock_ = clock ? clock : &KitClock::system(); }
    void setBeep(std::function<void()> beep) { beep_ = std::move(beep); }

    // Geometry.
    QPointF centre() const { return piegeom::centre(QRectF(rect())); }
    qreal radius() const { return piegeom::radius(QRectF(rect())); }
    piegeom::SliderMetrics sliderMetrics() const { return piegeom::sliderMetrics(QRectF(rect())); }
    QRectF boundsForSlice(int i);
    QRectF boundsForSliderBar() const;
    QPainterPath sliderHandleBoundingPath() const;
    int hitTestSlicesAt(QPointF p);

    // Selection.
    int selectedSlice() const { return selectedSlice_; }
    void setSelectedSlice(int i);
    void deselectAll() { setSelectedSlice(-1); }
    bool isSelectedSlice(const HVFancyPieSlice* s) const { return s && s->sliceIndex() == selectedSlice_; }
    int hoverSlice() const { return hoverSlice_; }
    int selectingSlice() const { return selectingSlice_; }
    bool isResizingSlice() const { return resizingSlice_; }
    bool isKeyWindow() const { return inKeyWindow_; }

    // Slider and its animations.
    float sliderOpacity() const { return sliderOpacity_; }
    float sliderTrackStart() const { return sliderTrackStart_; }
    float sliderTrackEnd() const { return sliderTrackEnd_; }
    float sliderMin() const { return sliderMin_; }
    float sliderMax() const { return sliderMax_; }
    QColor sliderBaseColor() const { return sliderBaseColor_; }
    bool sliderIsFadingOut() const { return sliderIsFadingOut_; }
    bool sliderIsMoving() const { return sliderIsMoving_; }
    bool isFading() const { return fadeTimer_.isActive(); }
    void fadeSliderIn();
    void fadeSliderOut();
    void moveSliderToSlice(int i);
    void finishAnimationsNow();
    // The animation timers' actions.
    void fadeTick();
    void moveTick();

    // Hover: the mouse at a point of the view.
    void mouseOverPoint(QPointF p);
    // Commands the keys are bound to.
    void moveUp();
    void moveDown();
    void moveToBeginningOfDocument();
    void moveToEndOfDocument();
    void moveLeft();
    void moveRight();
    void deleteBackward();
    void cancelOperation();
    // YES when the first child widget is shown: keys and accessibility then
    // belong to the children.
    bool areSubviewsVisible() const;

    void startLiveResize();
    void endLiveResize();
    bool inLiveResize() const { return liveResize_; }

    // Sets a slice's size from text an assistive client typed, and tells
    // the data source as the arrow keys do. NO when the text is unreadable.
    bool setSliceValueFromString(int i, const QString& text);

    // Drawing into any painter (the widget's, a picture's, a benchmark's).
    void render(QPainter& p, const QRect& dirty);
    QSizeF labelSize(const AttributedText& label, float size, float position);

    QSize sizeHint() const override { return {400, 400}; }

signals:
    void selectionIsChanging(HVFancyPieView* view);
    void selectionDidChange(HVFancyPieView* view);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    friend class HVFancyPieSlice;
    void invalidate(const QRect& r);
    void redisplaySlice(int i);
    void redisplaySliderBar();
    void fetchSliceDetails(HVFancyPieSlice& s, int i);
    void beep() const;
    bool dataSourceAllowsResize(int i);
    void resizeSelectedByKey(bool grow);
    void selectForKey(int i);
    // The handle drag.
    void beginHandleDrag(QPointF p);
    void dragHandleTo(QPointF p, bool release);
    void endHandleDrag();
    void pushOpenHand();
    void popOpenHand();
    void notifyAccessibility(int event);

    // What a frame shows, and what a drag move changed (HVFancyPieView+Drawing.cpp).
    struct ShownLabel {
        int slice;  // the empty slice: the number of slices
        AttributedText text;
        float size, position;
    };
    struct LabelFit {
        QPointF at;    // the label's centre
        QSizeF used;   // its layout's box
        qreal scale;   // the largest that fits its slice
    };
    struct LabelPiece {
        QImage image;  // a line's picture
        QPoint at;     // its device pixel
    };
    struct DamageState {
        pieraster::Disc disc;
        struct Label {
            int slice;
            AttributedText text;
            QRectF box;    // wherever it is drawn up to its fitted scale
            qreal scale;   // the scale it is drawn at
        };
        std::vector<Label> labels;
        float sliderEnd;
    };
    std::vector<ShownLabel> shownLabels();
    std::optional<LabelFit> fitLabel(const ShownLabel& label);
    DamageState damageState();
    // The labels keep the scales of `d` while the handle is dragged.
    void holdLabelScales(const DamageState& d);
    // Marks for painting what changed since the last drag move.
    void damageDrag();
    void render(QPainter& p, const QRegion& region);

    // Drawing steps.
    QLinearGradient backgroundShading() const;
    // Makes the shadow picture for the size and ratio; answers whether it was made again.
    bool ensureBackgroundImages(qreal dpr);
    void updateScene(qreal dpr);
    void drawScene(QPainter& p, const QRectF& dirty);
    void drawLiveResize(QPainter& p);
    void drawShadow(QPainter& p);
    // The slices and the empty slice, with their shades, for the raster.
    pieraster::Disc disc() const;
    void drawPie(QPainter& p, const QRectF& dirty);
    // The scale a slice's label is drawn at for the scale that fits it:
    // the step below it, or during a drag the one the last move chose.
    qreal labelScale(int slice, qreal fitted);
    // Brings the slider's layer up to date; false while the slider is hidden.
    bool updateSliderLayer(qreal dpr);
    void drawSlider(QPainter& p, const QRectF& dirty);
    // Paints the slider bar into its layer within `region` (layer pixels).
    void paintSliderLayer(const QRect& region, qreal dpr);
    void drawFocusRing(QPainter& p, const QRectF& dirty);
    qreal paintScale() const;

    std::vector<std::unique_ptr<HVFancyPieSlice>> slices_;
    float maxPos_ = 0;
    HVFancyPieViewDelegate* delegate_ = nullptr;
    HVFancyPieViewDataSource* dataSource_ = nullptr;
    int hoverSlice_ = -1, selectedSlice_ = -1, selectingSlice_ = -1;
    QImage shadowImage_, backdropImage_, liveResizeImage_;
    QImage pieScratch_, sliderLayer_;  // buffers kept from frame to frame
    QImage ringImage_;                 // the focus ring, and what it was drawn for
    std::tuple<QRect, qreal, QRgb> ringKey_;
    // What the slider layer shows, and the part of it painted.
    struct SliderState {
        float start, end, min, max;
        QRgb colour;
        QSize size;
        qreal dpr;
        QRect painted;
        bool sameButEnd(const SliderState& o) const {
            return start == o.start && min == o.min && max == o.max && colour == o.colour && size == o.size && dpr == o.dpr;
        }
    };
    std::optional<SliderState> sliderState_;
    // The background and the disc as last painted, and the disc's slices then.
    QImage sceneImage_;
    std::optional<pieraster::Disc> sceneDisc_;
    PieLabelCache labels_;
    std::map<int, qreal> heldLabelScales_;  // by slice, during a handle drag
    // While a drag move changes the state, the usual marks are left out:
    // damageDrag marks what the move changed against damage_.
    bool preciseDamage_ = false;
    DamageState damage_;
    std::optional<AttributedText> emptyLabel_;
    bool needsData_ = true;
    bool trackingMouse_ = false;
    bool cursorInSliderHandle_ = false;
    bool shouldDrawFocusRing_ = false;
    bool inKeyWindow_ = false;
    bool enabled_ = true;
    bool resizingSlice_ = false;
    bool liveResize_ = false;
    bool selectingWithMouse_ = false;

    bool sliderIsFadingOut_ = false, sliderIsMoving_ = false;
    float sliderOpacity_ = 0;
    float sliderTrackStart_ = 0, sliderTrackEnd_ = 0, sliderMin_ = 0, sliderMax_ = 1;
    QColor sliderBaseColor_;
    double fadeStartTime_ = 0, moveStartTime_ = 0;
    float fadeInitialOpacity_ = 0;
    QTimer fadeTimer_, moveTimer_;
    float trackStartOrigin_ = 0, trackEndOrigin_ = 0, minOrigin_ = 0, maxOrigin_ = 0;
    float trackStartDest_ = 0, trackEndDest_ = 0, minDest_ = 0, maxDest_ = 0;
    QColor colorOrigin_, colorDest_;

    std::optional<piegeom::HandleDrag> drag_;
    QPointF lastDragPoint_;
    float dragValue_ = 0;

    KitClock* clock_;
    std::function<void()> beep_;
};
