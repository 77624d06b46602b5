// The older pie chart's data, selection with its slide, and mouse.
#include "gui/app/QVPartitionPieChartView.h"

#include <QApplication>
#include <QTextLayout>
#include <QMouseEvent>
#include <algorithm>

#include "base/Localize.h"
#include "gui/app/QVPieChartAccessible.h"
#include "gui/app/QVPieChartKeyView.h"
#include "gui/kit/KitColor.h"
#include "gui/kit/KitControlSize.h"
#include "gui/kit/PieGeometry.h"
#include "gui/kit/SizeText.h"

namespace geo = QVPieChartGeometry;

namespace {

// Lays the text out the way the drawn labels are laid out, so that measured and painted sizes
// agree.
QSizeF measure(const QString& text, const QFont& font) {
    QTextLayout layout;
    return AttributedText(text).layOut(layout, font);
}

struct LabelStyle {
    QFont font;
    geo::Allowance allowance;
};

// Made once, for the first chart: the small system font and the room its
// widest labels need.
const LabelStyle& labelStyle() {
    // The static is filled on first use and kept, so a later change of font or language does not
    // reach it.
    static const LabelStyle style = [] {
        LabelStyle s;
        s.font = hvkit::fontForControlSize(hvkit::ControlSize::Small);
        const QSizeF size = measure(QString::fromStdString(HVLocalized("999.0 GB")), s.font);
        const QSizeF free = measure(QString::fromStdString(HVLocalized("Free: 999.0 GB")), s.font);
        // Room for a size label on one side and the free label on the other, plus margins. Labels
        // 60 and 90 wide and 12 high give 60 + 54 + 90 = 204 by 2 * 12 + 40 = 64.
        s.allowance.width = size.width() + 54 + free.width();
        s.allowance.height = 2 * size.height() + 40;
        return s;
    }();
    return style;
}

}  // namespace

QVPartitionPieChartView::QVPartitionPieChartView(QWidget* parent)
    : QWidget(parent), formatter_(1, -1), clock_(&KitClock::system()) {
    QVPieChartAccessible::install();
    formatter_.setDecimalPlaces(1);
    (void)labelStyle();
    // This promises Qt that painting covers the whole area; render() keeps the promise with its
    // white fill.
    setAttribute(Qt::WA_OpaquePaintEvent);
    slideTimer_.setInterval(kSlideTickMilliseconds);
    connect(&slideTimer_, &QTimer::timeout, this, &QVPartitionPieChartView::slideTick);
}

QVPartitionPieChartView::~QVPartitionPieChartView() {
    slideTimer_.stop();
    QVPieChartAccessible::forget(this);
}

geo::Allowance QVPartitionPieChartView::labelAllowance() { return labelStyle().allowance; }

QFont QVPartitionPieChartView::labelFont() { return labelStyle().font; }

QSizeF QVPartitionPieChartView::labelSizeForText(const QString& text) { return measure(text, labelStyle().font); }

void QVPartitionPieChartView::setDelegate(QVPartitionPieChartViewDelegate* delegate) {
    // The old registration goes first, so the previous delegate hears nothing more even when the
    // new one is null.
    delegateRegistration_.reset();
    delegate_ = delegate;
    // The delegate is asked once, here; a different answer later has no effect until it is set
    // again.
    if (!delegate || !delegate->respondsToPieChartViewSelectionDidChange()) return;
    auto& centre = HVNotificationCenter::defaultCenter();
    delegateRegistration_ = HVObserverRegistration(
        centre, centre.addObserver(kQVPieChartViewSelectionDidChangeNotification, this,
                                   [delegate](const HVNotification& n) { delegate->pieChartViewSelectionDidChange(n); }));
}

QVPieChartKeyView* QVPartitionPieChartView::keyView() const { return keyView_; }

// Held as a QPointer, which turns null when the key is deleted; the null tests before each use
// rely on that.
void QVPartitionPieChartView::setKeyView(QVPieChartKeyView* key) { keyView_ = key; }

void QVPartitionPieChartView::setFormatter(const QVSizeFormatter& formatter) {
    formatter_ = formatter;
    update();
}

