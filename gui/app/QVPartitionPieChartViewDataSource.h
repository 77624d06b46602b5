// What the older partition pie chart asks of its data source, and what its
// delegate may hear. Every operation of the data source is required but
// the deletion, which the key sends only to a data source that offers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/HVNotificationCenter.h"
#include "shared/model/PartitionObj.h"

class QVPartitionPieChartView;

// Posted (object: the view) when a new selection takes effect.
inline constexpr const char* kQVPieChartViewSelectionDidChangeNotification =
    "QVPieChartViewSelectionDidChangeNotification";

// One partition or free region as the data source describes it; sizes in bytes.
struct QVPartitionPieChartInfo {
    uint64_t start = 0, size = 0, minimumSize = 0, maximumSize = 0;
    bool resizable = false, isFree = false, isSystem = false, isTemporary = false;
    int32_t partitionID = -1;
    std::optional<std::string> name;  // none: the partition has no name
    std::string type;
    PartitionObjRef partition;  // rounds the sizes a drag chooses; may be empty
};

class QVPartitionPieChartViewDataSource {
public:
    virtual ~QVPartitionPieChartViewDataSource() = default;

    virtual uint32_t numberOfPartitionsInPieChartView(QVPartitionPieChartView* view) = 0;
    virtual QVPartitionPieChartInfo pieChartViewPartitionInfoAtIndex(QVPartitionPieChartView* view,
                                                                     uint32_t index) = 0;
    virtual uint64_t diskSizeForPieChartView(QVPartitionPieChartView* view) = 0;
    virtual uint64_t freeSpaceForPieChartView(QVPartitionPieChartView* view) = 0;
    // The unit dragged sizes are rounded down to, in bytes (0 counts as 1).
    virtual uint32_t blockSizeForPieChartView(QVPartitionPieChartView* view) = 0;
    virtual bool pieChartViewCanEdit(QVPartitionPieChartView* view) = 0;
    // A resize drag ended with this size.
    virtual void pieChartViewResizePartitionTo(QVPartitionPieChartView* view, uint64_t size) = 0;

    virtual bool respondsToDeletePartition() const { return false; }
    virtual void deletePartitionFromPieChartView(QVPartitionPieChartView*) {}
};

class QVPartitionPieChartViewDelegate {
public:
    virtual ~QVPartitionPieChartViewDelegate() = default;
    // Only a delegate that answers YES is registered for the notification.
    virtual bool respondsToPieChartViewSelectionDidChange() const { return false; }
    virtual void pieChartViewSelectionDidChange(const HVNotification&) {}
};
