/*
 * Draws the pie chart's key as rows of colour swatch and text, and turns clicks and arrow keys
 * into selections. The selection lives in the pie chart, which this widget reads and sets but does
 * not copy. rows() rebuilds the list from the chart's partitions whenever it is needed, and
 * painting, hit testing and scrolling all use it, so they agree on where a row lies.
 * computeAndLayoutStrings() fits the widget to those rows and then has the surrounding box follow.
 * Without a pie chart there are no rows.
 */
#include "gui/app/QVPieChartKeyView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTextLayout>
#include <cmath>

#include "base/Localize.h"
#include "gui/app/QVPartitionPieChartView.h"
#include "gui/app/QVPieChartAccessible.h"
#include "gui/app/QVPieChartKeyBoxLayoutView.h"
#include "gui/kit/KitColor.h"
#include "gui/kit/SizeText.h"

namespace {

// The space above the first row. layoutSize() adds 8 in all, which leaves the same 4 below the
// last one.
constexpr qreal kTop = 4;

bool isDeleteKey(const QKeyEvent* e) {
    if (e->key() == Qt::Key_Backspace || e->key() == Qt::Key_Delete) return true;
    // Ctrl+H and the like: the characters backspace and delete.
    const QString t = e->text();
    return t.size() == 1 && (t[0] == QChar(8) || t[0] == QChar(127));
}

}  // namespace

QVPieChartKeyView::QVPieChartKeyView(QWidget* parent) : QWidget(parent), formatter_(1, -1) {
    QVPieChartAccessible::install();
    formatter_.setDecimalPlaces(1);
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    // The size layoutSize() gives for no rows at all.
    resize(20, 8);
}

QVPieChartKeyView::~QVPieChartKeyView() { QVPieChartAccessible::forget(this); }

QVPartitionPieChartView* QVPieChartKeyView::pieChart() const { return pieChart_; }

void QVPieChartKeyView::setPieChart(QVPartitionPieChartView* pie) { pieChart_ = pie; }

QVPieChartKeyBoxLayoutView* QVPieChartKeyView::layoutView() const { return layoutView_; }

void QVPieChartKeyView::setLayoutView(QVPieChartKeyBoxLayoutView* box) { layoutView_ = box; }

void QVPieChartKeyView::beep() const {
    if (beep_) beep_();
    else QApplication::beep();
}

void QVPieChartKeyView::setFormatter(const QVSizeFormatter& formatter) {
    formatter_ = formatter;
    // A different formatter changes the size texts and so the width the rows need.
    updateLayout();
}

AttributedText QVPieChartKeyView::descriptionForPartition(const Entry& e) const {
    QFont regular = font();
    QFont bold = regular;
    bold.setBold(true);
    QTextCharFormat title, plain;
    title.setFont(bold, QTextCharFormat::FontPropertiesAll);
    plain.setFont(regular, QTextCharFormat::FontPropertiesAll);
    AttributedText t;
    // A missing name and an empty one are treated alike: both show the grey placeholder in bold.
    if (e.name() && !e.name()->empty()) {
        t.append(QString::fromStdString(*e.name()), title);
    } else {
        QTextCharFormat untitled = title;
        untitled.setForeground(hvkit::grey(2.0 / 3));
        t.append(QString::fromStdString(HVLocalized("untitled")), untitled);
    }
    t.append(QStringLiteral("\n"), plain);
    t.append(QString::fromStdString(e.type()), plain);
    t.append(QStringLiteral("\n"), plain);
    t.append(hvkit::sizeAttributedText(formatter_, e.size(), plain));
    return t;
}

// A row is never lower than the 16 of its swatch plus a gap of 4: text 15 high gives 20, text 48
// high gives 52.
qreal QVPieChartKeyView::rowHeight(qreal textHeight) { return textHeight < 16 ? 20 : textHeight + 4; }

