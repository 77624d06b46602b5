#include "GalleryPartitionPie.h"

#include "gui/app/QVPartitionPieChartView.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/model/PartitionMapDevice.h"

std::vector<GalleryPartitionPieSource::Part> GalleryPartitionPieSource::galleryParts() {
    const uint64_t esp = 200 * MiB, mac = 170 * GiB, win = 110 * GiB, gap = 40 * GiB, data = 80 * GiB,
                   swap = 20 * GiB;
    const uint64_t used = MiB + esp + mac + win + gap + data + swap;
    return {
        {std::string("EFI"), "EFI_System_Partition", esp, esp, esp, false, true, false, false},
        {std::string("Macintosh HD"), "Apple_HFS", mac, 62 * GiB, mac},
        {std::string("Windows"), "MS_Data_Partition", win, 38 * GiB, win + gap},
        {std::nullopt, "Apple_Free", gap, 0, 0, true},
        {std::string("Data"), "Linux_Filesystem", data, 12 * GiB, data},
        {std::nullopt, "Linux_Swap", swap, swap, swap + (kDiskSize - used), false, false, false, true},
        {std::nullopt, "Apple_Free", kDiskSize - used, 0, 0, true},
    };
}

GalleryPartitionPieSource::GalleryPartitionPieSource(std::vector<Part> parts) : parts_(std::move(parts)) {
    map_ = GPTPartitionMap::newMap(std::make_shared<FixedMapDevice>("gallery-disk", kDiskSize, kSectorSize));
    // The partitions lie back to back: no space kept free after bootable ones.
    map_->setIgnoreReservedSpaces(true);
    uint64_t at = MiB;
    for (size_t i = 0; i < parts_.size(); i++) {
        const Part& p = parts_[i];
        ids_.push_back(static_cast<int32_t>(i + 1));
        starts_.push_back(at);
        PartitionObjRef partition;
        if (!p.isFree && map_)
            partition = map_->createPartitionOfType(p.type, at / 512, p.size / 512, p.name, -1, {});
        partitions_.push_back(partition);
        at += p.size;
    }
}

GalleryPartitionPieSource::~GalleryPartitionPieSource() = default;

QVPartitionPieChartInfo GalleryPartitionPieSource::pieChartViewPartitionInfoAtIndex(QVPartitionPieChartView*,
                                                                                   uint32_t index) {
    QVPartitionPieChartInfo info;
    if (index >= parts_.size()) return info;
    const Part& p = parts_[index];
    info.start = starts_[index];
    info.size = p.size;
    info.minimumSize = p.minimum;
    info.maximumSize = p.maximum;
    info.resizable = p.resizable;
    info.isFree = p.isFree;
    info.isSystem = p.isSystem;
    info.isTemporary = p.isTemporary;
    info.partitionID = ids_[index];
    info.name = p.name;
    info.type = p.type;
    info.partition = partitions_[index];
    return info;
}

uint64_t GalleryPartitionPieSource::freeSpaceForPieChartView(QVPartitionPieChartView*) {
    uint64_t free = 0;
    for (const Part& p : parts_)
        if (p.isFree) free += p.size;
    return free;
}

void GalleryPartitionPieSource::pieChartViewResizePartitionTo(QVPartitionPieChartView* view, uint64_t size) {
    resizes_.push_back(size);
    const uint32_t i = view->selectedPartitionIndex();
    log("resize " + std::to_string(view->selectedPartition()) + " " + std::to_string(size));
    if (i >= parts_.size() || parts_[i].isFree) return;
    Part& p = parts_[i];
    // The free space right after the partition gives or takes the change.
    const bool freeAfter = i + 1 < parts_.size() && parts_[i + 1].isFree;
    if (size > p.size) {
        const uint64_t grow = size - p.size;
        if (!freeAfter || parts_[i + 1].size < grow) return;
        parts_[i + 1].size -= grow;
    } else if (freeAfter) {
        parts_[i + 1].size += p.size - size;
    } else {
        Part gap{std::nullopt, "Apple_Free", p.size - size, 0, 0, true};
        parts_.insert(parts_.begin() + i + 1, gap);
        ids_.insert(ids_.begin() + i + 1, static_cast<int32_t>(100 + ids_.size()));
        starts_.insert(starts_.begin() + i + 1, starts_[i] + size);
        partitions_.insert(partitions_.begin() + i + 1, nullptr);
    }
    p.size = size;
    if (i + 1 < parts_.size() && parts_[i + 1].isFree) starts_[i + 1] = starts_[i] + size;
    view->reloadData();
}

void GalleryPartitionPieSource::deletePartitionFromPieChartView(QVPartitionPieChartView* view) {
    deletions_++;
    const uint32_t i = view->selectedPartitionIndex();
    log("delete " + std::to_string(view->selectedPartition()));
    if (i >= parts_.size() || parts_[i].isFree) return;
    parts_[i] = Part{std::nullopt, "Apple_Free", parts_[i].size, 0, 0, true};
    partitions_[i] = nullptr;
    view->setSelectedPartition(-1);
    view->reloadData();
}
