// File handles: opening, the open-file list and hash, reads and writes
// extent by extent through the block cache, growth and truncation by
// clumps, write-back of fork data into the catalog record, deletion.
#include "libhfs/hfs_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/engine_log.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs_bitmap.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent.h"

namespace {

uint32_t get16(const uint8_t* p) { return uint32_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return get16(p) << 16 | get16(p + 2); }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

bool is_hfs(const hfs_volume* vol) { return vol->signature == HFS_SIG_HFS; }

struct IteratorDeleter {
    void operator()(BTreeIterator* it) const { bti_release(it); }
};
using Iterator = std::unique_ptr<BTreeIterator, IteratorDeleter>;

bool is_special(const hfs_file* file) {
    const hfs_volume* vol = file->volume;
    return file == &vol->allocationFile || file == &vol->extentsFile || file == &vol->catalogFile ||
           file == &vol->attributesFile || file == &vol->startupFile || file == &vol->badBlockFile;
}

// HFS keeps no attributes or startup file.
bool missing_on_hfs(const hfs_file* file) {
    const hfs_volume* vol = file->volume;
    return is_hfs(vol) && (file == &vol->attributesFile || file == &vol->startupFile);
}

// Byte position on the cache of the volume's allocation block 0.
uint64_t first_block_position(const hfs_volume* vol) {
    uint64_t at = vol->offset;
    if (is_hfs(vol)) at += uint64_t(vol->firstBlockSector) * vol->sectorSize;
    return at;
}

enum class Op { read, write };

int64_t transfer(hfs_file* file, int resourceFork, uint64_t offset, uint8_t* buffer, uint32_t length, Op op) {
    hfs_volume* vol = file->volume;
    const uint64_t volumeEnd = vol->offset + vol->size;
    // The HFS volume bitmap lies at a fixed place, outside the allocation blocks.
    if (is_hfs(vol) && file == &vol->allocationFile) {
        const uint64_t at = vol->offset + uint64_t(get16(vol->header + 14)) * vol->sectorSize + offset;
        if (at + length > volumeEnd) {
            errno = EINVAL;
            return HFS_ERROR(op == Op::read ? 16 : 17, errno, at, buffer, length);
        }
        const int r = op == Op::read ? cache_read(vol->cache, at, buffer, length) : cache_write(vol->cache, at, buffer, length);
        if (r != 0) return HFS_ERROR(op == Op::read ? 16 : 17, errno, at, buffer, length);
        return length;
    }
    const uint64_t blockSize = vol->blockSize;
    uint32_t done = 0;
    while (done < length) {
        const uint64_t position = offset + done;
        if (position / blockSize > 0xFFFFFFFFull)
            return HFS_ERROR(op == Op::read ? 86 : 87, file->fileID, resourceFork ? 1 : 0, 0xFFFFFFFFu);
        const uint32_t block = uint32_t(position / blockSize);
        hfs_extent extent{};
        const int64_t inside = hfs_fork_map_block(file, resourceFork, block, &extent);
        if (inside < 0 || uint64_t(extent.startBlock) + extent.blockCount > vol->totalBlocks ||
            uint64_t(inside) >= extent.blockCount)
            return HFS_ERROR(op == Op::read ? 86 : 87, file->fileID, resourceFork ? 1 : 0, block);
        const uint64_t within = position % blockSize;
        const uint64_t room = (uint64_t(extent.blockCount) - uint64_t(inside)) * blockSize - within;
        const uint32_t piece = uint32_t(std::min<uint64_t>(room, length - done));
        const uint64_t at = first_block_position(vol) + (uint64_t(extent.startBlock) + uint64_t(inside)) * blockSize + within;
        if (at + piece > volumeEnd) {
            errno = EINVAL;
            return HFS_ERROR(op == Op::read ? 16 : 17, errno, at, buffer + done, piece);
        }
        const int r = op == Op::read ? cache_read(vol->cache, at, buffer + done, piece)
                                     : cache_write(vol->cache, at, buffer + done, piece);
        if (r != 0) return HFS_ERROR(op == Op::read ? 16 : 17, errno, at, buffer + done, piece);
        done += piece;
    }
    return length;
}

// Fork data of a catalog record, host order.
void read_plus_fork(const uint8_t* p, hfs_fork* fork) {
    fork->logicalSize = get64(p);
    fork->clumpSize = get32(p + 8);
    fork->totalBlocks = get32(p + 12);
    for (uint32_t i = 0; i < 8; ++i) fork->extents[i] = {get32(p + 16 + 8 * i), get32(p + 20 + 8 * i)};
}

void write_plus_fork(uint8_t* p, const hfs_fork& fork) {
    put64(p, fork.logicalSize);
    put32(p + 8, fork.clumpSize);
    put32(p + 12, fork.totalBlocks);
    for (uint32_t i = 0; i < 8; ++i) {
        put32(p + 16 + 8 * i, fork.extents[i].startBlock);
        put32(p + 20 + 8 * i, fork.extents[i].blockCount);
    }
}

void read_hfs_fork(const hfs_volume* vol, const uint8_t* logical, const uint8_t* extents, hfs_fork* fork) {
    std::memset(fork, 0, sizeof *fork);
    fork->logicalSize = get32(logical);
    fork->totalBlocks = vol->blockSize ? get32(logical + 4) / vol->blockSize : 0;
    for (uint32_t i = 0; i < 3; ++i) fork->extents[i] = {get16(extents + 4 * i), get16(extents + 4 * i + 2)};
}

void write_hfs_fork(const hfs_volume* vol, uint8_t* logical, uint8_t* extents, const hfs_fork& fork) {
    put32(logical, uint32_t(fork.logicalSize));
    put32(logical + 4, uint32_t(uint64_t(fork.totalBlocks) * vol->blockSize));
    for (uint32_t i = 0; i < 3; ++i) {
        put16(extents + 4 * i, fork.extents[i].startBlock & 0xFFFF);
        put16(extents + 4 * i + 2, fork.extents[i].blockCount & 0xFFFF);
    }
}

bool is_file_record(const hfs_volume* vol, const uint8_t* data, uint32_t length) {
    if (!data || length < 2) return false;
    return is_hfs(vol) ? data[0] == 2 && length >= HFS_FILE_RECORD_SIZE
                       : get16(data) == HFSPLUS_FILE_RECORD && length >= HFSPLUS_FILE_RECORD_SIZE;
}

uint32_t record_file_id(const hfs_volume* vol, const uint8_t* data) { return get32(data + (is_hfs(vol) ? 20 : 8)); }

void forks_from_record(hfs_file* file, const uint8_t* data) {
    const hfs_volume* vol = file->volume;
    if (is_hfs(vol)) {
        read_hfs_fork(vol, data + 26, data + 74, &file->dataFork);
        read_hfs_fork(vol, data + 36, data + 86, &file->resourceFork);
    } else {
        read_plus_fork(data + 88, &file->dataFork);
        read_plus_fork(data + 168, &file->resourceFork);
    }
}

struct Mode {
    bool write = false;
    bool create = false;
    bool quiet = false;
};

int parse_mode(const char* mode, Mode* out) {
    for (const char* c = mode; c && *c; ++c) {
        switch (*c) {
        case 'r': break;
        case '+': out->write = true; break;
        case 'w': out->write = out->create = out->quiet = true; break;
        case '?': out->quiet = true; break;
        default: return HFS_ERROR(125, *c);
        }
    }
    return 0;
}

hfs_file* new_handle(hfs_volume* vol, uint32_t parent, const char* name) {
    const size_t length = name ? std::strlen(name) : 0;
    void* block = std::calloc(1, sizeof(hfs_file) + length + 1);
    if (!block) {
        HFS_ERROR(1);
        return nullptr;
    }
    hfs_file* file = static_cast<hfs_file*>(block);
    char* copy = reinterpret_cast<char*>(file + 1);
    if (length) std::memcpy(copy, name, length);
    file->name = copy;
    file->volume = vol;
    file->parentID = parent;
    return file;
}

void link_handle(hfs_file* file) {
    hfs_volume* vol = file->volume;
    file->refCount = 1;
    file->next = vol->openFiles;
    if (file->next) file->next->prevLink = &file->next;
    vol->openFiles = file;
    file->prevLink = &vol->openFiles;
    hfs_file_hash_insert(file);
}

void unhash(hfs_file* file) {
    hfs_volume* vol = file->volume;
    hfs_file** head = &vol->openFileHash[file->fileID & 0xFF];
    if (file->hashPrev)
        file->hashPrev->hashNext = file->hashNext;
    else if (*head == file)
        *head = file->hashNext;
    if (file->hashNext) file->hashNext->hashPrev = file->hashPrev;
    file->hashNext = file->hashPrev = nullptr;
}

void unlink_handle(hfs_file* file) {
    if (!file->prevLink) return;
    *file->prevLink = file->next;
    if (file->next) file->next->prevLink = file->prevLink;
    file->next = nullptr;
    file->prevLink = nullptr;
}

// The folder record of an ID: bumps its valence and modification dates.
int touch_folder(hfs_volume* vol, uint32_t folderID, int delta) {
    Iterator it(hfs_catalog_find_by_cnid(vol, folderID, nullptr, true));
    if (!it) return -1;
    uint32_t length = 0;
    uint8_t* data = const_cast<uint8_t*>(bti_data(it.get(), &length));
    const uint32_t now = hfs_time_now();
    if (is_hfs(vol)) {
        if (!data || length < HFS_FOLDER_RECORD_SIZE || data[0] != 1) return -1;
        put16(data + 4, uint32_t(int32_t(get16(data + 4)) + delta) & 0xFFFF);
        put32(data + 14, now);
    } else {
        if (!data || length < HFSPLUS_FOLDER_RECORD_SIZE || get16(data) != HFSPLUS_FOLDER_RECORD) return -1;
        put32(data + 4, uint32_t(int64_t(get32(data + 4)) + delta));
        put32(data + 16, now);
        put32(data + 20, now);
        put32(data + 24, now);
    }
    bti_mark_dirty(it.get());
    return 0;
}

// Creates the catalog records of a new file; the handle gets its ID and
// catalog position.
int create_file(hfs_file* file, uint32_t type, uint32_t creator, uint32_t finderFlags) {
    hfs_volume* vol = file->volume;
    uint32_t cnid = hfs_next_cnid(vol);
    if (!cnid) return HFS_ERROR(98);
    if (!is_hfs(vol)) {
        int r = -2;
        for (uint32_t tries = 0; tries < 65536 && (r = hfs_catalog_insert_thread(vol, file->parentID, cnid, file->name,
                                                                                 HFSPLUS_FILE_THREAD)) == -2;
             ++tries) {
            if (!(cnid = hfs_next_cnid(vol))) return HFS_ERROR(98);
        }
        if (r != 0) return HFS_ERROR(100);
    }
    Iterator it(hfs_catalog_insert(vol, file->parentID, file->name, is_hfs(vol) ? HFS_FILE_RECORD : HFSPLUS_FILE_RECORD,
                                   nullptr));
    uint32_t length = 0;
    uint8_t* data = it ? const_cast<uint8_t*>(bti_data(it.get(), &length)) : nullptr;
    if (!data || !is_file_record(vol, data, length)) {
        if (!is_hfs(vol)) {
            // No file record: its thread record goes too.
            Iterator thread(bt_iterator(vol->catalogTree));
            uint8_t key[HFS_CATALOG_KEY_MAX];
            const uint32_t kl = hfs_catalog_key_make(vol, key, cnid, nullptr);
            BTreePathEntry path[BT_MAX_PATH] = {};
            if (thread && bti_find_key_unsafe(thread.get(), key, kl, path) == 0) bti_delete_record_unsafe(thread.get(), path);
        }
        return HFS_ERROR(99);
    }
    const uint32_t now = hfs_time_now();
    if (is_hfs(vol)) {
        data[2] = 0;
        put32(data + 4, type);
        put32(data + 8, creator);
        put16(data + 12, finderFlags);
        put32(data + 20, cnid);
        put32(data + 44, now);
        put32(data + 48, now);
    } else {
        put16(data + 2, 0x0002);
        put32(data + 8, cnid);
        for (uint32_t at : {12u, 16u, 20u, 24u}) put32(data + at, now);
        put32(data + 32, 0);
        put32(data + 36, 0);
        put16(data + 42, 0x81B4);
        put32(data + 48, type);
        put32(data + 52, creator);
        put16(data + 56, finderFlags);
    }
    file->fileID = cnid;
    file->catalogNode = it->node;
    file->catalogRecord = it->record;
    bti_mark_dirty(it.get());
    it.reset();
    if (touch_folder(vol, file->parentID, 1) != 0) return HFS_ERROR(101, file->parentID);
    ++vol->fileCount;
    if (is_hfs(vol) && file->parentID == HFS_ROOT_FOLDER_ID) ++vol->rootFileCount;
    return 0;
}

hfs_file* fail(hfs_file* file) {
    std::free(file);
    return nullptr;
}

// An existing handle reached again: a writer gets the flag and, with "w",
// both forks emptied.
hfs_file* reuse(hfs_file* file, const Mode& mode) {
    if (mode.write) file->flags |= HFSFF_WRITABLE;
    if (mode.create && (hfs_set_length(file, 0, 0, 0) != 0 || hfs_set_length(file, 1, 0, 0) != 0)) {
        HFS_ERROR(103);
        hfs_file_close(file);
        return nullptr;
    }
    return file;
}

}  // namespace

