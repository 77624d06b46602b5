// The pie chart's data, geometry and drawing.
#include "gui/kit/HVFancyPieView.h"

#include <QAccessible>
#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "gui/kit/HVFancyPieViewAccessible.h"
#include "gui/kit/KitColor.h"

namespace {

constexpr qreal kPi = std::numbers::pi;

// One label laid out: lines centred on the widest, the used rectangle from
// the origin.
struct LaidOutLabel {
    std::unique_ptr<QTextLayout> layout;
    QSizeF used;
};

LaidOutLabel layOut(const AttributedText& label, const QFont& font) {
    QString text = label.plainText();
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    LaidOutLabel out{std::make_unique<QTextLayout>(text, font), {}};
    out.layout->setFormats(label.formatRanges());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    out.layout->setTextOption(option);
    out.layout->beginLayout();
    qreal y = 0, width = 0;
    QList<QTextLine> lines;
    for (QTextLine line = out.layout->createLine(); line.isValid(); line = out.layout->createLine()) {
        line.setLineWidth(10000);
        line.setPosition(QPointF(0, y));
        y += line.height();
        width = std::max(width, line.naturalTextWidth());
        lines.append(line);
    }
    out.layout->endLayout();
    for (QTextLine& line : lines) line.setPosition(QPointF((width - line.naturalTextWidth()) / 2, line.y()));
    out.used = QSizeF(width, y);
    return out;
}

// Three box blurs in each direction: close to a Gaussian of deviation `radius`.
void blurAlpha(QImage& img, int radius) {
    if (radius < 1) return;
    const int w = img.width(), h = img.height();
    std::vector<int> line(static_cast<size_t>(std::max(w, h)));
    auto pass = [&](uchar* first, int n, int stride) {
        for (int i = 0; i < n; i++) line[static_cast<size_t>(i)] = first[static_cast<ptrdiff_t>(i) * stride];
        const int win = 2 * radius + 1;
        int sum = 0;
        for (int i = 0; i <= radius && i < n; i++) sum += line[static_cast<size_t>(i)];
        for (int i = 0; i < n; i++) {
            first[static_cast<ptrdiff_t>(i) * stride] = static_cast<uchar>(sum / win);
            const int add = i + radius + 1, drop = i - radius;
            if (add < n) sum += line[static_cast<size_t>(add)];
            if (drop >= 0) sum -= line[static_cast<size_t>(drop)];
        }
    };
    const int stride = static_cast<int>(img.bytesPerLine());
    for (int k = 0; k < 3; k++)
        for (int y = 0; y < h; y++) pass(img.scanLine(y), w, 1);
    for (int k = 0; k < 3; k++)
        for (int x = 0; x < w; x++) pass(img.bits() + x, h, stride);
}

QImage deviceImage(QSize size, qreal dpr, QImage::Format format) {
    QImage img(QSize(std::max(1, qCeil(size.width() * dpr)), std::max(1, qCeil(size.height() * dpr))), format);
    img.setDevicePixelRatio(dpr);
    img.fill(Qt::transparent);
    return img;
}

}  // namespace

HVFancyPieView::HVFancyPieView(QWidget* parent) : QWidget(parent), clock_(&KitClock::system()) {
    HVFancyPieViewAccessible::install();
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    fadeTimer_.setInterval(kAnimationTickMilliseconds);
    moveTimer_.setInterval(kAnimationTickMilliseconds);
    connect(&fadeTimer_, &QTimer::timeout, this, &HVFancyPieView::fadeTick);
    connect(&moveTimer_, &QTimer::timeout, this, &HVFancyPieView::moveTick);
}

HVFancyPieView::~HVFancyPieView() {
    fadeTimer_.stop();
    moveTimer_.stop();
    if (resizingSlice_) QGuiApplication::restoreOverrideCursor();
    if (cursorInSliderHandle_) QGuiApplication::restoreOverrideCursor();
}

void HVFancyPieView::beep() const {
    if (beep_) beep_();
    else QApplication::beep();
}

// ---- data ----