void QVPartitionPieChartView::setDisplaysSystemPartitions(bool on) {
    displaysSystemPartitions_ = on;
    update();
    if (keyView_) {
        // The switch changes which entries count as visible, so the key is laid out again before
        // it redraws.
        keyView_->updateLayout();
        keyView_->update();
    }
}

void QVPartitionPieChartView::setDisplaysMinSizes(bool on) {
    displaysMinSizes_ = on;
    update();
}

bool QVPartitionPieChartView::isVisibleEntry(const Entry& e) const {
    // Free entries are left out because the free space gets a single wedge of its own. System and
    // temporary entries follow the same switch.
    return !e.isFree() && (displaysSystemPartitions_ || (!e.isSystem() && !e.isTemporary()));
}

// ---- data ----

const std::vector<QVPartitionPieChartView::Entry>& QVPartitionPieChartView::partitions() {
    // The optional tells "not loaded" from "loaded and empty", so an empty disk is not asked for
    // again at each call. The reference handed out is good until the next load.
    if (!partitions_) loadData();
    return *partitions_;
}

void QVPartitionPieChartView::reloadData() {
    loadData();
    if (keyView_) {
        keyView_->updateLayout();
        keyView_->update();
    }
    update();
}

void QVPartitionPieChartView::loadData() {
    // Emplaced before the data source is asked: without a source the chart counts as loaded and
    // empty, and a source that calls partitions() meanwhile gets the list so far instead of
    // starting another load.
    partitions_.emplace();
    diskSize_ = 0;
    if (!dataSource_) return;
    const uint32_t n = dataSource_->numberOfPartitionsInPieChartView(this);
    diskSize_ = dataSource_->diskSizeForPieChartView(this);
    std::vector<QVPartitionPieChartInfo> infos;
    infos.reserve(n);
    for (uint32_t i = 0; i < n; i++) infos.push_back(dataSource_->pieChartViewPartitionInfoAtIndex(this, i));
    // The hues are spread over the number of real partitions, so the infos are all collected
    // before the first entry is made.
    const auto nonFree = static_cast<unsigned>(std::count_if(infos.begin(), infos.end(), [](const auto& i) {
        return !i.isFree;
    }));
    unsigned freeBefore = 0;
    partitions_->reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        const QVPartitionPieChartInfo& info = infos[i];
        // Free entries use up no hue. For partition, free, partition the second partition gets
        // position 2 - 1 = 1 of 2.
        const QColor colour = hvkit::fromHSB({geo::hue(i - freeBefore, nonFree), 0.7, 1.0, 1.0});
        if (info.isFree) freeBefore++;
        partitions_->emplace_back(info.start, info.size, info.minimumSize, info.maximumSize, info.resizable,
                                  info.partitionID, info.isFree, info.isSystem, info.isTemporary, info.name, info.type,
                                  colour, info.partition);
    }
}

uint32_t QVPartitionPieChartView::indexFromID(int32_t partitionID) {
    const auto& entries = partitions();
    for (size_t i = 0; i < entries.size(); i++)
        if (entries[i].partitionID() == partitionID) return static_cast<uint32_t>(i);
    // The number of entries stands for "not found", so callers must compare before using it as an
    // index.
    return static_cast<uint32_t>(entries.size());
}

bool QVPartitionPieChartView::dataSourceCanEdit() { return dataSource_ && dataSource_->pieChartViewCanEdit(this); }

// ---- geometry ----

qreal QVPartitionPieChartView::selectionOffset() const {
    return geo::frame(QSizeF(size()), labelAllowance()).selectionOffset;
}

QVPartitionPieChartView::Geometry QVPartitionPieChartView::geometry() {
    Geometry g;
    const auto& entries = partitions();
    g.frame = geo::frame(QSizeF(size()), labelAllowance());
    g.entries.reserve(entries.size());
    // Hidden entries are passed along too, marked as such, so that one index fits partitions(),
    // g.entries and g.wedges.entries alike.
    for (const Entry& e : entries) g.entries.push_back({e.size(), e.minimumSize(), isVisibleEntry(e)});
    const uint64_t free = dataSource_ ? dataSource_->freeSpaceForPieChartView(this) : 0;
    g.wedges = geo::wedges(g.entries, diskSize_, free);
    const uint32_t sel = indexFromID(selectedPartition_);
    // A selection that is hidden leaves g.selected at -1 although selectedPartition_ still holds
    // its ID.
    if (selectedPartition_ >= 0 && sel < entries.size() && g.wedges.entries[sel].visible) {
        g.selected = static_cast<int>(sel);
        const geo::Wedge& w = g.wedges.entries[sel];
        // The centre moves by the slide's fraction of the full offset: halfway through, by half of
        // it.
        g.slidCentre = geo::slidOutCentre(g.frame.centre, w, g.frame.selectionOffset * selFrac_);
        g.minimumEnd = geo::minimumAngle(w, g.entries[sel], g.wedges.total);
    }
    return g;
}

