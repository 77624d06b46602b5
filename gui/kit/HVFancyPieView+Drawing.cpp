// The pie chart's drawing. A frame copies device pixels from pictures kept
// between frames: the background with the disc over it (painted again only
// at the angles whose slices changed), each label line at its scale, and the
// slider bar's layer (painted again only around the handle while it is
// dragged). A drag move marks for painting only what it changed: slivers
// along the radii that moved, the labels that changed or moved, and the
// handle's part of the bar.
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <limits>
#include <cmath>
#include <numbers>

#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/KitColor.h"
#include "gui/kit/PieRaster.h"

namespace {

constexpr qreal kPi = std::numbers::pi;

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

// Where the painter's logical origin lies in device pixels, while its world
// transform is a translation (it is for every caller of render()).
struct DeviceSpace {
    qreal dpr;
    QPoint origin;
    bool pixelExact;
};

DeviceSpace deviceSpace(QPainter& p) {
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const QTransform w = p.worldTransform();
    const QPointF o(w.dx() * dpr, w.dy() * dpr);
    const bool exact = w.type() <= QTransform::TxTranslate && std::abs(o.x() - std::round(o.x())) < 1e-6 &&
                       std::abs(o.y() - std::round(o.y())) < 1e-6;
    return {dpr, o.toPoint(), exact};
}

// The device pixels a logical rectangle touches.
QRect toDevice(const DeviceSpace& ds, const QRectF& r) {
    const QRectF d(r.topLeft() * ds.dpr + QPointF(ds.origin), r.size() * ds.dpr);
    return QRect(QPoint(qFloor(d.left()), qFloor(d.top())), QPoint(qCeil(d.right()) - 1, qCeil(d.bottom()) - 1));
}

// Draws `source` of `img` (device pixels) with its top-left at the device
// pixel `at`. The painter's transform becomes a whole-pixel translation, so
// that Qt copies or blends rows (no resampling, no span filling handed to
// its thread pool) wherever the clip is a rectangle.
void drawDevicePixels(QPainter& p, const DeviceSpace& ds, QPoint at, const QImage& img, const QRect& source) {
    p.save();
    if (ds.pixelExact) {
        p.setWorldTransform(QTransform(1 / ds.dpr, 0, 0, 1 / ds.dpr, 0, 0));
        p.drawImage(QRectF(at, source.size()), img, QRectF(source));
    } else {
        // In the painter's own coordinates, resampled where it must be.
        const QPointF logical = QPointF(at - ds.origin) / ds.dpr;
        p.drawImage(QRectF(logical, QSizeF(source.size()) / ds.dpr), img, QRectF(source));
    }
    p.restore();
}

QImage deviceImage(QSize size, qreal dpr, QImage::Format format) {
    QImage img(QSize(std::max(1, qCeil(size.width() * dpr)), std::max(1, qCeil(size.height() * dpr))), format);
    img.setDevicePixelRatio(dpr);
    img.fill(Qt::transparent);
    return img;
}

}  // namespace

// ---- what needs painting ----

void HVFancyPieView::invalidate(const QRect& r) {
    if (!preciseDamage_) update(r);
}

void HVFancyPieView::redisplaySlice(int i) {
    const QRectF b = boundsForSlice(i);
    if (!b.isEmpty()) invalidate(b.toAlignedRect().adjusted(-2, -2, 2, 2));
}

void HVFancyPieView::redisplaySliderBar() { invalidate(boundsForSliderBar().toAlignedRect()); }

std::vector<HVFancyPieView::ShownLabel> HVFancyPieView::shownLabels() {
    std::vector<ShownLabel> out;
    const bool dragging = resizingSlice_ && selectedSlice_ >= 0;
    const float thumb = sliderTrackEnd_ - sliderTrackStart_;
    for (const auto& sp : slices_) {
        const HVFancyPieSlice& s = *sp;
        std::optional<AttributedText> label;
        if (dragging && s.sliceIndex() == selectedSlice_ && dataSource_)
            label = dataSource_->pieViewLiveResizeLabelForSliceWithThumbPosition(this, selectedSlice_, thumb);
        if (!label) label = s.label();
        if (label) out.push_back({s.sliceIndex(), *label, s.size(), s.position()});
    }
    if (maxPos_ < 0.9999f) {
        std::optional<AttributedText> label;
        if (dragging && dataSource_)
            label = dataSource_->pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(this, selectedSlice_,
                                                                                              thumb);
        if (!label) label = emptyLabel_;
        if (label) out.push_back({static_cast<int>(slices_.size()), *label, std::max(1 - maxPos_, 0.0f), maxPos_});
    }
    return out;
}