void HVFancyPieView::setDataSource(HVFancyPieViewDataSource* ds) {
    dataSource_ = ds;
    reloadData();
}

void HVFancyPieView::reloadData() {
    needsData_ = true;
    update();
}

int HVFancyPieView::sliceCount() {
    ensureDataValid();
    return static_cast<int>(slices_.size());
}

HVFancyPieSlice* HVFancyPieView::slice(int i) {
    ensureDataValid();
    return i >= 0 && i < static_cast<int>(slices_.size()) ? slices_[static_cast<size_t>(i)].get() : nullptr;
}

void HVFancyPieView::fetchSliceDetails(HVFancyPieSlice& s, int i) {
    if (auto label = dataSource_->pieViewLabelForSlice(this, i)) s.setLabel(label);
    if (auto can = dataSource_->pieViewCanResizeSlice(this, i)) {
        s.setCanResize(*can);
        if (auto min = dataSource_->pieViewMinimumSizeForSlice(this, i)) s.setMinSize(*min);
        if (auto max = dataSource_->pieViewMaximumSizeForSlice(this, i)) s.setMaxSize(*max);
    }
}

void HVFancyPieView::ensureDataValid() {
    if (!needsData_) return;
    needsData_ = false;  // the data source may ask the view while it answers
    const int n = dataSource_ ? std::max(0, dataSource_->pieViewNumberOfSlices(this)) : 0;
    if (n <= selectedSlice_) {
        qWarning("selected slice disappeared");
        setSelectedSlice(-1);
    }
    if (static_cast<int>(slices_.size()) > n) slices_.resize(static_cast<size_t>(n));
    float p = 0;
    for (int i = 0; i < n; i++) {
        const float size = dataSource_->pieViewSizeOfSlice(this, i);
        const QColor color = dataSource_->pieViewColorOfSlice(this, i);
        if (i < static_cast<int>(slices_.size())) {
            slices_[static_cast<size_t>(i)]->setColor(color);
            slices_[static_cast<size_t>(i)]->setSize(size);
        } else {
            slices_.push_back(std::make_unique<HVFancyPieSlice>(color, size, this, i));
        }
        HVFancyPieSlice& s = *slices_[static_cast<size_t>(i)];
        fetchSliceDetails(s, i);
        s.setPosition(p);
        p += size;
    }
    maxPos_ = p;
    if (selectedSlice_ >= 0) {
        moveSliderToSlice(selectedSlice_);
        if (slices_[static_cast<size_t>(selectedSlice_)]->canResize()) fadeSliderIn();
        else fadeSliderOut();
    }
    if (underMouse()) mouseOverPoint(mapFromGlobal(QCursor::pos()));
    notifyAccessibility(QAccessible::ValueChanged);
    update();
}

void HVFancyPieView::reloadDataForSlice(int i) {
    ensureDataValid();
    HVFancyPieSlice* s = slice(i);
    if (!s || !dataSource_) return;
    const float old = s->size();
    const float size = dataSource_->pieViewSizeOfSlice(this, i);
    redisplaySlice(i);
    s->setSize(size);
    fetchSliceDetails(*s, i);
    redisplaySlice(i);
    const bool changed = size != old;
    if (changed) updatePositionsFromSlice(i);
    if (i == selectedSlice_ || (changed && i < selectedSlice_)) moveSliderToSlice(selectedSlice_);
    if (i == selectedSlice_) {
        if (s->canResize()) fadeSliderIn();
        else fadeSliderOut();
    }
    notifyAccessibility(QAccessible::ValueChanged);
}

void HVFancyPieView::updatePositionsFromSlice(int i) {
    const int n = static_cast<int>(slices_.size());
    float p = 0;
    int first = 0;
    if (i >= 0 && i < n) {
        p = slices_[static_cast<size_t>(i)]->position() + slices_[static_cast<size_t>(i)]->size();
        first = i + 1;
    }
    for (int k = first; k < n; k++) {
        HVFancyPieSlice& s = *slices_[static_cast<size_t>(k)];
        redisplaySlice(k);
        s.setPosition(p);
        redisplaySlice(k);
        p += s.size();
    }
    maxPos_ = p;
    redisplaySlice(n);
}

