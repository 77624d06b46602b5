/*
 * Builds the immutable entry objects of the older pie chart from values the caller has already
 * gathered. The factory forwards its arguments to the constructor, which stores them unchanged:
 * nothing here checks that the size lies between the minimum and the maximum, so that is up to the
 * caller.
 */
#include "gui/app/QVPartitionPieChartViewObject.h"

// The initialisers follow the order in which the members are declared, not that of the parameters:
// partitionID comes in before isFree but is stored after the flags. Name, type and partition are
// taken by value and moved into place.
QVPartitionPieChartViewObject::QVPartitionPieChartViewObject(uint64_t start, uint64_t size, uint64_t minimumSize,
                                                             uint64_t maximumSize, bool canResize,
                                                             int32_t partitionID, bool isFree, bool isSystem,
                                                             bool isTemporary, std::optional<std::string> name,
                                                             std::string type, QColor colour,
                                                             PartitionObjRef partition)
    : name_(std::move(name)),
      type_(std::move(type)),
      colour_(colour),
      start_(start),
      size_(size),
      minimumSize_(minimumSize),
      maximumSize_(maximumSize),
      canResize_(canResize),
      isFree_(isFree),
      isSystem_(isSystem),
      isTemporary_(isTemporary),
      partitionID_(partitionID),
      partition_(std::move(partition)) {}

std::shared_ptr<const QVPartitionPieChartViewObject> QVPartitionPieChartViewObject::objectWithStart(
    uint64_t start, uint64_t size, uint64_t minimumSize, uint64_t maximumSize, bool canResize, int32_t partitionID,
    bool isFree, bool isSystem, bool isTemporary, std::optional<std::string> name, std::string type, QColor colour,
    PartitionObjRef partition) {
    // make_shared calls the constructor from library code, so the constructor has to stay public.
    // The const element type limits holders of the pointer to the getters.
    return std::make_shared<const QVPartitionPieChartViewObject>(start, size, minimumSize, maximumSize, canResize,
                                                                 partitionID, isFree, isSystem, isTemporary,
                                                                 std::move(name), std::move(type), colour,
                                                                 std::move(partition));
}