std::optional<HVFancyPieView::LabelFit> HVFancyPieView::fitLabel(const ShownLabel& l) {
    const QSizeF used = labels_.layout(l.text, font()).used;
    // An empty text has no proportions to keep: nothing to draw.
    if (used.width() <= 0 || used.height() <= 0) return std::nullopt;
    const QPointF c = centre();
    const qreal r = radius();
    const qreal m = 2 * kPi * (l.position + l.size / 2.0);
    const qreal k = piegeom::labelDistance(l.size);
    const QPointF at = l.size == 1 ? c : QPointF(c.x() + k * r * std::cos(m), c.y() - k * r * std::sin(m));
    const QSizeF fit = piegeom::fitLabel(used.width() / used.height(), 0.9 * r, l.position, l.position + l.size, k / 0.9);
    if (fit.width() <= 0 || fit.height() <= 0) return std::nullopt;
    return LabelFit{at, used, fit.width() / used.width()};
}

HVFancyPieView::DamageState HVFancyPieView::damageState() {
    DamageState d{disc(), {}, sliderTrackEnd_};
    for (ShownLabel& l : shownLabels()) {
        const auto fit = fitLabel(l);
        if (!fit) continue;
        // Whatever scale it is drawn at, up to the fitted one, with its shadow.
        const QSizeF size = fit->used * fit->scale;
        const QRectF box = QRectF(fit->at - QPointF(size.width(), size.height()) / 2, size).adjusted(-3, -3, 4, 6);
        qreal scale = PieLabelCache::step(fit->scale);
        if (resizingSlice_) {
            // While a handle is dragged the sizes change a little with every
            // move: a label keeps its scale while that stays within 12 %
            // below the fit, and then takes one 6 % below it, so that its
            // picture is drawn again only every few moves. Never above the
            // fit: it stays inside its slice.
            const auto held = heldLabelScales_.find(l.slice);
            if (held != heldLabelScales_.end() && held->second <= fit->scale && held->second * 1.12 >= fit->scale)
                scale = held->second;
            else
                scale = PieLabelCache::step(fit->scale / 1.06);
        }
        d.labels.push_back({l.slice, std::move(l.text), box, scale});
    }
    return d;
}

void HVFancyPieView::holdLabelScales(const DamageState& d) {
    heldLabelScales_.clear();
    for (const auto& l : d.labels) heldLabelScales_[l.slice] = l.scale;
}

namespace {

// Joins rectangles into their bounds while that adds little area: the
// pair whose bounds add the least is joined first, while it adds at most a
// third of the pair's own area or more than kMost rectangles are left.
// Slivers along a radius then stay a chain of small boxes, and labels apart
// from them.
std::vector<QRect> merged(std::vector<QRect> rects) {
    constexpr size_t kMost = 12;
    auto area = [](const QRect& r) { return qint64(r.width()) * r.height(); };
    while (rects.size() > 1) {
        size_t bi = 0, bj = 1;
        qint64 best = std::numeric_limits<qint64>::max();
        for (size_t i = 0; i < rects.size(); i++)
            for (size_t j = i + 1; j < rects.size(); j++) {
                const qint64 added = area(rects[i] | rects[j]) - area(rects[i]) - area(rects[j]);
                if (added < best) best = added, bi = i, bj = j;
            }
        if (rects.size() <= kMost && best * 3 > area(rects[bi]) + area(rects[bj])) break;
        rects[bi] |= rects[bj];
        rects.erase(rects.begin() + static_cast<ptrdiff_t>(bj));
    }
    return rects;
}

}  // namespace

