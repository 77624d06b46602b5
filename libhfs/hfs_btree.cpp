// The owner operations of the B-tree library: a tree lives in one of the
// volume's special files, and reaches storage, locks and the log through it.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/Format.h"
#include "base/engine_log.h"
#include "libhfs/btree/btree.h"
#include "libhfs/hfs_btree.h"
#include "libhfs/hfs_compare.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"

namespace {
hfs_file* file_of(void* owner) { return static_cast<hfs_file*>(owner); }
}  // namespace

int64_t hfs_btree_read(uint64_t offset, void* buffer, uint32_t length, void* owner) {
    return hfs_read(file_of(owner), 0, offset, buffer, length);
}

int64_t hfs_btree_write(uint64_t offset, const void* buffer, uint32_t length, void* owner) {
    return hfs_write(file_of(owner), 0, offset, buffer, length);
}

int hfs_btree_writable(void* owner) {
    const hfs_file* f = file_of(owner);
    return f->volume->writable && (f->flags & HFSFF_WRITABLE) ? 1 : 0;
}

// Grows the tree file to hold `nodes` nodes; the tree then uses every byte
// the fork's clumps gave it.
int hfs_btree_extend(uint32_t* nodes, uint32_t nodeSize, void* owner) {
    hfs_file* f = file_of(owner);
    hfs_volume* vol = f->volume;
    const uint64_t need = uint64_t(*nodes) * nodeSize;
    const uint64_t old = f->dataFork.logicalSize;
    // Blocks the fork owns already are used without asking for more.
    const bool grow = need > uint64_t(f->dataFork.totalBlocks) * vol->blockSize;
    // A tree file that cannot overflow (the extents file keeps its own
    // extents in its fork record) grows by one run of what it lacks, or its
    // clump when larger, at least doubling it, rather than clump by clump
    // into its few slots.
    const bool noOverflow = (f->flags & HFSFF_NO_OVERFLOW) || f == &vol->extentsFile;
    const uint32_t clump = f->dataFork.clumpSize;
    const uint64_t has = uint64_t(f->dataFork.totalBlocks) * vol->blockSize;
    const uint64_t lacking = grow ? std::max(need, 2 * has) - has : 0;
    const bool widened = noOverflow && grow && lacking > clump && lacking <= 0xFFFFFFFFull;
    const uint32_t oldFlags = f->flags;
    if (widened) {
        f->dataFork.clumpSize = uint32_t(lacking);
        f->flags |= HFSFF_FORK_CLUMP;
    }
    const int grown = !grow ? 0 : hfs_btree_writable(owner) ? hfs_set_length(f, 0, need, noOverflow ? 1 : 0) : -1;
    if (widened) {
        f->dataFork.clumpSize = clump;
        f->flags = (f->flags & ~HFSFF_FORK_CLUMP) | (oldFlags & HFSFF_FORK_CLUMP);
    }
    if (!hfs_btree_writable(owner) || grown != 0) {
        HFS_ERROR(74, f->fileID, need, nodeSize);
        return -1;
    }
    const uint64_t allocated = uint64_t(f->dataFork.totalBlocks) * vol->blockSize;
    if (allocated > f->dataFork.logicalSize) {
        f->dataFork.logicalSize = allocated;
        f->flags |= HFSFF_DIRTY;
    }
    static const std::vector<uint8_t> zeros(256 * 1024, 0);
    for (uint64_t at = old; at < f->dataFork.logicalSize;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(zeros.size(), f->dataFork.logicalSize - at));
        if (hfs_write(f, 0, at, zeros.data(), n) != int64_t(n)) {
            HFS_ERROR(74, f->fileID, need, nodeSize);
            return -1;
        }
        at += n;
    }
    *nodes = uint32_t(std::min<uint64_t>(f->dataFork.logicalSize / nodeSize, 0xFFFFFFFFu));
    return 0;
}

int hfs_btree_close(void*) { return 0; }

uint64_t hfs_btree_last_error() {
    return uint64_t(hfs_last_error()) << 32 | uint32_t(hfs_last_error_args()[0]);
}

void hfs_btree_log(void* owner, const char* path, uint32_t line, void* caller, const char* format, ...) {
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    const char* name = slash ? slash + 1 : path ? path : "";
    char prefix[512];
    // The owner's name is data: it never joins the format.
    if (owner)
        std::snprintf(prefix, sizeof prefix, "%s:%u (from %p): (%s) ", name, line, caller, file_of(owner)->name);
    else
        std::snprintf(prefix, sizeof prefix, "%s:%u (from %p): ", name, line, caller);
    va_list ap;
    va_start(ap, format);
    char message[512];
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    std::string text = std::string(prefix) + message;
    if (text.size() > 511) text.resize(511);
    hfs_log("%s", text.c_str());
}

void hfs_btree_lock(void* owner) { hfs_fs_lock_real(file_of(owner)->volume, __FILE__, __LINE__); }
int hfs_btree_trylock(void* owner) { return hfs_fs_trylock_real(file_of(owner)->volume, __FILE__, __LINE__); }
void hfs_btree_unlock(void* owner) { hfs_fs_unlock_real(file_of(owner)->volume, __FILE__, __LINE__); }

int hfs_open_btrees(hfs_volume* vol) {
    const bool hfs = vol->signature == HFS_SIG_HFS;
    const uint32_t writable = vol->writable ? HFSFF_WRITABLE : 0;
    for (hfs_file* f : {&vol->allocationFile, &vol->extentsFile, &vol->catalogFile, &vol->attributesFile,
                        &vol->startupFile, &vol->badBlockFile})
        f->flags = (f->flags & ~HFSFF_WRITABLE) | writable;
    if (hfs) {
        // The HFS bitmap is found through drVBMSt; its size is what the blocks need.
        const uint64_t bytes = (uint64_t(vol->totalBlocks) + 7) / 8;
        vol->allocationFile.dataFork.logicalSize = (bytes + 511) / 512 * 512;
    }
    vol->extentsTree = bt_open(&vol->extentsFile, hfs ? hfs_ext_key_compare_hfs : hfs_ext_key_compare_hfsplus);
    if (!vol->extentsTree) return HFS_ERROR(27);
    bt_set_printers(vol->extentsTree, hfs ? hfs_ext_key_print_hfs : hfs_ext_key_print_hfsplus,
                    hfs ? hfs_ext_record_print_hfs : hfs_ext_record_print_hfsplus);
    vol->catalogTree = bt_open(&vol->catalogFile, hfs ? hfs_cat_key_compare_hfs : hfs_cat_key_compare_hfsplus);
    if (!vol->catalogTree) {
        bt_close(vol->extentsTree);
        vol->extentsTree = nullptr;
        return HFS_ERROR(28);
    }
    if (vol->signature == HFS_SIG_HFSX && vol->catalogTree->header.keyCompareType == HFS_KEY_BINARY_COMPARE)
        vol->catalogTree->compare = hfs_cat_key_compare_hfsx;
    bt_set_printers(vol->catalogTree, hfs ? hfs_cat_key_print_hfs : hfs_cat_key_print_hfsplus, hfs_cat_record_print);
    return 0;
}

void hfs_close_btrees(hfs_volume* vol) {
    if (vol->catalogTree) bt_close(vol->catalogTree);
    if (vol->extentsTree) bt_close(vol->extentsTree);
    vol->catalogTree = vol->extentsTree = nullptr;
}
