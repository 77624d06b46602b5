// A data source for the older partition pie chart: a 500 GiB disk with
// 4096-byte sectors and a GUID map in memory, whose partitions round the
// sizes a drag chooses. The gallery's list: a hidden EFI system partition,
// four partitions ("Macintosh HD", "Windows", "Data", "Swap") with free
// space after "Windows" and at the end. Tests give their own lists. A
// finished drag resizes the selected partition, taking its growth from the
// free space; each call that changes something is reported to `log`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/QVPartitionPieChartViewDataSource.h"

class GPTPartitionMap;

class GalleryPartitionPieSource : public QVPartitionPieChartViewDataSource {
public:
    static constexpr uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
    static constexpr uint64_t kDiskSize = 500 * GiB;
    static constexpr uint32_t kSectorSize = 4096;

    struct Part {
        std::optional<std::string> name;
        std::string type;
        uint64_t size = 0, minimum = 0, maximum = 0;
        bool isFree = false, isSystem = false, isTemporary = false, resizable = true;
    };
    // The gallery's disk.
    static std::vector<Part> galleryParts();

    explicit GalleryPartitionPieSource(std::vector<Part> parts = galleryParts());
    ~GalleryPartitionPieSource() override;

    void setCanEdit(bool on) { canEdit_ = on; }
    void setOffersDeletion(bool on) { offersDeletion_ = on; }
    void setLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
    const std::vector<Part>& parts() const { return parts_; }
    int32_t partitionID(size_t part) const { return ids_[part]; }
    // What a finished drag and the delete keys asked for, in order.
    const std::vector<uint64_t>& resizes() const { return resizes_; }
    int deletions() const { return deletions_; }

    uint32_t numberOfPartitionsInPieChartView(QVPartitionPieChartView*) override {
        return static_cast<uint32_t>(parts_.size());
    }
    QVPartitionPieChartInfo pieChartViewPartitionInfoAtIndex(QVPartitionPieChartView*, uint32_t index) override;
    uint64_t diskSizeForPieChartView(QVPartitionPieChartView*) override { return kDiskSize; }
    uint64_t freeSpaceForPieChartView(QVPartitionPieChartView*) override;
    // The map's block size: the partitions round further, to whole sectors.
    uint32_t blockSizeForPieChartView(QVPartitionPieChartView*) override { return 512; }
    bool pieChartViewCanEdit(QVPartitionPieChartView*) override { return canEdit_; }
    void pieChartViewResizePartitionTo(QVPartitionPieChartView* view, uint64_t size) override;
    bool respondsToDeletePartition() const override { return offersDeletion_; }
    void deletePartitionFromPieChartView(QVPartitionPieChartView* view) override;

private:
    void log(const std::string& line) const {
        if (log_) log_(line);
    }

    std::vector<Part> parts_;
    std::vector<int32_t> ids_;
    std::vector<uint64_t> starts_;
    std::shared_ptr<GPTPartitionMap> map_;
    std::vector<PartitionObjRef> partitions_;
    bool canEdit_ = true, offersDeletion_ = true;
    std::function<void(const std::string&)> log_;
    std::vector<uint64_t> resizes_;
    int deletions_ = 0;
};
