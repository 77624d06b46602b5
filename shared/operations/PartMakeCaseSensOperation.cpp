#include "shared/operations/PartMakeCaseSensOperation.h"

#include <cstring>
#include <vector>

#include "base/Format.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "libhfs/btree/btiter.h"
#include "libhfs/btree/btree.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_compare.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_open.h"
#include "libhfs/hfs_rebuild.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/operations/HFSWrapGeometry.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/support/HFSPartitionSupportClass.h"

namespace {

constexpr uint16_t kFolderRecord = 1, kFileRecord = 2;
constexpr uint16_t kHasFolderCount = 0x0010;
constexpr uint32_t kFolderRecordBytes = 88, kFileRecordBytes = 248;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct SensContext {
    HFSCaseProgress progress;
    hfs_volume* volume;
    uint32_t oldSignature, oldVersion;
    bool exchanged = false;
};

int csens_progress(void* context, uint32_t total, uint32_t done) {
    static_cast<SensContext*>(context)->progress.report(total, done);
    return 1;
}

// Every folder of the new tree gets the folder-count bit and a count of 0;
// the counts are made afterwards.
int csens_insert(void*, BTreeIterator* it, const void*, uint32_t, const void* data, uint32_t dataLength) {
    if (dataLength < 2 || be16(static_cast<const uint8_t*>(data)) != kFolderRecord) return 0;
    uint32_t length = 0;
    auto* record = const_cast<uint8_t*>(bti_data(it, &length));
    if (!record || length < kFolderRecordBytes) return -1;
    const uint16_t flags = be16(record + 2) | kHasFolderCount;
    record[2] = uint8_t(flags >> 8);
    record[3] = uint8_t(flags);
    std::memset(record + 84, 0, 4);
    bti_mark_dirty(it);
    return 0;
}

// The parent of every folder and directory hard link, collected during the
// scan; the counts are raised once the scan is over and the tree is no
// longer being read.
int csens_count_folders(const void* key, uint32_t keyLength, const void* data, uint32_t dataLength, void* context) {
    auto* parents = static_cast<std::vector<uint32_t>*>(context);
    const auto* d = static_cast<const uint8_t*>(data);
    if (dataLength < 2) return 0;
    const uint16_t type = be16(d);
    if (type == kFolderRecord) {
        if (dataLength < kFolderRecordBytes || keyLength < 6) return -1;
    } else if (type == kFileRecord) {
        if (dataLength < kFileRecordBytes || keyLength < 6) return -1;
        if (!hfs_is_dir_hard_link(d)) return 0;
    } else {
        return 0;
    }
    const uint32_t parent = be32(static_cast<const uint8_t*>(key));
    if (parent != HFS_ROOT_PARENT_ID) parents->push_back(parent);
    return 0;
}

// The volume becomes HFSX in the same header write that records the new
// catalog's extents.
void markOnExchange(hfs_volume* vol, hfs_file* file, int, hfs_extent, uint32_t kind, void* context) {
    if (kind != HFS_EXTENT_EXCHANGED || file != &vol->catalogFile) return;
    static_cast<SensContext*>(context)->exchanged = true;
    vol->signature = HFS_SIG_HFSX;
    vol->version = HFS_VERSION_HFSX;
}

}  // namespace

void HFSCaseProgress::report(uint32_t total, uint32_t done) {
    if (!total) return;
    const double f = double(done) / double(total);
    if (f - last < 0.01) return;
    last = f;
    if (operation && operation->delegate()) operation->delegate()->operationProgress(static_cast<float>(f));
}

std::shared_ptr<PartitionMap> hv_case_conversion_apply(const PartDiskOperation& op, bool toCaseSensitive) {
    const PartMapValue& before = op.partitionMapBefore();
    if (!before.isMap()) return nullptr;
    std::shared_ptr<PartitionMap> map = before.map->copy();
    PartitionObjRef p = map->partitionByID(op.partition());
    if (!p) return nullptr;
    const auto version = hfswrap::number(*p, kHFSPropFSVersion);
    const auto wrapped = hfswrap::number(*p, kHFSPropWrapped);
    const auto sensitive = hfswrap::number(*p, kHFSPropCaseSensitive);
    if (!version || !wrapped || !sensitive || *wrapped != 0) return nullptr;
    if (toCaseSensitive ? (*version <= 3 || *sensitive != 0) : (*version <= 4 || *sensitive == 0)) return nullptr;
    QVPropertyArray tree;
    for (const auto& node : p->filesystemProperties()) {
        if (node && node->key() && std::strcmp(node->key(), kHFSPropFSVersion) == 0)
            tree.push_back(QVProperty::propertyWithKey(kHFSPropFSVersion, HVLocalized("Version"), "Number",
                                                       Value(toCaseSensitive ? 5 : 4)));
        else if (node && node->key() && std::strcmp(node->key(), kHFSPropCaseSensitive) == 0)
            tree.push_back(QVProperty::boolPropertyWithKey(kHFSPropCaseSensitive, HVLocalized("Case Sensitive"),
                                                           toCaseSensitive));
        else
            tree.push_back(node);
    }
    p->setFilesystemProperties(std::move(tree));
    const auto type = map->mapClass().mapPartitionTypeForPartition(
        p.get(), toCaseSensitive ? "Apple_HFSX" : "Apple_HFS", ApplePartitionMap::classObject());
    if (type && *type != p->type()) map->changeTypeOfPartition(op.partition(), *type);
    return map;
}