void HVFancyPieView::damageDrag() {
    DamageState now = damageState();
    std::vector<QRect> damage;
    auto update = [&damage](const QRect& r) {
        if (!r.isEmpty()) damage.push_back(r);
    };
    const QPointF c = centre();
    const qreal r = radius();
    // The disc: where its slices changed, in boxes along each sliver.
    for (auto [a, b] : pieraster::changes(damage_.disc, now.disc)) {
        if (b - a > 0.05) {
            update(piegeom::wedge(a, b, c, r).boundingRect().toAlignedRect().adjusted(-3, -3, 3, 3));
            continue;
        }
        constexpr int kBoxes = 6;
        auto point = [&](qreal turn, qreal d) {
            return QPointF(c.x() + d * std::cos(2 * kPi * turn), c.y() - d * std::sin(2 * kPi * turn));
        };
        for (int k = 0; k < kBoxes; k++) {
            const qreal r0 = r * k / kBoxes, r1 = r * (k + 1) / kBoxes;
            QRectF box(point(a, r0), point(a, r1));
            box = box.normalized().united(QRectF(point(b, r0), point(b, r1)).normalized());
            update(box.toAlignedRect().adjusted(-3, -3, 3, 3));
        }
    }
    // The labels that changed or moved: where they were and where they are.
    auto find = [](const DamageState& d, int slice) -> const DamageState::Label* {
        for (const auto& l : d.labels)
            if (l.slice == slice) return &l;
        return nullptr;
    };
    for (const auto& l : now.labels) {
        const DamageState::Label* was = find(damage_, l.slice);
        if (was && was->text == l.text && was->box == l.box && was->scale == l.scale) continue;
        update(l.box.toAlignedRect());
        if (was) update(was->box.toAlignedRect());
    }
    for (const auto& l : damage_.labels)
        if (!find(now, l.slice)) update(l.box.toAlignedRect());
    // The bar: the handle's old and new places and what lies between.
    if (now.sliderEnd != damage_.sliderEnd && sliderOpacity_ > 0) {
        const piegeom::SliderMetrics m = sliderMetrics();
        const qreal from = std::min(now.sliderEnd, damage_.sliderEnd) - 1.2 * m.handleFraction();
        const qreal to = std::max(now.sliderEnd, damage_.sliderEnd) + 0.2 * m.handleFraction();
        update(piegeom::bar(c, m.inner - 2, m.outer + 2, from, to).boundingRect().toAlignedRect().adjusted(-2, -2, 2, 2));
    }
    for (const QRect& r : merged(std::move(damage))) QWidget::update(r);
    holdLabelScales(now);
    damage_ = std::move(now);
}

// ---- frames ----

void HVFancyPieView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    // Each rectangle alone: Qt copies pictures fast under a rectangular
    // clip, where the region's own clip would take its slow path.
    render(p, e->region());
}

void HVFancyPieView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    update();
}

qreal HVFancyPieView::paintScale() const { return devicePixelRatioF(); }

void HVFancyPieView::render(QPainter& p, const QRect& dirtyRect) { render(p, QRegion(dirtyRect)); }

