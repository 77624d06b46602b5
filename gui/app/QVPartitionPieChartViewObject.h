// One entry of the older pie chart, as its data source described it:
// immutable once made.
#pragma once

#include <QColor>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/model/PartitionObj.h"

// Holds the values of one entry and offers getters but no setters, so an entry can be shared
// between holders without one changing it under another. A change to a partition means making a
// new object.
class QVPartitionPieChartViewObject {
public:
    // The partition ID stands between canResize and isFree. Since bool and int32_t convert to each
    // other silently, swapped arguments here still compile.
    QVPartitionPieChartViewObject(uint64_t start, uint64_t size, uint64_t minimumSize, uint64_t maximumSize,
                                  bool canResize, int32_t partitionID, bool isFree, bool isSystem, bool isTemporary,
                                  std::optional<std::string> name, std::string type, QColor colour,
                                  PartitionObjRef partition);
    // Takes the same arguments in the same order as the constructor, so the two lists must change
    // together.
    static std::shared_ptr<const QVPartitionPieChartViewObject> objectWithStart(
        uint64_t start, uint64_t size, uint64_t minimumSize, uint64_t maximumSize, bool canResize,
        int32_t partitionID, bool isFree, bool isSystem, bool isTemporary, std::optional<std::string> name,
        std::string type, QColor colour, PartitionObjRef partition);

    // No value and an empty string are distinct here; a caller that shows a name has to handle
    // both. The reference lives as long as the entry does.
    const std::optional<std::string>& name() const { return name_; }
    const std::string& type() const { return type_; }
    const QColor& colour() const { return colour_; }
    uint64_t start() const { return start_; }
    uint64_t size() const { return size_; }
    uint64_t minimumSize() const { return minimumSize_; }
    uint64_t maximumSize() const { return maximumSize_; }
    bool canResize() const { return canResize_; }
    bool isFree() const { return isFree_; }
    bool isSystem() const { return isSystem_; }
    bool isTemporary() const { return isTemporary_; }
    int32_t partitionID() const { return partitionID_; }
    const PartitionObjRef& partition() const { return partition_; }

private:
    std::optional<std::string> name_;
    std::string type_;
    QColor colour_;
    uint64_t start_, size_, minimumSize_, maximumSize_;
    bool canResize_, isFree_, isSystem_, isTemporary_;
    int32_t partitionID_;
    PartitionObjRef partition_;
};