hfs_file* hfs_file_open(hfs_volume* vol, uint32_t parent, const char* name, const char* mode, ...) {
    va_list args;
    va_start(args, mode);
    hfs_file* file = hfs_file_openv(vol, parent, name, mode, args);
    va_end(args);
    return file;
}

hfs_file* hfs_file_openv(hfs_volume* vol, uint32_t parent, const char* name, const char* mode, va_list args) {
    hfs_volume_lock_guard guard(vol);
    hfs_file* file = new_handle(vol, parent, name);
    if (!file) return nullptr;
    Mode m;
    if (parse_mode(mode, &m) != 0) return fail(file);
    uint32_t type = 0, creator = 0, finderFlags = 0;
    if (m.create) {
        type = va_arg(args, unsigned);
        creator = va_arg(args, unsigned);
        finderFlags = va_arg(args, unsigned) & 0xFFFF;
    }
    if (m.write && !vol->writable) {
        HFS_ERROR(95, 0);
        return fail(file);
    }
    bool exact = false;
    Iterator it(hfs_catalog_find(vol, parent, name, nullptr, &exact));
    if (it && exact) {
        uint32_t length = 0;
        uint8_t* data = const_cast<uint8_t*>(bti_data(it.get(), &length));
        if (!is_file_record(vol, data, length)) {
            HFS_ERROR(96, data && length >= 2 ? (is_hfs(vol) ? data[0] : get16(data)) : 0);
            return fail(file);
        }
        const uint32_t cnid = record_file_id(vol, data);
        if (hfs_file* open = hfs_file_lookup(vol, cnid)) {
            std::free(file);
            it.reset();
            if (m.create) {
                // The creation values of "w" are rewritten in the record.
                Iterator again(hfs_catalog_find_file(open));
                uint32_t l = 0;
                uint8_t* d = again ? const_cast<uint8_t*>(bti_data(again.get(), &l)) : nullptr;
                if (is_file_record(vol, d, l)) {
                    put32(d + (is_hfs(vol) ? 4 : 48), type);
                    put32(d + (is_hfs(vol) ? 8 : 52), creator);
                    put16(d + (is_hfs(vol) ? 12 : 56), finderFlags);
                    bti_mark_dirty(again.get());
                }
            }
            return reuse(open, m);
        }
        file->fileID = cnid;
        file->catalogNode = it->node;
        file->catalogRecord = it->record;
        forks_from_record(file, data);
        if (m.create) {
            put32(data + (is_hfs(vol) ? 4 : 48), type);
            put32(data + (is_hfs(vol) ? 8 : 52), creator);
            put16(data + (is_hfs(vol) ? 12 : 56), finderFlags);
            bti_mark_dirty(it.get());
        }
        it.reset();
        if (m.write) file->flags |= HFSFF_WRITABLE;
        if (m.create && (hfs_set_length(file, 0, 0, 0) != 0 || hfs_set_length(file, 1, 0, 0) != 0)) {
            HFS_ERROR(103);
            hfs_flush_file_metadata(file);
            return fail(file);
        }
        link_handle(file);
        return file;
    }
    it.reset();
    if (m.create && vol->writable) {
        if (create_file(file, type, creator, finderFlags) != 0) return fail(file);
        file->flags |= HFSFF_WRITABLE;
        link_handle(file);
        return file;
    }
    if (!m.quiet) {
        HFS_ERROR(97);
        hfs_log("(filename was %s in parent folder %u)\n", name ? name : "", parent);
    }
    return fail(file);
}

