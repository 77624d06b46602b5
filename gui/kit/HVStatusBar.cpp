#include "gui/kit/HVStatusBar.h"

#include <QAccessibleWidget>
#include <QChildEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>

#include "base/Localize.h"
#include "gui/kit/DevicePixels.h"
#include "gui/kit/HVThinSplitView.h"
#include "gui/kit/KitColor.h"
#include "gui/kit/KitGradient.h"
#include "gui/kit/StatusBarTiling.h"

namespace {

const char* const kHiddenForRoom = "hvHiddenForRoom";
const char* const kWidthSizable = "hvWidthSizable";
const QColor kBorder = hvkit::grey(0.75);
const QColor kBase = hvkit::grey(0.9);

QString tr(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// The thumb: an element of the bar for accessibility, a splitter.
class StatusBarThumbAccessible : public QAccessibleInterface {
public:
    explicit StatusBarThumbAccessible(HVStatusBar* bar) : bar_(bar) {}
    bool isValid() const override { return bar_ && bar_->splitView(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return bar_ ? bar_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(bar_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description) return tr("splitter thumb");
        if (t == QAccessible::Name) return tr("splitter thumb");
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!bar_) return {};
        const QRect r = bar_->rectForSplitViewThumb().toAlignedRect();
        return QRect(bar_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::Splitter; }
    QAccessible::State state() const override { return {}; }

private:
    QPointer<HVStatusBar> bar_;
};

class StatusBarAccessible : public QAccessibleWidget {
public:
    explicit StatusBarAccessible(HVStatusBar* bar) : QAccessibleWidget(bar, QAccessible::StatusBar) {
        thumbId_ = QAccessible::registerAccessibleInterface(new StatusBarThumbAccessible(bar));
    }
    ~StatusBarAccessible() override { QAccessible::deleteAccessibleInterface(thumbId_); }
    HVStatusBar* bar() const { return static_cast<HVStatusBar*>(widget()); }
    bool hasThumb() const { return bar()->splitView() != nullptr; }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description && bar()->accessibleDescription().isEmpty()) return tr("status bar");
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return QAccessibleWidget::childCount() + (hasThumb() ? 1 : 0); }
    QAccessibleInterface* child(int index) const override {
        const int base = QAccessibleWidget::childCount();
        if (hasThumb() && index == base) return QAccessible::accessibleInterface(thumbId_);
        return QAccessibleWidget::child(index);
    }
    int indexOfChild(const QAccessibleInterface* c) const override {
        if (hasThumb() && c == QAccessible::accessibleInterface(thumbId_)) return QAccessibleWidget::childCount();
        return QAccessibleWidget::indexOfChild(c);
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = bar()->mapFromGlobal(QPoint(x, y));
        if (hasThumb() && bar()->rectForSplitViewThumb().contains(local)) return QAccessible::accessibleInterface(thumbId_);
        return QAccessibleWidget::childAt(x, y);
    }

private:
    QAccessible::Id thumbId_ = 0;
};

QAccessibleInterface* statusBarFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("HVStatusBar") && object && object->isWidgetType())
        return new StatusBarAccessible(static_cast<HVStatusBar*>(object));
    return nullptr;
}

}  // namespace

HVStatusBar::HVStatusBar(QWidget* parent) : QWidget(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(statusBarFactory);
        return true;
    }();
    (void)installed;
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
}

void HVStatusBar::setSplitView(HVThinSplitView* s) {
    splitView_ = s;
    setNeedsTile(true);
}

void HVStatusBar::setResizeIndicatorRect(const QRectF& r) {
    growBox_ = r;
    setNeedsTile(true);
}

bool HVStatusBar::isHiddenForRoom(const QWidget* item) { return item->property(kHiddenForRoom).toBool(); }

void HVStatusBar::setWidthSizable(QWidget* item, bool sizable) { item->setProperty(kWidthSizable, sizable); }

bool HVStatusBar::isWidthSizable(const QWidget* item) { return item->property(kWidthSizable).toBool(); }

void HVStatusBar::setNeedsTile(bool needs) {
    needsTile_ = needs;
    if (!needs) return;
    update();
    // Children move outside painting: one queued layout per burst of changes.
    if (!tileQueued_) {
        tileQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            tileQueued_ = false;
            if (needsTile_) tile();
        });
    }
}

QList<QWidget*> HVStatusBar::orderedSubviews() const {
    QList<QWidget*> items;
    for (QObject* o : children())
        if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow()) items.append(w);
    std::stable_sort(items.begin(), items.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
    return items;
}

QRectF HVStatusBar::tileableRect() const {
    return StatusBarTiling::tileableRect(QRectF(rect()), splitView_ != nullptr, growBox_, hvkit::deviceScale(this));
}

QRectF HVStatusBar::rectForSplitViewThumb() const { return StatusBarTiling::thumbRect(QRectF(rect())); }

