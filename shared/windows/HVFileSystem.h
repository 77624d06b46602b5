// The volume inside a partition, opened with whichever engine accepts it
// (FAT first, then NTFS), for reading and overwriting a few existing files
// in it. A file system owns its engine volume until closeFileSystem (also
// done when it is destroyed); files opened from it are closed before it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/model/PartitionObj.h"
#include "shared/windows/HVFile.h"

class DiskCache;
struct fat_volume;
struct ntfs_volume;

// Options of fileSystemWithPartition: accept an NTFS volume that was not
// cleanly unmounted; open the volume only for reading (nothing is written
// back when it closes, and its files open only for reading).
inline constexpr uint32_t kHVFileSystemAcceptUnclean = 1;
inline constexpr uint32_t kHVFileSystemReadOnly = 2;

class HVFileSystem {
public:
    virtual ~HVFileSystem() = default;
    HVFileSystem(const HVFileSystem&) = delete;
    HVFileSystem& operator=(const HVFileSystem&) = delete;

    // A FAT or NTFS file system, or null (logged with the partition's name).
    static std::unique_ptr<HVFileSystem> fileSystemWithPartition(PartitionObjRef partition, DiskCache* cache,
                                                                 uint32_t options);

    const PartitionObjRef& partition() const { return partition_; }
    virtual fat_volume* fatVolume() const { return nullptr; }
    virtual ntfs_volume* ntfsVolume() const { return nullptr; }

    std::unique_ptr<HVFile> fileForReadingAtPath(const std::string& path) {
        return HVFile::fileForReadingAtPath(path, *this);
    }
    // Null on a file system opened only for reading.
    std::unique_ptr<HVFile> fileForWritingAtPath(const std::string& path) {
        return readOnly_ ? nullptr : HVFile::fileForWritingAtPath(path, *this);
    }
    bool isReadOnly() const { return readOnly_; }
    // Writes back and releases the engine volume; a second call does nothing.
    virtual void closeFileSystem() = 0;

protected:
    explicit HVFileSystem(PartitionObjRef partition) : partition_(std::move(partition)) {}

private:
    PartitionObjRef partition_;
    bool readOnly_ = false;
};

class FATFileSystem : public HVFileSystem {
public:
    FATFileSystem(PartitionObjRef partition, fat_volume* volume) : HVFileSystem(std::move(partition)), volume_(volume) {}
    ~FATFileSystem() override { closeFileSystem(); }
    fat_volume* fatVolume() const override { return volume_; }
    void closeFileSystem() override;

private:
    fat_volume* volume_;
};

class NTFSFileSystem : public HVFileSystem {
public:
    NTFSFileSystem(PartitionObjRef partition, ntfs_volume* volume)
        : HVFileSystem(std::move(partition)), volume_(volume) {}
    ~NTFSFileSystem() override { closeFileSystem(); }
    ntfs_volume* ntfsVolume() const override { return volume_; }
    void closeFileSystem() override;

private:
    ntfs_volume* volume_;
};