void HVFancyPieView::setEmptyLabel(const std::optional<AttributedText>& label) {
    if (label == emptyLabel_) return;
    emptyLabel_ = label;
    redisplaySlice(static_cast<int>(slices_.size()));
}

void HVFancyPieView::setShouldDrawFocusRing(bool b) {
    if (b == shouldDrawFocusRing_) return;
    shouldDrawFocusRing_ = b;
    update();
}

// ---- geometry ----

QRectF HVFancyPieView::boundsForSlice(int i) {
    ensureDataValid();
    const int n = static_cast<int>(slices_.size());
    if (i < 0 || i > n) return {};
    const QPointF c = centre();
    const qreal r = radius();
    if (i == n) return piegeom::wedge(maxPos_, 1, c, r).boundingRect();
    const HVFancyPieSlice& s = *slices_[static_cast<size_t>(i)];
    return piegeom::wedge(s.position(), s.position() + s.size(), c, r).boundingRect();
}

QRectF HVFancyPieView::boundsForSliderBar() const {
    const piegeom::SliderMetrics m = sliderMetrics();
    const qreal from = std::min<qreal>(sliderTrackStart_, sliderTrackEnd_ - m.handleFraction());
    // Anti-aliasing reaches half a pixel past the path.
    return piegeom::bar(centre(), m.inner, m.outer, from, sliderTrackStart_ + sliderMax_)
        .boundingRect()
        .adjusted(-2, -2, 2, 2);
}

QPainterPath HVFancyPieView::sliderHandleBoundingPath() const {
    return piegeom::handleSquare(centre(), sliderMetrics(), sliderTrackEnd_);
}

int HVFancyPieView::hitTestSlicesAt(QPointF p) {
    ensureDataValid();
    const QPointF c = centre();
    const qreal r = radius();
    for (int i = 0; i < static_cast<int>(slices_.size()); i++) {
        const HVFancyPieSlice& s = *slices_[static_cast<size_t>(i)];
        if (!piegeom::wedge(s.position(), s.position() + s.size(), c, r).contains(p)) continue;
        if (delegate_) {
            if (auto ok = delegate_->pieViewShouldSelectSlice(this, i); ok && !*ok) return -1;
        }
        return i;
    }
    return -1;
}

void HVFancyPieView::redisplaySlice(int i) {
    const QRectF b = boundsForSlice(i);
    if (!b.isEmpty()) update(b.toAlignedRect().adjusted(-2, -2, 2, 2));
}

void HVFancyPieView::redisplaySliderBar() { update(boundsForSliderBar().toAlignedRect()); }

// ---- drawing ----

void HVFancyPieView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    render(p, e->rect());
}

void HVFancyPieView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    update();
}

qreal HVFancyPieView::paintScale() const { return devicePixelRatioF(); }

void HVFancyPieView::render(QPainter& p, const QRect& dirtyRect) {
    ensureDataValid();
    const QRectF dirty(dirtyRect);
    p.save();
    p.setClipRect(dirtyRect);
    drawBackground(p);  // with the shadow, outside a live resize
    if (!(liveResize_ && !liveResizeImage_.isNull())) {
        if (liveResize_) {
            drawShadow(p);
            // The pie once into a square, centred; later frames only scale it.
            const int m = std::min(width(), height());
            const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
            liveResizeImage_ = deviceImage(QSize(m, m), dpr, QImage::Format_ARGB32_Premultiplied);
            QPainter q(&liveResizeImage_);
            q.setRenderHint(QPainter::Antialiasing);
            q.translate(-(width() - m) / 2.0, -(height() - m) / 2.0);
            drawPie(q, QRectF(rect()));
        } else {
            drawPie(p, dirty);
        }
    }
    if (liveResize_) {
        const int m = std::min(width(), height());
        p.drawImage(QRectF((width() - m) / 2.0, (height() - m) / 2.0, m, m), liveResizeImage_);
    }
    drawLabels(p, dirty);
    drawFocusRing(p);
    drawSlider(p, dirty);
    p.restore();
}