// ---- selection and its slide ----

void QVPartitionPieChartView::setSelectedPartition(int32_t p) {
    if (p == selectedPartition_) return;
    if (selectedPartition_ < 0) {
        // With no slide running, a new selection begins fully in.
        if (p >= 0 && slide_ == Slide::None) selFrac_ = 0;
        if (p >= 0) stopSlide();
        selectedPartition_ = p;
        selectionTookEffect();
        // From no selection the change takes effect at once and the wedge then slides out, in a
        // time that matches the distance left.
        if (p >= 0) startSlide(Slide::Out, (1 - selFrac_) * kSlideSeconds);
        return;
    }
    // A selection at rest is fully out. One caught in mid-slide keeps its fraction: at 0.6 it
    // needs 0.6 * 0.25 = 0.15 seconds to go back in.
    if (slide_ == Slide::None) selFrac_ = 1;
    stopSlide();
    // The old ID stays selected until slideTick() has brought its wedge in. Another choice made
    // meanwhile replaces this one.
    partitionToSelect_ = p;
    startSlide(Slide::In, selFrac_ * kSlideSeconds);
}

// The key follows, the view redraws and the news goes out.
void QVPartitionPieChartView::selectionTookEffect() {
    if (keyView_) {
        keyView_->scrollPartitionToVisible(selectedPartition_);
        keyView_->update();
    }
    update();
    QVPieChartAccessible::selectionChanged(this);
    HVNotificationCenter::defaultCenter().post(kQVPieChartViewSelectionDidChangeNotification, this);
}

void QVPartitionPieChartView::startSlide(Slide direction, double seconds) {
    slide_ = direction;
    // The end is a point in time and ticks measure what is left until then, so late ticks make the
    // slide coarser but not longer.
    slideFinish_ = clock_->now() + seconds;
    slideTimer_.start();
}

void QVPartitionPieChartView::stopSlide() {
    slideTimer_.stop();
    // selFrac_ is left as it is, so that a following slide can go on from there.
    slide_ = Slide::None;
}

void QVPartitionPieChartView::slideTick() {
    const double left = std::max(0.0, slideFinish_ - clock_->now());
    if (slide_ == Slide::Out) {
        // The factor 4 is 1 / kSlideSeconds, and the two must change together. With 0.1 seconds
        // left the wedge is 0.6 out, or 0.4 when sliding in.
        selFrac_ = static_cast<float>(1 - 4 * left);
        if (selFrac_ >= 1) {
            selFrac_ = 1;
            stopSlide();
        }
        update();
    } else if (slide_ == Slide::In) {
        selFrac_ = static_cast<float>(4 * left);
        update();
        if (selFrac_ <= 0) {
            selFrac_ = 0;
            stopSlide();
            // The pending choice takes effect once the old wedge is home. A real partition then
            // starts its own slide out; with -1 the chart comes to rest.
            selectedPartition_ = partitionToSelect_;
            selectionTookEffect();
            if (selectedPartition_ >= 0) startSlide(Slide::Out, kSlideSeconds);
        }
    }
}

// ---- mouse ----