void HVStatusBar::tile() {
    const QList<QWidget*> items = orderedSubviews();
    QList<StatusBarItemGeometry> geometry;
    for (QWidget* w : items) {
        const bool clientHidden = w->isHidden() && !isHiddenForRoom(w);
        QSize size = w->size();
        if (size.isEmpty()) size = w->sizeHint();
        geometry.append({QRectF(w->pos(), size), clientHidden, isWidthSizable(w)});
    }
    const StatusBarTiling t = StatusBarTiling::tile(geometry, tileableRect(), hvkit::deviceScale(this));
    for (int i = 0; i < items.size(); i++) {
        QWidget* w = items[i];
        if (geometry[i].hiddenByClient) continue;
        w->setGeometry(t.items[i].frame.toAlignedRect());
        w->setProperty(kHiddenForRoom, !t.items[i].inBar);
        w->setVisible(t.items[i].inBar);
    }
    notAllFit_ = t.notAllFit;
    needsTile_ = false;
    update();
}

qreal HVStatusBar::rightmostSeparator() const {
    qreal rightmost = 0;
    for (QWidget* w : orderedSubviews()) {
        if (w->isHidden()) continue;
        const QRect f = w->geometry();
        rightmost = std::max<qreal>(rightmost, f.x() + f.width() + (height() - (f.y() + f.height())));
    }
    return rightmost;
}

QList<QRectF> HVStatusBar::overflowDots() const {
    if (!notAllFit_) return {};
    for (QWidget* w : orderedSubviews())
        if (!w->isHidden() && isWidthSizable(w)) return {};
    const qreal h = height(), d = 0.1 * h;
    const qreal x0 = rightmostSeparator() + h / 2;
    QList<QRectF> dots;
    for (int i = 0; i < 3; i++) dots.append(QRectF(x0 + 2 * i * d - d / 2, (h - d) / 2, d, d));
    return dots;
}

void HVStatusBar::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    const qreal s = hvkit::deviceScale(this);
    const qreal px = hvkit::onePixel(s);
    const QRectF b(rect());
    const QRectF B = hvkit::expandToDevicePixels(b, s);
    // White at the top edge, grey 0.9 half-way down and below.
    QLinearGradient g(QPointF(0, B.top()), QPointF(0, B.bottom()));
    g.setStops(hvkit::steppedGradientStops(kBase));
    p.fillRect(b, g);
    p.fillRect(QRectF(0, 0, b.width(), px), kBorder);
    for (QWidget* w : orderedSubviews()) {
        if (w->isHidden() || isWidthSizable(w)) continue;
        const QRect f = w->geometry();
        const qreal x = f.x() + f.width() + (b.height() - (f.y() + f.height()));
        p.fillRect(QRectF(hvkit::roundToDevicePixels(x, s), 0, px, b.height()), kBorder);
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    for (const QRectF& dot : overflowDots()) {
        QPainterPath path;
        path.addEllipse(dot);
        p.fillPath(path, hvkit::grey(0.4));
    }
    p.setRenderHint(QPainter::Antialiasing, false);
    if (splitView_ && rectForSplitViewThumb().intersects(QRectF(e->rect()))) drawThumb(p, rectForSplitViewThumb());
}

void HVStatusBar::drawThumb(QPainter& p, const QRectF& r) {
    const qreal s = hvkit::deviceScale(this);
    const qreal x0 = std::round(r.x() + (r.width() - 9.0) / 2);
    const qreal h2 = r.height() / 2;
    const qreal y0 = r.y() + (r.height() - h2) / 2;
    for (int i = 0; i < 3; i++) {
        const qreal x = x0 + 3.0 * i;
        p.fillRect(hvkit::expandToDevicePixels(QRectF(x + 1.0, y0 + 1.0, 1.0, h2), s), Qt::white);
        p.fillRect(hvkit::expandToDevicePixels(QRectF(x, y0, 1.0, h2), s), hvkit::grey(0.4));
    }
}

void HVStatusBar::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    tile();
}

void HVStatusBar::childEvent(QChildEvent* e) {
    QWidget::childEvent(e);
    if (e->added() || e->removed()) setNeedsTile(true);
}

bool HVStatusBar::event(QEvent* e) {
    if (e->type() == QEvent::LayoutRequest) setNeedsTile(true);
    return QWidget::event(e);
}

void HVStatusBar::mousePressEvent(QMouseEvent* e) {
    if (splitView_ && e->button() == Qt::LeftButton && rectForSplitViewThumb().contains(e->position())) {
        dragging_ = true;
        splitView_->beginThumbDrag(this, e->position());
        return;
    }
    e->ignore();
}

void HVStatusBar::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_ && splitView_) {
        splitView_->dragThumbTo(mapTo(splitView_, e->position().toPoint()));
        return;
    }
    const bool overThumb = splitView_ && rectForSplitViewThumb().contains(e->position());
    setCursor(overThumb ? Qt::SplitHCursor : Qt::ArrowCursor);
    e->ignore();
}

void HVStatusBar::mouseReleaseEvent(QMouseEvent* e) {
    if (dragging_) {
        dragging_ = false;
        if (splitView_) splitView_->endThumbDrag();
        return;
    }
    e->ignore();
}