QLinearGradient HVFancyPieView::backgroundShading() const {
    // Top white, bottom 80 % white.
    QLinearGradient g(QPointF(0, 0), QPointF(0, height()));
    g.setColorAt(0, hvkit::grey(1.0));
    g.setColorAt(1, hvkit::grey(0.8));
    return g;
}

bool HVFancyPieView::ensureBackgroundImages(qreal dpr) {
    auto stale = [&](const QImage& img) {
        return img.isNull() || img.deviceIndependentSize() != QSizeF(size()) || img.devicePixelRatio() != dpr;
    };
    bool rebuilt = false;
    if (stale(gradientImage_)) {
        gradientImage_ = deviceImage(size(), dpr, QImage::Format_RGB32);
        QPainter q(&gradientImage_);
        q.fillRect(rect(), backgroundShading());
        rebuilt = true;
    }
    const qreal r = radius();
    if (stale(shadowImage_)) {
        shadowImage_ = deviceImage(size(), dpr, QImage::Format_ARGB32_Premultiplied);
        if (r > 0) {
            const qreal s = r > 100 ? 5 : r / 20;
            const QPointF c = centre();
            // The disc's shadow: 4s below it, blurred by 10s.
            QImage alpha = deviceImage(size(), dpr, QImage::Format_Alpha8);
            {
                QPainter q(&alpha);
                q.setRenderHint(QPainter::Antialiasing);
                q.setPen(Qt::NoPen);
                q.setBrush(Qt::black);
                q.drawEllipse(c + QPointF(0, 4 * s), 0.99 * r, 0.99 * r);
            }
            blurAlpha(alpha, static_cast<int>(std::lround(5 * s * dpr)));
            QPainter q(&shadowImage_);
            q.setRenderHint(QPainter::Antialiasing);
            q.drawImage(QPointF(0, 0), alpha);
            q.setCompositionMode(QPainter::CompositionMode_SourceIn);
            q.fillRect(rect(), QColor(0, 0, 0, 110));
            q.setCompositionMode(QPainter::CompositionMode_SourceOver);
            q.setPen(Qt::NoPen);
            q.setBrush(hvkit::grey(0.5));
            q.drawEllipse(c, 0.99 * r, 0.99 * r);
        }
        rebuilt = true;
    }
    return rebuilt;
}

void HVFancyPieView::drawBackground(QPainter& p) {
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    if (liveResize_) {
        p.fillRect(rect(), backgroundShading());
        return;
    }
    // The background with the shadow over it: both change only with the
    // view's size, so one opaque picture of the two is drawn per frame.
    if (ensureBackgroundImages(dpr) || backdropImage_.isNull()) {
        backdropImage_ = gradientImage_.copy();
        QPainter q(&backdropImage_);
        q.drawImage(QPointF(0, 0), shadowImage_);
    }
    p.drawImage(QPointF(0, 0), backdropImage_);
}

void HVFancyPieView::drawShadow(QPainter& p) {
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    ensureBackgroundImages(dpr);
    p.drawImage(QPointF(0, 0), shadowImage_);
}