hfs_file* hfs_file_open_cnid(hfs_volume* vol, uint32_t cnid, const char* mode) {
    Mode m;
    if (parse_mode(mode, &m) != 0) return nullptr;
    if (m.write && !vol->writable) {
        HFS_ERROR(95, cnid);
        return nullptr;
    }
    hfs_volume_lock_guard guard(vol);
    if (hfs_file* open = hfs_file_lookup(vol, cnid)) return reuse(open, m);
    Iterator it(hfs_catalog_find_by_cnid(vol, cnid, nullptr, true));
    if (!it) {
        if (!m.quiet) HFS_ERROR(102, cnid);
        return nullptr;
    }
    uint32_t keyLength = 0, length = 0, parent = 0;
    const uint8_t* key = bti_key(it.get(), &keyLength);
    uint8_t* data = const_cast<uint8_t*>(bti_data(it.get(), &length));
    std::vector<char> name(6 * 256 + 1);
    if (!key || !hfs_catalog_key_parse(vol, key, keyLength, &parent, name.data(), uint32_t(name.size()))) {
        HFS_ERROR(102, cnid);
        return nullptr;
    }
    if (!is_file_record(vol, data, length)) {
        HFS_ERROR(96, data && length >= 2 ? (is_hfs(vol) ? data[0] : get16(data)) : 0);
        return nullptr;
    }
    hfs_file* file = new_handle(vol, parent, name.data());
    if (!file) return nullptr;
    file->fileID = cnid;
    file->catalogNode = it->node;
    file->catalogRecord = it->record;
    forks_from_record(file, data);
    it.reset();
    if (m.write) file->flags |= HFSFF_WRITABLE;
    if (m.create && (hfs_set_length(file, 0, 0, 0) != 0 || hfs_set_length(file, 1, 0, 0) != 0)) {
        HFS_ERROR(103);
        hfs_flush_file_metadata(file);
        return fail(file);
    }
    link_handle(file);
    return file;
}

