/*
 * Draws a disk as a vertical bar with one rectangle per partition and lets a click select one.
 * Entries come from the data source on first need: reloadData just empties the list, and the next
 * paint or query fills it through ensureLoaded and loadData. Rectangles are not stored but
 * computed from the current bounds, so a resize needs no reload. The selection is held as a
 * partition ID, not an index, and so survives a reload.
 */
#include "gui/app/QVPartitionMapView.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

#include "gui/app/QVUserDefaults.h"
#include "gui/kit/KitColor.h"

namespace {

// One set for the whole process: each loadData, of whichever view, rewrites it, and colours()
// hands out the latest.
QVPartitionMapView::Colours gColours;

// A missing key or a value that is no number counts as 0.
uint64_t number(const ValueDict& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isNumber() ? it->second.uint64Value() : 0;
}

}  // namespace

QRectF QVPartitionMapViewObject::rectForBounds(const QRectF& bounds, uint64_t diskSize) const {
    // Without a disk size there is nothing to divide by; the null rectangle makes paintEvent skip
    // the entry.
    if (diskSize == 0) return {};
    const double D = double(diskSize);
    const double H = bounds.height() - 2;
    // One pixel is left free at the top and bottom. For bounds at y 0 with height 102, a partition
    // starting at 250 with size 500 on a disk of 1000 gets top 1 + 25 = 26 and height 50.
    const double top = bounds.y() + 1 + H * double(start) / D;
    const double height = H * double(size) / D;
    // Single precision, as it is drawn.
    return QRectF(float(bounds.x() + 1), float(top), float(bounds.width()), float(height));
}