void HVFancyPieView::drawPie(QPainter& p, const QRectF& dirty) {
    const QPointF c = centre();
    const qreal r = radius();
    if (r <= 0) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QTransform unit;
    unit.translate(c.x(), c.y());
    unit.scale(r, r);
    for (const auto& sp : slices_) {
        const HVFancyPieSlice& s = *sp;
        const float end = std::min(s.position() + s.size(), 1.0f);
        if (end <= s.position()) continue;
        const QPainterPath w = piegeom::wedge(s.position(), end, c, r);
        if (!w.boundingRect().intersects(dirty)) continue;
        const int i = s.sliceIndex();
        // The darkening veil (black at alpha 0.7, or 0.3 under the mouse) is
        // folded into the shading's colours: one fill gives the same pixels.
        qreal veil = 0;
        if (i != selectedSlice_ && i != selectingSlice_) veil = i == hoverSlice_ && inKeyWindow_ ? 0.3 : 0.7;
        QRadialGradient g = s.shading();
        if (veil > 0) {
            QGradientStops stops = g.stops();
            for (auto& stop : stops) stop.second = hvkit::shadow(stop.second, veil);
            g.setStops(stops);
        }
        QBrush shade(g);
        shade.setTransform(unit);
        p.fillPath(w, shade);
    }
    if (maxPos_ < 1) {
        const QPainterPath w = piegeom::wedge(maxPos_, 1, c, r);
        if (w.boundingRect().intersects(dirty)) {
            QRadialGradient empty(QPointF(0, 0), 1.0);
            empty.setColorAt(0, hvkit::grey(0.1));
            empty.setColorAt(1, hvkit::grey(0.085));
            QBrush shade(empty);
            shade.setTransform(unit);
            p.fillPath(w, shade);
        }
    }
    // Gloss: white at the top fading to clear at the bottom.
    QLinearGradient gloss(QPointF(c.x(), c.y() - 0.9 * r), QPointF(c.x(), c.y() + 0.9 * r));
    gloss.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.6f));
    gloss.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0));
    p.setBrush(gloss);
    p.drawEllipse(c, 0.9 * r, 0.9 * r);
    p.restore();
}

void HVFancyPieView::drawLabels(QPainter& p, const QRectF& dirty) {
    const QPointF c = centre();
    const qreal r = radius();
    const bool dragging = resizingSlice_ && selectedSlice_ >= 0;
    const float thumb = sliderTrackEnd_ - sliderTrackStart_;
    for (const auto& sp : slices_) {
        const HVFancyPieSlice& s = *sp;
        if (!piegeom::wedge(s.position(), s.position() + s.size(), c, r).boundingRect().intersects(dirty)) continue;
        std::optional<AttributedText> label;
        if (dragging && s.sliceIndex() == selectedSlice_ && dataSource_)
            label = dataSource_->pieViewLiveResizeLabelForSliceWithThumbPosition(this, selectedSlice_, thumb);
        if (!label) label = s.label();
        if (label) drawLabel(p, *label, s.size(), s.position());
    }
    if (maxPos_ < 0.9999f) {
        const float size = std::max(1 - maxPos_, 0.0f);
        std::optional<AttributedText> label;
        if (dragging && dataSource_)
            label = dataSource_->pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(this, selectedSlice_,
                                                                                              thumb);
        if (!label) label = emptyLabel_;
        if (label) drawLabel(p, *label, size, maxPos_);
    }
}

QSizeF HVFancyPieView::labelSize(const AttributedText& label, float size, float position) {
    const LaidOutLabel l = layOut(label, font());
    if (l.used.width() <= 0 || l.used.height() <= 0) return {0, 0};
    const qreal k = piegeom::labelDistance(size);
    return piegeom::fitLabel(l.used.width() / l.used.height(), 0.9 * radius(), position, position + size, k / 0.9);
}

void HVFancyPieView::drawLabel(QPainter& p, const AttributedText& label, float size, float position) {
    const LaidOutLabel l = layOut(label, font());
    const qreal w0 = l.used.width(), h0 = l.used.height();
    // An empty text has no proportions to keep: nothing to draw.
    if (w0 <= 0 || h0 <= 0) return;
    const QPointF c = centre();
    const qreal r = radius();
    const qreal m = 2 * kPi * (position + size / 2.0);
    const qreal k = piegeom::labelDistance(size);
    const QPointF at = size == 1 ? c : QPointF(c.x() + k * r * std::cos(m), c.y() - k * r * std::sin(m));
    const QSizeF fit = piegeom::fitLabel(w0 / h0, 0.9 * r, position, position + size, k / 0.9);
    if (fit.width() <= 0 || fit.height() <= 0) return;
    QTransform t;
    t.translate(at.x() - fit.width() / 2, at.y() - fit.height() / 2);
    t.scale(fit.width() / w0, fit.height() / h0);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The shadow: 2.5 below, black, softened by a second fainter copy.
    AttributedText black;
    for (const AttributedText::Run& run : label.runs()) {
        QTextCharFormat f = run.format;
        f.setForeground(QColor(0, 0, 0, 150));
        black.append(run.text, f);
    }
    const LaidOutLabel shadow = layOut(black, font());
    const QTransform base = p.transform();
    for (const QPointF off : {QPointF(0, 2.5), QPointF(0.5, 3)}) {
        p.setTransform(t * QTransform::fromTranslate(off.x(), off.y()) * base);
        shadow.layout->draw(&p, QPointF(0, 0));
    }
    p.setTransform(t * base);
    l.layout->draw(&p, QPointF(0, 0));
    p.restore();
}