void HVFancyPieView::render(QPainter& p, const QRegion& region) {
    ensureDataValid();
    const DeviceSpace ds = deviceSpace(p);
    if (!liveResize_) updateScene(ds.dpr);
    // The labels' pictures and places, made once for all the rectangles.
    std::vector<LabelPiece> labelPieces;
    for (const ShownLabel& l : shownLabels()) {
        const auto fit = fitLabel(l);
        if (!fit) continue;
        const qreal s = labelScale(l.slice, fit->scale);
        if (s <= 0) continue;
        const QPointF topLeft = fit->at - QPointF(fit->used.width(), fit->used.height()) * s / 2;
        for (const PieLabelCache::Line& line : labels_.layout(l.text, font()).lines) {
            const PieLabelCache::Picture& pic = labels_.picture(line, font(), s, ds.dpr);
            const QPointF device = (topLeft + line.position * s) * ds.dpr + QPointF(ds.origin) - pic.origin;
            labelPieces.push_back({pic.image, device.toPoint()});
        }
    }
    const bool slider = updateSliderLayer(ds.dpr);
    for (const QRect& r : region) {
        const QRectF dirty(r);
        p.save();
        p.setClipRect(r);
        if (!liveResize_) drawScene(p, dirty);
        else drawLiveResize(p);
        for (const LabelPiece& piece : labelPieces) {
            const QRect at(piece.at, piece.image.size());
            if (at.intersects(toDevice(ds, dirty))) drawDevicePixels(p, ds, piece.at, piece.image, piece.image.rect());
        }
        drawFocusRing(p, dirty);
        if (slider) drawSlider(p, dirty);
        p.restore();
    }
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

void HVFancyPieView::updateScene(qreal dpr) {
    // The background with the shadow over it change only with the view's
    // size; the disc over them is painted again only where its slices
    // changed since the last frame.
    bool whole = false;
    if (ensureBackgroundImages(dpr) || backdropImage_.isNull()) {
        backdropImage_ = deviceImage(size(), dpr, QImage::Format_RGB32);
        QPainter q(&backdropImage_);
        q.fillRect(rect(), backgroundShading());
        q.drawImage(QPointF(0, 0), shadowImage_);
        sceneImage_ = QImage(backdropImage_.size(), QImage::Format_RGB32);
        sceneImage_.setDevicePixelRatio(dpr);
        whole = true;
    }
    pieraster::Disc d = disc();
    d.centre *= dpr;
    d.radius *= dpr;
    if (whole || !sceneDisc_ || sceneDisc_->centre != d.centre || sceneDisc_->radius != d.radius) {
        pieraster::paint(sceneImage_, d, sceneImage_.rect(), &backdropImage_);
    } else if (const pieraster::Ranges changed = pieraster::changes(*sceneDisc_, d); !changed.empty()) {
        pieraster::paint(sceneImage_, d, sceneImage_.rect(), &backdropImage_, &changed);
    }
    sceneDisc_ = std::move(d);
}

void HVFancyPieView::drawScene(QPainter& p, const QRectF& dirty) {
    const DeviceSpace ds = deviceSpace(p);
    const QRect area = toDevice(ds, dirty).translated(-ds.origin).intersected(sceneImage_.rect());
    if (!area.isEmpty()) drawDevicePixels(p, ds, area.topLeft() + ds.origin, sceneImage_, area);
}

void HVFancyPieView::drawLiveResize(QPainter& p) {
    p.fillRect(rect(), backgroundShading());
    const int m = std::min(width(), height());
    if (liveResizeImage_.isNull()) {
        drawShadow(p);
        // The pie once into a square, centred; later frames only scale it.
        const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        liveResizeImage_ = deviceImage(QSize(m, m), dpr, QImage::Format_ARGB32_Premultiplied);
        QPainter q(&liveResizeImage_);
        q.translate(-(width() - m) / 2.0, -(height() - m) / 2.0);
        drawPie(q, QRectF(rect()));
    }
    p.drawImage(QRectF((width() - m) / 2.0, (height() - m) / 2.0, m, m), liveResizeImage_);
}

void HVFancyPieView::drawShadow(QPainter& p) {
    const DeviceSpace ds = deviceSpace(p);
    ensureBackgroundImages(ds.dpr);
    drawDevicePixels(p, ds, ds.origin, shadowImage_, shadowImage_.rect());
}

pieraster::Disc HVFancyPieView::disc() const {
    pieraster::Disc d;
    d.centre = centre();
    d.radius = radius();
    for (const auto& sp : slices_) {
        const HVFancyPieSlice& s = *sp;
        const float end = std::min(s.position() + s.size(), 1.0f);
        if (end <= s.position()) continue;
        const int i = s.sliceIndex();
        // The darkening veil: black at alpha 0.7, or 0.3 under the mouse.
        qreal veil = 0;
        if (i != selectedSlice_ && i != selectingSlice_) veil = i == hoverSlice_ && inKeyWindow_ ? 0.3 : 0.7;
        d.slices.push_back({s.position(), end, hvkit::shadow(s.innerColor(), veil).rgb(),
                            hvkit::shadow(s.outerColor(), veil).rgb()});
    }
    if (maxPos_ < 1) d.slices.push_back({maxPos_, 1, hvkit::grey(0.1).rgb(), hvkit::grey(0.085).rgb()});
    return d;
}

void HVFancyPieView::drawPie(QPainter& p, const QRectF& dirty) {
    const qreal r = radius();
    if (r <= 0) return;
    const DeviceSpace ds = deviceSpace(p);
    const QPointF c = centre();
    const QRect area = toDevice(ds, dirty.intersected(QRectF(c.x() - r - 1, c.y() - r - 1, 2 * r + 2, 2 * r + 2)));
    if (area.isEmpty()) return;
    // The disc alone, clear around it, into a scratch picture of the area.
    if (pieScratch_.width() < area.width() || pieScratch_.height() < area.height())
        pieScratch_ = QImage(std::max(area.width(), pieScratch_.width()), std::max(area.height(), pieScratch_.height()),
                             QImage::Format_ARGB32_Premultiplied);
    pieraster::Disc d = disc();
    d.centre = c * ds.dpr + QPointF(ds.origin - area.topLeft());
    d.radius = r * ds.dpr;
    const QRect part(QPoint(0, 0), area.size());
    pieraster::paint(pieScratch_, d, part);
    drawDevicePixels(p, ds, area.topLeft(), pieScratch_, part);
}

QSizeF HVFancyPieView::labelSize(const AttributedText& label, float size, float position) {
    const QSizeF used = labels_.layout(label, font()).used;
    if (used.width() <= 0 || used.height() <= 0) return {0, 0};
    const qreal k = piegeom::labelDistance(size);
    return piegeom::fitLabel(used.width() / used.height(), 0.9 * radius(), position, position + size, k / 0.9);
}

qreal HVFancyPieView::labelScale(int slice, qreal fitted) {
    // During a drag, the scale the last move chose (see damageState).
    if (resizingSlice_)
        if (const auto held = heldLabelScales_.find(slice); held != heldLabelScales_.end() && held->second <= fitted)
            return held->second;
    return PieLabelCache::step(fitted);
}

void HVFancyPieView::drawFocusRing(QPainter& p, const QRectF& dirty) {
    if (!shouldDrawFocusRing_ || !hasFocus()) return;
    const QPointF c = centre();
    const qreal r = radius();
    const DeviceSpace ds = deviceSpace(p);
    QColor ring = palette().color(QPalette::Highlight);
    ring.setAlphaF(0.8f);
    // Stroked once into a picture of the ring's box; a frame copies the part
    // it needs.
    const QRectF box(c.x() - r - 4, c.y() - r - 4, 2 * r + 8, 2 * r + 8);
    const QRect deviceBox = toDevice({ds.dpr, QPoint(), true}, box);
    if (ringImage_.isNull() || ringKey_ != std::make_tuple(deviceBox, ds.dpr, ring.rgba())) {
        ringImage_ = QImage(deviceBox.size(), QImage::Format_ARGB32_Premultiplied);
        ringImage_.fill(Qt::transparent);
        QPainter q(&ringImage_);
        q.setRenderHint(QPainter::Antialiasing);
        q.setTransform(QTransform::fromScale(ds.dpr, ds.dpr) *
                       QTransform::fromTranslate(-deviceBox.left(), -deviceBox.top()));
        q.setPen(QPen(ring, 3));
        q.setBrush(Qt::NoBrush);
        q.drawEllipse(QRectF(c.x() - (r + 1), c.y() - (r + 1), 2 * r + 2, 2 * r + 2));
        ringKey_ = std::make_tuple(deviceBox, ds.dpr, ring.rgba());
    }
    const QRect part = toDevice(ds, dirty).translated(-ds.origin).intersected(deviceBox);
    if (!part.isEmpty())
        drawDevicePixels(p, ds, part.topLeft() + ds.origin, ringImage_, part.translated(-deviceBox.topLeft()));
}

void HVFancyPieView::paintSliderLayer(const QRect& region, qreal dpr) {
    const piegeom::SliderMetrics m = sliderMetrics();
    const QPointF c = centre();
    const qreal h = m.handle;
    QPainter q(&sliderLayer_);
    q.setClipRect(region);
    q.setCompositionMode(QPainter::CompositionMode_Source);
    q.fillRect(region, Qt::transparent);
    q.setCompositionMode(QPainter::CompositionMode_SourceOver);
    q.setRenderHint(QPainter::Antialiasing);
    q.setTransform(QTransform::fromScale(dpr, dpr));  // the view's coordinates in the layer's pixels
    q.setPen(Qt::NoPen);
    const QColor shade = hvkit::shadow(sliderBaseColor_, 0.6);
    auto withAlpha = [](QColor col, float a) {
        col.setAlphaF(a);
        return col;
    };
    const float start = sliderTrackStart_, end = sliderTrackEnd_;
    if (sliderMin_ > 0) q.fillPath(piegeom::bar(c, m.inner, m.outer, start, start + sliderMin_), withAlpha(shade, 0.8f));
    if (end > start + sliderMin_)
        q.fillPath(piegeom::bar(c, m.inner, m.outer, start + sliderMin_, end), withAlpha(shade, 0.5f));
    if (start + sliderMax_ > end)
        q.fillPath(piegeom::bar(c, m.inner + 0.3 * h, m.inner + 0.7 * h, end, start + sliderMax_),
                   QColor::fromRgbF(0, 0, 0, 0.5f));
    if (h > (end - start) * 2 * kPi * m.inner)
        q.fillPath(piegeom::bar(c, m.inner, m.outer, end - m.handleFraction(), start), withAlpha(shade, 0.15f));
    // The grip: three lines across the handle, with a white shadow below and
    // right of them on screen.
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

bool HVFancyPieView::updateSliderLayer(qreal dpr) {
    if (sliderOpacity_ <= 0) return false;
    // One transparency layer: the parts overlap and must not blend twice.
    // The layer is kept: when only the handle moved (a drag), just the part
    // of the bar between its old and new places is painted again.
    const SliderState now{sliderTrackStart_, sliderTrackEnd_, sliderMin_, sliderMax_, sliderBaseColor_.rgba(), size(), dpr, QRect()};
    const piegeom::SliderMetrics m = sliderMetrics();
    const bool tiny = m.handle > (now.end - now.start) * 2 * kPi * m.inner;  // the handle reaches back past the start
    const QRect layerRect(QPoint(0, 0), size() * dpr);
    const DeviceSpace layer{dpr, QPoint(), true};
    if (sliderLayer_.size() != layerRect.size() || !sliderState_ || tiny || !sliderState_->sameButEnd(now)) {
        if (sliderLayer_.size() != layerRect.size()) {
            sliderLayer_ = QImage(layerRect.size(), QImage::Format_ARGB32_Premultiplied);
            sliderLayer_.fill(Qt::transparent);
            sliderState_.reset();
        }
        // The bar where it is now, and where it was.
        QRect all = toDevice(layer, boundsForSliderBar()).intersected(layerRect);
        if (sliderState_) all |= sliderState_->painted;
        paintSliderLayer(all, dpr);
        sliderState_ = now;
        sliderState_->painted = all;
    } else if (sliderState_->end != now.end) {
        const qreal from = std::min(sliderState_->end, now.end) - 1.2 * m.handleFraction();
        const qreal to = std::max(sliderState_->end, now.end) + 0.2 * m.handleFraction();
        const QRectF sector = piegeom::bar(centre(), m.inner - 2, m.outer + 2, from, to).boundingRect();
        const QRect region = toDevice(layer, sector).intersected(layerRect);
        paintSliderLayer(region, dpr);
        const QRect painted = sliderState_->painted | region;
        sliderState_ = now;
        sliderState_->painted = painted;
    }
    return true;
}

void HVFancyPieView::drawSlider(QPainter& p, const QRectF& dirty) {
    const QRectF area = boundsForSliderBar().intersected(dirty).intersected(QRectF(rect()));
    if (area.isEmpty()) return;
    const DeviceSpace ds = deviceSpace(p);
    const QRect box = toDevice(ds, area).translated(-ds.origin).intersected(sliderLayer_.rect());
    p.save();
    p.setOpacity(sliderOpacity_);
    drawDevicePixels(p, ds, box.topLeft() + ds.origin, sliderLayer_, box);
    p.restore();
}