hfs_file* hfs_file_unlisted(hfs_volume* vol, uint32_t fileID, const char* name) {
    hfs_file* file = new_handle(vol, HFS_ROOT_FOLDER_ID, name);
    if (!file) return nullptr;
    file->fileID = fileID;
    file->refCount = 1;
    file->flags = HFSFF_WRITABLE | HFSFF_NO_OVERFLOW;
    return file;
}

int hfs_file_unlisted_free(hfs_file* file, bool giveBlocksBack) {
    if (!file) return 0;
    int result = 0;
    if (giveBlocksBack) {
        hfs_volume* vol = file->volume;
        hfs_volume_lock_guard guard(vol);
        for (const hfs_extent& e : file->dataFork.extents)
            if (e.blockCount && hfs_blocks_mark_free(vol, e) != 0) result = -1;
    }
    std::free(file);
    return result;
}

hfs_file* hfs_file_lookup(hfs_volume* vol, uint32_t cnid) {
    hfs_volume_lock_guard guard(vol);
    uint32_t steps = 0;
    for (hfs_file* f = vol->openFileHash[cnid & 0xFF]; f && steps < 1u << 20; f = f->hashNext, ++steps) {
        if (f->fileID == cnid) {
            ++f->refCount;
            return f;
        }
    }
    return nullptr;
}

