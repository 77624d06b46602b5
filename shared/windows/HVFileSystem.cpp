#include "shared/windows/HVFileSystem.h"

#include "base/Format.h"
#include "disk/DiskCache.h"
#include "libfat/fat_volume.h"
#include "libntfs/volume.h"
#include "shared/model/QVLog.h"

namespace {
std::string shownName(const PartitionObj& p) {
    const auto& stored = p.storedName();
    return stored && !stored->empty() ? *stored : p.description();
}
}  // namespace

std::unique_ptr<HVFileSystem> HVFileSystem::fileSystemWithPartition(PartitionObjRef partition, DiskCache* cache,
                                                                    uint32_t options) {
    if (!partition) return nullptr;
    if (cache && cache->cache()) {
        const uint64_t offset = partition->baseInBytes(), size = partition->sizeInBytes();
        const bool readOnly = options & kHVFileSystemReadOnly;
        std::unique_ptr<HVFileSystem> fs;
        if (fat_volume* fat = fat_fs_open(cache->cache(), offset, size, readOnly ? "r" : "w")) {
            fs = std::make_unique<FATFileSystem>(partition, fat);
        } else if (ntfs_volume* ntfs = ntfs_volume_alloc()) {
            std::string mode = readOnly ? "r" : "w";
            if (options & kHVFileSystemAcceptUnclean) mode += '!';
            if (ntfs_volume_open(ntfs, cache->cache(), offset, size, mode.c_str()) == 0)
                fs = std::make_unique<NTFSFileSystem>(partition, ntfs);
            else
                ntfs_volume_free(ntfs);
        }
        if (fs) {
            fs->readOnly_ = readOnly;
            return fs;
        }
    }
    qv_log(hv::format("Unrecognised volume format on partition %@\n", shownName(*partition)));
    return nullptr;
}

void FATFileSystem::closeFileSystem() {
    if (volume_) fat_fs_close(volume_);
    volume_ = nullptr;
}

void NTFSFileSystem::closeFileSystem() {
    if (volume_) ntfs_volume_close(volume_);
    volume_ = nullptr;
}