QVPartitionMapView::QVPartitionMapView(QWidget* parent) : QWidget(parent) {
    // Qt then no longer clears the background, so paintEvent has to fill the whole dirty area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QColor QVPartitionMapView::colourFromText(const QVariant& text, const QColor& fallback) {
    static const QRegularExpression rgb(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
    if (text.typeId() != QMetaType::QString) return fallback;
    const QString t = text.toString();
    // QColor would also take names and short forms such as "red" or "#fff"; the pattern admits six
    // hex digits and nothing else.
    if (!rgb.match(t).hasMatch()) return fallback;
    return QColor(t);
}

QVPartitionMapView::Colours QVPartitionMapView::colours() { return gColours; }

void QVPartitionMapView::loadData() {
    partitions_.clear();
    // Without a data source n is 0, so the loop below does not reach its unguarded use of
    // dataSource_.
    const unsigned n = dataSource_ ? dataSource_->numberOfPartitionsInPartitionMapView(this) : 0;
    auto read = [this](const char* key, const QColor& base) {
        // Just the built-in colour is lightened; a stored one is used as it is.
        const QColor fallback = hvkit::blend(base, Qt::white, 0.3);
        return defaults_ ? colourFromText(defaults_->objectForKey(key), fallback) : fallback;
    };
    gColours.systemFill = read("systemPartitionColor", QColor(255, 255, 0));
    gColours.normalFill = read("normalPartitionColor", QColor(0, 0, 255));
    gColours.freeFill = read("freeSpaceColor", QColor(0, 255, 0));
    gColours.systemFrame = hvkit::blend(gColours.systemFill, Qt::black, 0.3);
    gColours.normalFrame = hvkit::blend(gColours.normalFill, Qt::black, 0.3);
    gColours.freeFrame = hvkit::blend(gColours.freeFill, Qt::black, 0.3);
    diskSize_ = dataSource_ ? dataSource_->diskSizeForPartitionMapView(this) : 0;
    partitions_.reserve(n);
    for (unsigned i = 0; i < n; i++) {
        // An entry without info is still added, as a normal partition with start, size and ID 0,
        // so that positions here keep matching the data source's indexes.
        const ValueDict info = dataSource_->partitionMapViewPartitionInfoAtIndex(this, i).value_or(ValueDict{});
        auto type = info.find("Type");
        const std::string kind = type != info.end() && type->second.isString() ? type->second.string() : "";
        QVPartitionMapViewObject o;
        if (kind == "System") {
            o.color = gColours.systemFill;
            o.frameColor = gColours.systemFrame;
        } else if (kind == "Free") {
            o.color = gColours.freeFill;
            o.frameColor = gColours.freeFrame;
        } else {
            o.color = gColours.normalFill;
            o.frameColor = gColours.normalFrame;
        }
        // Neighbours of one kind alternate in shade.
        if (i % 2 == 1) o.color = hvkit::blend(o.color, Qt::white, 0.3);
        o.start = number(info, "Start");
        o.size = number(info, "Size");
        // Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1.
        o.partitionID = int32_t(uint32_t(number(info, "Partition ID")));
        partitions_.push_back(o);
    }
    loaded_ = true;
}

void QVPartitionMapView::reloadData() {
    // This also ends the life of pointers got from partitionFromID, which point into the list.
    partitions_.clear();
    loaded_ = false;
    update();
}

unsigned QVPartitionMapView::numberOfPartitions() {
    ensureLoaded();
    return unsigned(partitions_.size());
}

// Does not load the list. An unknown ID gives the size of the list, an index its callers treat as
// out of range; of two equal IDs the first wins.
unsigned QVPartitionMapView::indexFromID(int32_t partitionID) const {
    for (size_t i = 0; i < partitions_.size(); i++)
        if (partitions_[i].partitionID == partitionID) return unsigned(i);
    return unsigned(partitions_.size());
}

const QVPartitionMapViewObject* QVPartitionMapView::partitionFromID(int32_t partitionID) const {
    const unsigned i = indexFromID(partitionID);
    return i < partitions_.size() ? &partitions_[i] : nullptr;
}

QRectF QVPartitionMapView::partitionRectForIndex(unsigned index) {
    ensureLoaded();
    if (index >= partitions_.size()) return {};
    return partitions_[index].rectForBounds(QRectF(rect()), diskSize_);
}

QRectF QVPartitionMapView::rectForPartition(int32_t partitionID) {
    // Must come before the lookup: on a list not yet loaded indexFromID answers 0, and after the
    // load in partitionRectForIndex that would mean the first partition. The colour lookups by ID
    // need the same order.
    ensureLoaded();
    return partitionRectForIndex(indexFromID(partitionID));
}

QColor QVPartitionMapView::colorForIndex(unsigned index) {
    ensureLoaded();
    return index < partitions_.size() ? partitions_[index].color : QColor();
}

QColor QVPartitionMapView::frameColorForIndex(unsigned index) {
    ensureLoaded();
    return index < partitions_.size() ? partitions_[index].frameColor : QColor();
}

QColor QVPartitionMapView::colorForPartition(int32_t partitionID) {
    ensureLoaded();
    return colorForIndex(indexFromID(partitionID));
}

QColor QVPartitionMapView::frameColorForPartition(int32_t partitionID) {
    ensureLoaded();
    return frameColorForIndex(indexFromID(partitionID));
}

void QVPartitionMapView::updateEntry(int32_t partitionID) {
    // A negative ID means no selection, so there is no entry to repaint.
    if (partitionID < 0) return;
    const unsigned i = indexFromID(partitionID);
    if (i < partitions_.size()) {
        // The outline's half line either side.
        update(partitions_[i].rectForBounds(QRectF(rect()), diskSize_).toAlignedRect().adjusted(-1, -1, 1, 1));
    } else {
        update();
    }
}

void QVPartitionMapView::setSelectedPartition(int32_t partitionID) {
    const int32_t old = selectedPartition_;
    selectedPartition_ = partitionID;
    // Setting the same ID again sends no signal, so a listener that sets the selection back to it
    // starts no loop. The new value is already stored when selectionDidChange goes out.
    if (old == partitionID) return;
    emit selectionDidChange(this);
    updateEntry(old);
    updateEntry(partitionID);
}

void QVPartitionMapView::paintEvent(QPaintEvent* event) {
    ensureLoaded();
    const QRectF bounds(rect());
    // With nothing selected this is normally the size of the list, which no i in the loop reaches.
    const unsigned selected = indexFromID(selectedPartition_);
    QPainter p(this);
    const QRect dirty = event->rect();
    p.fillRect(dirty, palette().color(QPalette::Window));
    for (size_t i = 0; i < partitions_.size(); i++) {
        const QVPartitionMapViewObject& o = partitions_[i];
        const QRectF r = o.rectForBounds(bounds, diskSize_);
        // The rectangle is widened before the test because the outline is centred on its edge and
        // reaches half a pixel outside.
        if (r.isNull() || !r.adjusted(-1, -1, 1, 1).intersects(QRectF(dirty))) continue;
        p.fillRect(r, i == selected ? hvkit::blend(o.color, Qt::white, 0.6) : o.color);
        // Three sides: the right one stays open into the joiner's band.
        QPainterPath outline;
        outline.moveTo(r.right(), r.bottom());
        outline.lineTo(r.left(), r.bottom());
        outline.lineTo(r.left(), r.top());
        outline.lineTo(r.right(), r.top());
        p.setPen(QPen(o.frameColor, 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(outline);
    }
}

void QVPartitionMapView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF at = event->position();
    const QRectF bounds(rect());
    // Only what was loaded can be hit: a bar never drawn has no entries.
    for (size_t i = 0; i < partitions_.size(); i++) {
        if (!partitions_[i].rectForBounds(bounds, diskSize_).contains(at)) continue;
        // A refusal ends the click and leaves the old selection, unlike a click beside all
        // entries, which clears it below.
        if (shouldSelectRow_ && !shouldSelectRow_(int(i))) return;
        setSelectedPartition(partitions_[i].partitionID);
        if (tableView_) tableView_->setFocus(Qt::MouseFocusReason);
        return;
    }
    setSelectedPartition(-1);
}