void hfs_file_hash_insert(hfs_file* file) {
    hfs_volume* vol = file->volume;
    hfs_volume_lock_guard guard(vol);
    hfs_file** head = &vol->openFileHash[file->fileID & 0xFF];
    file->hashPrev = nullptr;
    file->hashNext = *head;
    if (*head) (*head)->hashPrev = file;
    *head = file;
}

int hfs_file_close(hfs_file* file) {
    if (!file) return 0;
    hfs_volume* vol = file->volume;
    if (is_special(file)) {
        hfs_volume_lock_guard guard(vol);
        if (file->refCount > 1) --file->refCount;
        return hfs_flush_volume_header(vol);
    }
    hfs_volume_lock_guard guard(vol);
    if (file->refCount == 0 || --file->refCount == 0) unhash(file);
    if (file->refCount == 0) return hfs_file_release(file);
    return hfs_flush_file_metadata(file);
}

int hfs_file_release(hfs_file* file) {
    hfs_volume* vol = file->volume;
    if (is_special(file)) return hfs_flush_volume_header(vol);
    hfs_volume_lock_guard guard(vol);
    if (file->flags & HFSFF_WRITABLE) hfs_trim_extra(file);
    unlink_handle(file);
    // A failed write-back is reported, yet the handle goes: nothing refers
    // to it any longer, and a volume close must not wait on it for ever.
    const int r = hfs_flush_file_metadata(file);
    unhash(file);
    std::free(file);
    return r;
}

int64_t hfs_read(hfs_file* file, int resourceFork, uint64_t offset, void* buffer, uint32_t length) {
    if (offset >= (1ull << 63)) return -1;
    if (missing_on_hfs(file)) return HFS_ERROR(85);
    const hfs_fork* fork = hfs_file_fork(file, resourceFork);
    if (offset >= fork->logicalSize) return 0;
    if (length > fork->logicalSize - offset) length = uint32_t(fork->logicalSize - offset);
    if (length == 0) return 0;
    return transfer(file, resourceFork, offset, static_cast<uint8_t*>(buffer), length, Op::read);
}