QSize QVPieChartKeyView::layoutSize(const std::vector<QSizeF>& textSizes) {
    qreal width = 20, height = 0;
    for (const QSizeF& s : textSizes) {
        // The 40 added is the 32 left of the text, where paintEvent() draws it, and 8 to its
        // right. Two texts of 100 by 48 and 60 by 48 give 140 by 112.
        width = std::max(width, s.width() + 16 + 24);
        height += rowHeight(s.height());
    }
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height + 8))};
}

QRectF QVPieChartKeyView::Row::swatch() const {
    // The swatch is centred on taller text: for text 48 high at y 4 it starts at 20. Beside text
    // lower than 16 it stays at the row's top.
    return {8, textSize.height() >= 16 ? y + (textSize.height() - 16) / 2 : y, 16, 16};
}

std::vector<QVPieChartKeyView::Row> QVPieChartKeyView::rows() const {
    std::vector<Row> out;
    if (!pieChart_) return out;
    const auto& entries = pieChart_->partitions();
    qreal y = kTop;
    for (size_t i = 0; i < entries.size(); i++) {
        if (!pieChart_->isVisibleEntry(entries[i])) continue;
        // The row keeps the entry's index in the chart's full list, hidden entries included, so it
        // can be compared with the chart's selected index and used to look up the colour.
        Row r{static_cast<uint32_t>(i), entries[i].partitionID(), descriptionForPartition(entries[i]), {}, y, 0};
        QTextLayout layout;
        r.textSize = r.text.layOut(layout, font());
        r.height = rowHeight(r.textSize.height());
        y += r.height;
        out.push_back(std::move(r));
    }
    return out;
}

int QVPieChartKeyView::selectedRow() const {
    if (!pieChart_) return -1;
    const uint32_t sel = pieChart_->selectedPartitionIndex();
    const std::vector<Row> all = rows();
    for (size_t k = 0; k < all.size(); k++)
        if (all[k].entry == sel) return static_cast<int>(k);
    // Reached when the selected index belongs to no row, for instance a hidden entry.
    return -1;
}

std::vector<AttributedText> QVPieChartKeyView::computeAndLayoutStrings() {
    std::vector<Row> all = rows();
    std::vector<QSizeF> sizes;
    std::vector<AttributedText> texts;
    for (Row& r : all) {
        // The size is recorded before the text is moved out of the row.
        sizes.push_back(r.textSize);
        texts.push_back(std::move(r.text));
    }
    // The resize must come first, because the box computes its frame from the key's current
    // height.
    resize(layoutSize(sizes));
    if (layoutView_) layoutView_->redoLayout();
    update();
    return texts;
}

QScrollArea* QVPieChartKeyView::scrollArea() const {
    // The box's scroll area is preferred. Failing that, the search accepts only an ancestor that
    // scrolls this very widget, not one that scrolls some container of it.
    if (layoutView_ && layoutView_->containingScrollView()) return layoutView_->containingScrollView();
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* s = qobject_cast<QScrollArea*>(w); s && s->widget() == this) return s;
    return nullptr;
}

void QVPieChartKeyView::scrollPartitionToVisible(int32_t partitionID) {
    // Laying out first makes the scroll range fit the present rows.
    updateLayout();
    QScrollArea* scroll = scrollArea();
    if (!scroll) return;
    for (const Row& r : rows()) {
        if (r.partitionID != partitionID) continue;
        const QRectF a = r.hitArea();
        // ensureVisible() takes a point and margins round it, so the row's centre with half its
        // size, plus 1 for the truncation, brings the whole row into view.
        scroll->ensureVisible(static_cast<int>(a.center().x()), static_cast<int>(a.center().y()),
                              static_cast<int>(a.width() / 2) + 1, static_cast<int>(a.height() / 2) + 1);
        return;
    }
}