void QVPartitionPieChartView::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || isTracking_) {
        // Other buttons, and presses during a drag, are passed on to the parent.
        e->ignore();
        return;
    }
    const QPointF p = e->position();
    if (keyView_) keyView_->setFocus(Qt::MouseFocusReason);
    const Geometry g = geometry();
    const auto& entries = partitions();
    const uint32_t sel = indexFromID(selectedPartition_);
    for (size_t i = 0; i < entries.size(); i++) {
        // The selected wedge is not at its home place, so it is tested further down against its
        // slid centre.
        if (i == sel) continue;
        const geo::Wedge& w = g.wedges.entries[i];
        if (!w.visible) continue;
        if (piegeom::wedge(w.start / 360, w.end / 360, g.frame.centre, g.frame.radius).contains(p)) {
            setSelectedPartition(entries[i].partitionID());
            return;
        }
    }
    // No visible wedge was hit, so the click clears the selection; the free wedge counts as
    // background here.
    if (g.selected < 0) {
        setSelectedPartition(-1);
        return;
    }
    const geo::Wedge& w = g.wedges.entries[static_cast<size_t>(g.selected)];
    if (piegeom::wedge(w.start / 360, w.end / 360, g.slidCentre, g.frame.radius).contains(p)) return;
    const Entry& entry = entries[static_cast<size_t>(g.selected)];
    if (!entry.canResize() || !dataSourceCanEdit()) {
        setSelectedPartition(-1);
        return;
    }
    // The handle lies beyond the rim, so a press on it gets past the wedge test above. A press
    // anywhere else outside the wedge deselects.
    if (!geo::handleHitArea(g.slidCentre, g.frame.radius, w.end).contains(p)) {
        setSelectedPartition(-1);
        return;
    }
    // The angle between the pointer and the wedge's end is kept, so the size does not jump when
    // the handle is gripped off centre.
    trackingOffset_ = geo::trackingOffset(geo::angleOf(g.slidCentre, p), w.end);
    isTracking_ = true;
    currentSelectedSize_ = entry.size();
    origSelAngle_ = w.end - w.start;
    lastDragPoint_ = p;
    update();
}

void QVPartitionPieChartView::dragTo(QPointF p) {
    // Remembered for hideEvent(), which ends a drag without a pointer position of its own.
    lastDragPoint_ = p;
    const Geometry g = geometry();
    if (g.selected < 0 || !dataSource_) return;
    const Entry& entry = partitions()[static_cast<size_t>(g.selected)];
    const geo::Wedge& w = g.wedges.entries[static_cast<size_t>(g.selected)];
    geo::Drag d;
    d.theta = geo::angleOf(g.slidCentre, p) - trackingOffset_;
    // Brings the angle back into one turn: a pointer at 5 degrees with an offset of 10 gives -5,
    // which becomes 355.
    if (d.theta < 0) d.theta += 360;
    if (d.theta > 360) d.theta -= 360;
    d.start = w.start;
    d.end = w.end;
    d.originalSpan = origSelAngle_;
    d.freeWeight = g.wedges.freeWeight;
    d.total = g.wedges.total;
    d.size = entry.size();
    d.minimum = entry.minimumSize();
    d.maximum = entry.maximumSize();
    d.freeSpace = dataSource_->freeSpaceForPieChartView(this);
    d.current = currentSelectedSize_;
    d.blockSize = dataSource_->blockSizeForPieChartView(this);
    uint64_t size = geo::dragSize(d);
    // Where the entry has a partition object, its rounding has the last word over the size the
    // drag worked out.
    if (entry.partition()) size = entry.partition()->roundSizeInBytes(size);
    currentSelectedSize_ = size;
    update();
}

void QVPartitionPieChartView::endDrag(QPointF p) {
    dragTo(p);
    // Cleared before the data source is told, so that a hide or redraw during that call does not
    // find a drag still running and end it twice.
    isTracking_ = false;
    update();
    if (dataSource_) dataSource_->pieChartViewResizePartitionTo(this, currentSelectedSize_);
}

void QVPartitionPieChartView::mouseMoveEvent(QMouseEvent* e) {
    // Moves count while a drag that began on the handle is running; others change nothing.
    if (isTracking_) dragTo(e->position());
}

void QVPartitionPieChartView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && isTracking_) endDrag(e->position());
}

void QVPartitionPieChartView::hideEvent(QHideEvent* e) {
    // No release comes to a hidden view: the drag ends where it was.
    if (isTracking_) endDrag(lastDragPoint_);
    QWidget::hideEvent(e);
}

AttributedText QVPartitionPieChartView::sizeText(uint64_t bytes) const {
    QTextCharFormat f;
    f.setFont(labelStyle().font);
    return hvkit::sizeAttributedText(formatter_, bytes, f);
}
