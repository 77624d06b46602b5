// B-tree rebuild into a temporary file and the exchange of the two forks.
#include "libhfs/hfs_rebuild.h"

#include <utility>

#include "libhfs/btree/btiter.h"
#include "libhfs/hfs_bitmap.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_open.h"
#include "libfsutils/cache.h"

namespace {

bool is_special(const hfs_file* f) {
    const hfs_volume* v = f->volume;
    return f == &v->allocationFile || f == &v->extentsFile || f == &v->catalogFile || f == &v->attributesFile ||
           f == &v->startupFile || f == &v->badBlockFile;
}

void report_extents(hfs_volume* vol, hfs_file* file) {
    for (uint32_t i = 0; i < vol->extentsPerRecord; ++i) {
        const hfs_extent e = file->dataFork.extents[i];
        if (e.blockCount == 0) break;
        vol->extentChangeHook(vol, file, 0, e, HFS_EXTENT_EXCHANGED, vol->extentChangeContext);
    }
}

}  // namespace

int hfs_rebuild_btree(hfs_file* treeFile, BTree** tree, uint8_t keyCompareType, bt_key_compare_fn compare,
                      void* context, bt_clone_filter_fn filter, bt_clone_rekey_fn rekey, bt_clone_insert_fn insert,
                      bt_clone_progress_fn progress, int checkCounts) {
    if (!treeFile || !tree || !*tree || !compare) return -1;
    hfs_volume* vol = treeFile->volume;
    BTree* old = *tree;

    // The new tree grows in space of its own that no catalog record names:
    // nothing of the old tree (the catalog, often) changes before the header
    // names the new one, so a cut at any write leaves one whole tree.
    hfs_file* temp = hfs_file_unlisted(vol, treeFile->fileID, "(rebuilt tree)");
    if (!temp) return HFS_ERROR(135);
    if (is_special(treeFile)) {
        temp->flags |= HFSFF_FORK_CLUMP;
        temp->dataFork.clumpSize = treeFile->dataFork.clumpSize;
    }

    BTree* fresh = bt_create(temp, compare, old->header.nodeSize, old->header.maxKeyLength, old->header.attributes,
                             bt_clone_estimate_nodes(old));
    if (!fresh) {
        HFS_ERROR(136);
        hfs_file_unlisted_free(temp, true);
        return -1;
    }
    fresh->header.keyCompareType = keyCompareType;
    fresh->header.btreeType = old->header.btreeType;

    int result = bt_clone(old, fresh, context, filter, rekey, insert, progress, checkCounts);
    if (result != 0 && bt_error(old) != BT_ERR_STOPPED) HFS_ERROR(137, bt_error(old), bt_error(fresh));
    // Every node of the new tree on disk, and the old tree's too, or no exchange.
    if (bt_close(fresh) != 0 && result == 0) {
        HFS_ERROR(137, bt_error(old), BT_ERR_WRITE);
        result = -1;
    }
    if (result == 0 && bt_flush_all(old) != 0) {
        HFS_ERROR(137, bt_error(old), 0);
        result = -1;
    }
    // The new tree durable before the header names it.
    if (result == 0 && hfs_commit_barrier(vol) != 0) result = -1;
    if (result != 0) {
        hfs_file_unlisted_free(temp, true);
        return -1;
    }

    {
        hfs_volume_lock_guard guard(vol);
        const bt_print_fn keyPrinter = old->keyPrinter, dataPrinter = old->dataPrinter;
        bt_close(old);
        *tree = nullptr;
        const uint32_t oldTotal = treeFile->dataFork.totalBlocks;
        uint32_t recordBlocks = 0;
        for (uint32_t i = 0; i < vol->extentsPerRecord && treeFile->dataFork.extents[i].blockCount; ++i)
            recordBlocks += treeFile->dataFork.extents[i].blockCount;
        std::swap(treeFile->dataFork, temp->dataFork);
        if (vol->extentChangeHook) {
            report_extents(vol, treeFile);
            report_extents(vol, temp);
        }
        treeFile->flags |= HFSFF_DIRTY;
        // The header that switches trees durable before the old tree's
        // overflow records and blocks are given up.
        if (hfs_flush_file_metadata(treeFile) != 0 || cache_flush(vol->cache) != 0) result = -1;
        if (result == 0 && oldTotal > recordBlocks &&
            hfs_fork_delete_overflow(treeFile, 0, recordBlocks, oldTotal, hfs_blocks_mark_free) != 0)
            result = -1;
        *tree = bt_open(treeFile, compare);
        if (!*tree) {
            HFS_ERROR(140);
            result = -1;
        } else {
            bt_set_printers(*tree, keyPrinter, dataPrinter);
        }
    }
    // The old tree's in-record extents, now the temporary handle's, are free.
    if (hfs_file_unlisted_free(temp, result == 0) != 0) {
        HFS_ERROR(139);
        result = -1;
    }
    return result;
}