int64_t hfs_write(hfs_file* file, int resourceFork, uint64_t offset, const void* buffer, uint32_t length) {
    if (offset >= (1ull << 63)) return -1;
    if (missing_on_hfs(file)) return HFS_ERROR(85);
    hfs_volume* vol = file->volume;
    if (!vol->writable || !(file->flags & HFSFF_WRITABLE)) return HFS_ERROR(88, file->fileID, resourceFork ? 1 : 0);
    const hfs_fork* fork = hfs_file_fork(file, resourceFork);
    if (offset + length > fork->logicalSize) {
        const uint64_t current = fork->logicalSize;
        if ((is_hfs(vol) && offset + length > 0xFFFFFFFFull) ||
            hfs_set_length(file, resourceFork, offset + length, (file->flags & HFSFF_NO_OVERFLOW) ? 1 : 0) != 0)
            return HFS_ERROR(89, file->fileID, resourceFork ? 1 : 0, current, offset + length);
    }
    if (length == 0) return 0;
    return transfer(file, resourceFork, offset, static_cast<uint8_t*>(const_cast<void*>(buffer)), length, Op::write);
}

namespace {

// Late allocation of the allocation file while a volume grows: the blocks
// it needs lie beyond what the bitmap describes yet.
int late_allocate(hfs_file* file, hfs_fork& fork, uint64_t length, uint32_t request) {
    hfs_volume* vol = file->volume;
    const uint64_t start = fork.logicalSize * 8;
    const uint64_t end = start + request;
    if (end > 0xFFFFFFFFull || end * vol->blockSize > vol->size) return -1;
    const hfs_extent run{uint32_t(start), request};
    // Blocks past the volume's count become part of it first, so that the
    // bitmap's own new bytes can be written through the new run.
    const uint32_t oldTotal = vol->totalBlocks, oldFree = vol->freeBlocks;
    if (end > oldTotal) {
        vol->freeBlocks += uint32_t(end - oldTotal);
        vol->totalBlocks = uint32_t(end);
    }
    if (hfs_fork_append_extent(file, 0, run, 0) != 0) {
        vol->totalBlocks = oldTotal;
        vol->freeBlocks = oldFree;
        return HFS_ERROR(91, file->fileID, 0, run.startBlock, run.blockCount);
    }
    if (end > oldTotal) {
        const uint64_t old = fork.logicalSize;
        const uint64_t bytes = (end + 7) / 8;
        fork.logicalSize = std::max<uint64_t>(length, bytes);
        static const uint8_t zeros[4096] = {};
        for (uint64_t at = old; at < bytes;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(sizeof zeros, bytes - at));
            if (hfs_write(file, 0, at, zeros, n) != int64_t(n)) return HFS_ERROR(151);
            at += n;
        }
    }
    if (hfs_blocks_mark_allocated(vol, run) != 0) return HFS_ERROR(92, run.startBlock, run.blockCount);
    return 0;
}

}  // namespace