void HVFancyPieView::drawFocusRing(QPainter& p) {
    if (!shouldDrawFocusRing_ || !hasFocus()) return;
    const QPointF c = centre();
    const qreal r = radius();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QColor ring = palette().color(QPalette::Highlight);
    ring.setAlphaF(0.8f);
    p.setPen(QPen(ring, 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(c.x() - (r + 1), c.y() - (r + 1), 2 * r + 2, 2 * r + 2));
    p.restore();
}

void HVFancyPieView::drawSlider(QPainter& p, const QRectF& dirty) {
    if (sliderOpacity_ <= 0) return;
    const QRectF area = boundsForSliderBar().intersected(dirty).intersected(QRectF(rect()));
    if (area.isEmpty()) return;
    const piegeom::SliderMetrics m = sliderMetrics();
    const QPointF c = centre();
    const qreal h = m.handle;
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // One transparency layer: the parts overlap and must not blend twice.
    const QRect box = area.toAlignedRect();
    QImage layer = deviceImage(box.size(), dpr, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter q(&layer);
        q.setRenderHint(QPainter::Antialiasing);
        q.translate(-box.topLeft());
        q.setPen(Qt::NoPen);
        const QColor shade = hvkit::shadow(sliderBaseColor_, 0.6);
        auto withAlpha = [](QColor col, float a) {
            col.setAlphaF(a);
            return col;
        };
        const float start = sliderTrackStart_, end = sliderTrackEnd_;
        if (sliderMin_ > 0)
            q.fillPath(piegeom::bar(c, m.inner, m.outer, start, start + sliderMin_), withAlpha(shade, 0.8f));
        if (end > start + sliderMin_)
            q.fillPath(piegeom::bar(c, m.inner, m.outer, start + sliderMin_, end), withAlpha(shade, 0.5f));
        if (start + sliderMax_ > end)
            q.fillPath(piegeom::bar(c, m.inner + 0.3 * h, m.inner + 0.7 * h, end, start + sliderMax_),
                       QColor::fromRgbF(0, 0, 0, 0.5f));
        if (h > (end - start) * 2 * kPi * m.inner)
            q.fillPath(piegeom::bar(c, m.inner, m.outer, end - m.handleFraction(), start), withAlpha(shade, 0.15f));
        // The grip: three lines across the handle, with a white shadow
        // below and right of them on screen.
        QTransform frame;
        frame.translate(c.x(), c.y());
        frame.rotate(360 - 360 * static_cast<qreal>(end));
        frame.translate(m.inner, 0);
        for (const qreal y : {0.3 * h, 0.5 * h, 0.7 * h}) {
            const QPointF a = frame.map(QPointF(0.2 * h, y)), b = frame.map(QPointF(0.8 * h, y));
            q.setPen(QPen(Qt::white, 1));
            q.drawLine(a + QPointF(0.5, 1), b + QPointF(0.5, 1));
            q.setPen(QPen(withAlpha(shade, 0.8f), 1));
            q.drawLine(a, b);
        }
    }
    p.save();
    p.setOpacity(sliderOpacity_);
    p.drawImage(QPointF(box.topLeft()), layer);
    p.restore();
}