void QVPieChartKeyView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    // Without the keyboard focus no row matches -1, so no ring is drawn.
    const int selected = hasFocus() ? selectedRow() : -1;
    const std::vector<Row> all = rows();
    for (size_t k = 0; k < all.size(); k++) {
        const Row& r = all[k];
        const QRectF swatch = r.swatch();
        p.fillRect(swatch, pieChart_->partitions()[r.entry].colour());
        p.save();
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(Qt::NoBrush);
        // Half a pixel inwards keeps the 1-wide outline inside the swatch instead of straddling
        // its edge.
        p.drawRect(swatch.adjusted(0.5, 0.5, -0.5, -0.5));
        p.restore();
        if (static_cast<int>(k) == selected) {
            // The kit's focus ring, 3 wide outside the swatch grown by 1,
            // whichever way the focus came (the style draws its own only
            // after a focus change by keyboard).
            QColor ring = palette().color(QPalette::Active, QPalette::Highlight);
            ring.setAlphaF(0.8f);
            p.save();
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(ring, 3));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(swatch.adjusted(-2.5, -2.5, 2.5, 2.5), 2, 2);
            p.restore();
        }
        QTextLayout layout;
        // rows() keeps the text and its measured size but not the layout, so the text is laid out
        // again with the same font to be drawn.
        r.text.layOut(layout, font());
        layout.draw(&p, QPointF(32, r.y));
    }
}

void QVPieChartKeyView::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !pieChart_) {
        QWidget::mousePressEvent(e);
        return;
    }
    // The layout is refreshed before the hit test, so the press is judged against the partitions
    // as they are now.
    updateLayout();
    const QPointF p = e->position();
    const std::vector<Row> all = rows();
    for (const Row& r : all) {
        if (r.hitArea().contains(p)) {
            pieChart_->setSelectedPartition(r.partitionID);
            return;
        }
    }
    // Only a press below the last row, or on an empty key, clears the selection; any other miss
    // leaves it as it was.
    if (all.empty() || p.y() >= all.back().hitArea().bottom()) pieChart_->setSelectedPartition(-1);
}

void QVPieChartKeyView::keyPressEvent(QKeyEvent* e) {
    if (isDeleteKey(e)) {
        // The data source is asked whether it handles deletion before it is called. The key press
        // is accepted either way, so it does not travel on to the parent.
        if (pieChart_ && pieChart_->dataSource() && pieChart_->dataSource()->respondsToDeletePartition())
            pieChart_->dataSource()->deletePartitionFromPieChartView(pieChart_);
        e->accept();
        return;
    }
    switch (e->key()) {
    case Qt::Key_Up: moveUp(); break;
    case Qt::Key_Down: moveDown(); break;
    default: QWidget::keyPressEvent(e); return;
    }
    e->accept();
}

void QVPieChartKeyView::moveUp() { step(-1); }

void QVPieChartKeyView::moveDown() { step(+1); }

void QVPieChartKeyView::step(int direction) {
    if (!pieChart_) {
        beep();
        return;
    }
    const auto& entries = pieChart_->partitions();
    const auto n = static_cast<int64_t>(entries.size());
    // Signed 64-bit indexes let the upward walk reach -1 and stop.
    const int64_t from = pieChart_->selectedPartitionIndex();
    if (pieChart_->selectedPartition() < 0 || from >= n) {
        beep();
        return;
    }
    // Steps through the chart's entries, not the rows, and passes over hidden ones: with the
    // middle of three hidden, moving down from index 0 skips 1 and selects 2. Running off either
    // end beeps and leaves the selection unchanged.
    for (int64_t i = from + direction; i >= 0 && i < n; i += direction) {
        const Entry& e = entries[static_cast<size_t>(i)];
        if (!pieChart_->isVisibleEntry(e)) continue;
        scrollPartitionToVisible(e.partitionID());
        pieChart_->setSelectedPartition(e.partitionID());
        return;
    }
    beep();
}

void QVPieChartKeyView::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    // The ring depends on the focus, so gaining or losing it needs a repaint.
    update();
    QVPieChartAccessible::selectionChanged(this);
}

void QVPieChartKeyView::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    update();
}