int hfs_set_length(hfs_file* file, int resourceFork, uint64_t length, int noOverflow) {
    hfs_volume* vol = file->volume;
    hfs_volume_lock_guard guard(vol);
    hfs_fork& fork = *hfs_file_fork(file, resourceFork);
    const uint64_t blockSize = vol->blockSize;
    const uint64_t needed64 = (length + blockSize - 1) / blockSize;
    uint64_t unit = 0;
    if (is_special(file) || (file->flags & HFSFF_FORK_CLUMP)) unit = fork.clumpSize;
    if (!unit) unit = resourceFork ? vol->rsrcClumpSize : vol->dataClumpSize;
    if (!unit) unit = 1;
    const uint32_t clumpBlocks = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>((unit + blockSize - 1) / blockSize, 0xFFFFFFFFull)));
    if (!vol->writable || !(file->flags & HFSFF_WRITABLE)) return HFS_ERROR(88, file->fileID, resourceFork ? 1 : 0);
    if (is_hfs(vol) && (file == &vol->allocationFile || missing_on_hfs(file))) return HFS_ERROR(85);
    if (needed64 > 0xFFFFFFFFull) return HFS_ERROR(93, file->fileID, resourceFork ? 1 : 0, 0xFFFFFFFFu, fork.totalBlocks);
    const uint32_t needed = uint32_t(needed64);
    const bool allocation = file == &vol->allocationFile;
    if (fork.totalBlocks >= needed) {
        const bool keep = !allocation && (unit + length + blockSize - 1) / blockSize > fork.totalBlocks;
        if (!keep && fork.totalBlocks > needed && hfs_fork_truncate(file, resourceFork, needed) != 0)
            return HFS_ERROR(90, file->fileID, resourceFork ? 1 : 0, fork.totalBlocks, needed);
        fork.logicalSize = length;
        if (allocation) fork.clumpSize = uint32_t(uint64_t(fork.totalBlocks) * blockSize);
        file->flags |= HFSFF_DIRTY;
        return 0;
    }
    uint32_t request = allocation ? needed - fork.totalBlocks : clumpBlocks;
    while (fork.totalBlocks < needed) {
        hfs_extent run{0, request};
        if (hfs_allocate_extent(vol, &run) == 0) {
            if (hfs_fork_append_extent(file, resourceFork, run, noOverflow) != 0) {
                hfs_blocks_mark_free(vol, run);
                return HFS_ERROR(91, file->fileID, resourceFork ? 1 : 0, run.startBlock, run.blockCount);
            }
            continue;
        }
        if (allocation) {
            if (late_allocate(file, fork, length, request) != 0) return -1;
            continue;
        }
        if (request == 1) {
            fork.logicalSize = std::min<uint64_t>(length, uint64_t(fork.totalBlocks) * blockSize);
            file->flags |= HFSFF_DIRTY;
            return HFS_ERROR(93, file->fileID, resourceFork ? 1 : 0, needed, fork.totalBlocks);
        }
        request = std::max<uint32_t>(1, request / 2);
    }
    fork.logicalSize = length;
    if (allocation) fork.clumpSize = uint32_t(uint64_t(fork.totalBlocks) * blockSize);
    file->flags |= HFSFF_DIRTY;
    return 0;
}

int hfs_trim_extra(hfs_file* file) {
    HFS_ASSERT(file->flags & HFSFF_WRITABLE);
    hfs_volume* vol = file->volume;
    if (file == &vol->allocationFile || file == &vol->extentsFile || file == &vol->catalogFile ||
        file == &vol->attributesFile || file == &vol->startupFile)
        return 0;
    hfs_volume_lock_guard guard(vol);
    int trimmed = 0;
    for (int rf = 0; rf < 2; ++rf) {
        hfs_fork& fork = *hfs_file_fork(file, rf);
        const uint64_t needed = (fork.logicalSize + vol->blockSize - 1) / vol->blockSize;
        if (fork.totalBlocks > needed) {
            if (hfs_fork_truncate(file, rf, uint32_t(needed)) != 0) return 0;
            trimmed = 1;
        }
    }
    return trimmed;
}

int hfs_flush_file_metadata(hfs_file* file) {
    hfs_volume* vol = file->volume;
    if (!vol->writable || !(file->flags & HFSFF_DIRTY)) return 0;
    if (is_special(file)) {
        if (hfs_flush_volume_header(vol) != 0) return -1;
        file->flags &= ~HFSFF_DIRTY;
        return 0;
    }
    hfs_volume_lock_guard guard(vol);
    Iterator it(bt_iterator(vol->catalogTree));
    uint32_t length = 0;
    uint8_t* data = nullptr;
    if (it && bti_goto_record(it.get(), file->catalogNode, int32_t(file->catalogRecord)) == 0 &&
        bti_node_height(it.get()) == 1) {
        data = const_cast<uint8_t*>(bti_data(it.get(), &length));
        if (!is_file_record(vol, data, length) || record_file_id(vol, data) != file->fileID) data = nullptr;
    }
    if (!data) {
        it.reset(hfs_catalog_find_file(file));
        data = it ? const_cast<uint8_t*>(bti_data(it.get(), &length)) : nullptr;
        if (!is_file_record(vol, data, length) || record_file_id(vol, data) != file->fileID)
            return HFS_ERROR(94, file->fileID);
        file->catalogNode = it->node;
        file->catalogRecord = it->record;
    }
    if (is_hfs(vol)) {
        write_hfs_fork(vol, data + 26, data + 74, file->dataFork);
        write_hfs_fork(vol, data + 36, data + 86, file->resourceFork);
    } else {
        write_plus_fork(data + 88, file->dataFork);
        write_plus_fork(data + 168, file->resourceFork);
    }
    bti_mark_dirty(it.get());
    file->flags &= ~HFSFF_DIRTY;
    return 0;
}

