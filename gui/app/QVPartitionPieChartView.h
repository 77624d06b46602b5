// The older pie chart of one disk's partitions, with its own key
// (QVPieChartKeyView): a wedge per partition the chart shows, the free
// space as one light grey wedge at the end, the selected partition slid out
// along its bisector with its size written along its rim under a dimension
// arrow, and, when it may be resized, a handle at the arrow's end that is
// dragged round the pie to choose a size between its minimum and maximum.
// Driven by its data source; selection changes are posted as
// kQVPieChartViewSelectionDidChangeNotification when they take effect,
// after the old wedge has slid back in.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "base/HVNotificationCenter.h"
#include "base/QVSizeFormatter.h"
#include "gui/app/QVPartitionPieChartViewDataSource.h"
#include "gui/app/QVPartitionPieChartViewObject.h"
#include "gui/app/QVPieChartGeometry.h"
#include "gui/kit/AttributedText.h"
#include "gui/kit/KitClock.h"

class QVPieChartKeyView;

class QVPartitionPieChartView : public QWidget {
    Q_OBJECT
public:
    using Entry = QVPartitionPieChartViewObject;
    static constexpr double kSlideSeconds = 0.25;
    static constexpr int kSlideTickMilliseconds = 20;

    explicit QVPartitionPieChartView(QWidget* parent = nullptr);
    ~QVPartitionPieChartView() override;

    QVPartitionPieChartViewDataSource* dataSource() const { return dataSource_; }
    void setDataSource(QVPartitionPieChartViewDataSource* ds) { dataSource_ = ds; }
    QVPartitionPieChartViewDelegate* delegate() const { return delegate_; }
    void setDelegate(QVPartitionPieChartViewDelegate* delegate);
    QVPieChartKeyView* keyView() const;
    void setKeyView(QVPieChartKeyView* key);
    const QVSizeFormatter& sizeFormatter() const { return formatter_; }
    void setFormatter(const QVSizeFormatter& formatter);
    // The entries, loaded when there are none yet.
    const std::vector<Entry>& partitions();
    uint64_t diskSize() const { return diskSize_; }

    bool displaysSystemPartitions() const { return displaysSystemPartitions_; }
    void setDisplaysSystemPartitions(bool on);
    bool displaysMinSizes() const { return displaysMinSizes_; }
    void setDisplaysMinSizes(bool on);
    // Not free, and shown by the system-partition rule.
    bool isVisibleEntry(const Entry& e) const;

    void reloadData();
    // The index of the first entry with the ID, or the number of entries.
    uint32_t indexFromID(int32_t partitionID);
    int32_t selectedPartition() const { return selectedPartition_; }
    uint32_t selectedPartitionIndex() { return indexFromID(selectedPartition_); }
    void setSelectedPartition(int32_t partitionID);

    // The label allowance and the label font, made once per process.
    static QVPieChartGeometry::Allowance labelAllowance();
    static QSizeF labelSizeForText(const QString& text);
    static QFont labelFont();
    qreal selectionOffset() const;

    // The geometry drawing and the mouse share, for the bounds as they are.
    struct Geometry {
        QVPieChartGeometry::Frame frame;
        QVPieChartGeometry::Wedges wedges;
        std::vector<QVPieChartGeometry::Entry> entries;
        int selected = -1;  // the selected entry's index when it is shown
        QPointF slidCentre;
        qreal minimumEnd = 0;  // am of the selected entry
    };
    Geometry geometry();

    // The slide, for tests: how far out the selected wedge is, the ID to
    // select when the slide-in ends, and the timer's step.
    float selFrac() const { return selFrac_; }
    int32_t partitionToSelect() const { return partitionToSelect_; }
    bool isSliding() const { return slide_ != Slide::None; }
    void slideTick();
    void setClock(KitClock* clock) { clock_ = clock ? clock : &KitClock::system(); }

    bool isTracking() const { return isTracking_; }
    uint64_t currentSelectedSize() const { return currentSelectedSize_; }

    // Drawing into any painter (the widget's, a test's picture).
    void render(QPainter& p, const QRect& dirty);

    QSize sizeHint() const override { return {360, 300}; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    enum class Slide { None, Out, In };
    void loadData();
    void startSlide(Slide direction, double seconds);
    void stopSlide();
    void selectionTookEffect();
    void dragTo(QPointF p);
    void endDrag(QPointF p);
    bool dataSourceCanEdit();
    void labelPieSegment(QPainter& p, qreal b0, qreal b1, QPointF centre, qreal radius, const AttributedText& text,
                         const QColor& lineColour, const QColor& textColour, const QColor& handleColour,
                         bool withHandle);
    void renderArcArrow(QPainter& p, qreal b0, qreal b1, qreal radius, QPointF centre);
    AttributedText sizeText(uint64_t bytes) const;

    QVPartitionPieChartViewDataSource* dataSource_ = nullptr;
    QVPartitionPieChartViewDelegate* delegate_ = nullptr;
    HVObserverRegistration delegateRegistration_;
    QPointer<QVPieChartKeyView> keyView_;
    QVSizeFormatter formatter_;
    uint64_t diskSize_ = 0;
    std::optional<std::vector<Entry>> partitions_;
    int32_t selectedPartition_ = -1, partitionToSelect_ = -1;
    float selFrac_ = 0;
    bool isTracking_ = false;
    uint64_t currentSelectedSize_ = 0;
    double trackingOffset_ = 0, origSelAngle_ = 0;
    QPointF lastDragPoint_;
    bool displaysMinSizes_ = false, displaysSystemPartitions_ = false;
    Slide slide_ = Slide::None;
    double slideFinish_ = 0;
    QTimer slideTimer_;
    KitClock* clock_;
};