std::string PartMakeCaseSensOperation::descriptiveName() const { return HVLocalized("Make Case-sensitive"); }

std::string PartMakeCaseSensOperation::command() const {
    return hv::format("make-csens %@ %u", device() ? device()->rawDiskDeviceName() : std::string(),
                      hv_partition_index_in_map_before(*this));
}

std::vector<std::string> PartMakeCaseSensOperation::warnings() const {
    return {HVLocalized("Case sensitive filesystems are not supported by OS X 10.2 and earlier"),
            HVLocalized("Case sensitive filesystems require special arrangements to make them bootable"),
            HVLocalized("Some applications are not compatible with case sensitive filesystems")};
}

std::shared_ptr<PartitionMap> PartMakeCaseSensOperation::apply() { return hv_case_conversion_apply(*this, true); }

bool PartMakeCaseSensOperation::commitWithDiskCache(DiskCache& cache, PartMapController& controller) {
    PartMapValue current = controller.partitionMapForDevice(device());
    PartitionObjRef p = current.isMap() ? current.map->partitionByID(partition()) : nullptr;
    if (!p) return false;
    const auto version = hfswrap::number(*p, kHFSPropFSVersion);
    if (!version || *version <= 3) {
        setFailureReason(HVLocalized("Only HFS+/HFSX filesystems can be converted to case-sensitive form."));
        return false;
    }
    const auto wrapped = hfswrap::number(*p, kHFSPropWrapped);
    if (wrapped && *wrapped != 0) {
        setFailureReason(
            HVLocalized("You must remove the wrapper from an HFS+ filesystem before making it case sensitive."));
        return false;
    }
    const uint64_t offset = p->base() * current.map->blockSize();
    hfs_clear_errors();
    hfs_volume* v = cache.cache() ? hfs_open(cache.cache(), offset, offset, p->sizeInBytes(), "w") : nullptr;
    if (!v) {
        setFailureReason(hv::format(HVLocalized("Unable to open filesystem; HFS errors:\n\n%@"), hfsErrorsString()));
        return false;
    }
    if (v->signature != HFS_SIG_HFSPLUS && v->signature != HFS_SIG_HFSX) {
        hfs_close(v);
        setFailureReason(HVLocalized("Only HFS+/HFSX filesystems can be converted to case-sensitive form."));
        return false;
    }
    SensContext context{{this}, v, v->signature, v->version};
    const hfs_extent_change_fn oldHook = v->extentChangeHook;
    void* const oldHookContext = v->extentChangeContext;
    v->extentChangeHook = markOnExchange;
    v->extentChangeContext = &context;
    const int rebuilt = hfs_rebuild_btree(&v->catalogFile, &v->catalogTree, HFS_KEY_BINARY_COMPARE,
                                          hfs_cat_key_compare_hfsx, &context, nullptr, nullptr, csens_insert,
                                          csens_progress, 1);
    v->extentChangeHook = oldHook;
    v->extentChangeContext = oldHookContext;
    if (rebuilt != 0) {
        const std::string errors = hfsErrorsString();
        // A rebuild that failed after the exchange leaves the new catalog, so
        // the marks stay with it.
        if (!context.exchanged) {
            v->signature = static_cast<uint16_t>(context.oldSignature);
            v->version = static_cast<uint16_t>(context.oldVersion);
        }
        hfs_close(v);
        setFailureReason(hv::format(HVLocalized("Unable to rebuild catalog B-Tree; HFS errors:\n\n%@"), errors));
        return false;
    }
    // The signature is written with the new catalog; make sure of it when
    // the exchange was not reported.
    v->signature = HFS_SIG_HFSX;
    v->version = HFS_VERSION_HFSX;
    std::vector<uint32_t> parents;
    uint32_t failure[2] = {0, 0};
    bool counted = hfs_flush_volume_header(v) == 0 &&
                   bt_scan_leaf_records(v->catalogTree, csens_count_folders, &parents, failure, 0) == 0;
    for (size_t i = 0; counted && i < parents.size(); i++)
        if (hfs_folder_count_increment(v, parents[i]) != 0) counted = false;
    if (hfs_close(v) != 0) counted = false;
    if (!counted) {
        setFailureReason(HVLocalized(
            "Quorvane encountered a problem in the last stages of conversion. Please check your disk for errors."));
        return false;
    }
    // The map records the partition's new type (Apple_HFSX on Apple maps).
    return PartDiskOperation::commitWithDiskCache(cache, controller);
}