namespace {

int delete_record(hfs_volume* vol, uint32_t parent, const char* name, uint32_t* special, bool* hardLink) {
    BTreePathEntry path[BT_MAX_PATH] = {};
    bool exact = false;
    Iterator it(hfs_catalog_find(vol, parent, name, path, &exact));
    if (!it) return HFS_ERROR(134, 0, parent, bt_error(vol->catalogTree));
    uint32_t length = 0;
    const uint8_t* data = bti_data(it.get(), &length);
    if (!exact || !is_file_record(vol, data, length))
        return HFS_ERROR(132, 0, parent, bt_error(vol->catalogTree), bti_error(it.get()));
    const uint32_t cnid = record_file_id(vol, data);
    if (!is_hfs(vol) && vol->privateFolderID && std::memcmp(data + 48, "hlnk", 4) == 0 &&
        std::memcmp(data + 52, "hfs+", 4) == 0) {
        *hardLink = true;
        *special = get32(data + 44);
    }
    if (bti_delete_record_unsafe(it.get(), path) != 0)
        return HFS_ERROR(132, cnid, parent, bt_error(vol->catalogTree), bti_error(it.get()));
    uint8_t key[HFS_CATALOG_KEY_MAX];
    const uint32_t kl = hfs_catalog_key_make(vol, key, cnid, nullptr);
    BTreePathEntry threadPath[BT_MAX_PATH] = {};
    if (bti_find_key_unsafe(it.get(), key, kl, threadPath) == 0 && bti_record(it.get(), nullptr)) {
        uint32_t fl = 0;
        const uint8_t* found = bti_key(it.get(), &fl);
        if (vol->catalogTree->compare(key, kl, found, fl, vol->catalogTree->owner) == 0 &&
            bti_delete_record_unsafe(it.get(), threadPath) != 0)
            return HFS_ERROR(133, cnid, parent, bt_error(vol->catalogTree), bti_error(it.get()));
    }
    return 0;
}

int delete_file(hfs_volume* vol, uint32_t parent, const char* name, int depth) {
    hfs_file* file = hfs_file_open(vol, parent, name, "r+");
    if (!file) return -1;
    if (hfs_fork_truncate(file, 0, 0) != 0 || hfs_fork_truncate(file, 1, 0) != 0) {
        hfs_file_close(file);
        return -1;
    }
    file->dataFork.logicalSize = file->resourceFork.logicalSize = 0;
    file->flags |= HFSFF_DIRTY;
    if (hfs_file_close(file) != 0) return -1;
    hfs_volume_lock_guard guard(vol);
    uint32_t special = 0;
    bool hardLink = false;
    if (delete_record(vol, parent, name, &special, &hardLink) != 0) return -1;
    if (hardLink && depth == 0) {
        const std::string node = "iNode" + std::to_string(special);
        bool exact = false;
        Iterator it(hfs_catalog_find(vol, vol->privateFolderID, node.c_str(), nullptr, &exact));
        uint32_t length = 0;
        uint8_t* data = it && exact ? const_cast<uint8_t*>(bti_data(it.get(), &length)) : nullptr;
        if (!is_file_record(vol, data, length)) {
            HFS_ERROR(150, special);
        } else {
            uint32_t links = get32(data + 44);
            if (links) {
                put32(data + 44, --links);
                bti_mark_dirty(it.get());
            }
            it.reset();
            if (links == 0 && delete_file(vol, vol->privateFolderID, node.c_str(), depth + 1) != 0)
                HFS_ERROR(149, special);
        }
    }
    if (touch_folder(vol, parent, -1) != 0) HFS_ERROR(141, parent);
    if (vol->fileCount) --vol->fileCount;
    if (is_hfs(vol) && parent == HFS_ROOT_FOLDER_ID && vol->rootFileCount) --vol->rootFileCount;
    return 0;
}

}  // namespace

int hfs_file_delete(hfs_volume* vol, uint32_t parent, const char* name) { return delete_file(vol, parent, name, 0); }

int hfs_file_is_journal(const hfs_file* file) {
    const hfs_volume* vol = file->volume;
    return !is_hfs(vol) && (vol->attributes & hfsVolumeJournaled) && file->parentID == HFS_ROOT_FOLDER_ID &&
                   file->name && std::strcmp(file->name, ".journal") == 0
               ? 1
               : 0;
}
