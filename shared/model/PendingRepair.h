// A repair a disk needs besides an interrupted group move: writes that a
// crash cut short and that a record kept beside the disk, or on it, lets a
// repair finish (a scheme conversion, the resize of a FAT volume). A map
// read from such a disk holds one and is in repair state 1.
#pragma once

#include <memory>
#include <string>

class DiskCache;

class PendingRepair {
public:
    virtual ~PendingRepair() = default;
    // What was cut short, as its command reads ("convert /dev/sdb").
    virtual std::string command() const = 0;
    // Finishes the writes through the disk's cache; false with the reason.
    virtual bool finish(DiskCache& cache, std::string* why) = 0;
};

using PendingRepairRef = std::shared_ptr<PendingRepair>;
