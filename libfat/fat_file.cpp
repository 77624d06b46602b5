/*
 * Turns 8.3 paths into shared, reference-counted objects and moves bytes along their cluster
 * chains. An open walks the directories from the root, reads the 32-byte entry and looks it up by
 * location in the volume's hash table, so two opens of one entry get one object. Reads and writes
 * then pass through chain_io, or root_io for the fixed root area, and growth goes through
 * resize_chain before the data is written. Size, times and first cluster change in memory first;
 * fat_file_close puts them into the directory slot, whereas fat_file_release_all drops them.
 */
#include "libfat/fat_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "libfat/fat_volume.h"
#include "libfat/fatbuf.h"

namespace {

constexpr uint32_t kMaxRead = 0x7FFFFFFF;
// A directory entry stores the size in 32 bits, so a file ends at 4 GiB minus one byte.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

bool is_directory(const fat_file* f) { return f->entry.attributes & FAT_ATTR_DIRECTORY; }
// Cluster numbers start at 2, so a volume of 100 clusters uses 2 to 101.
uint32_t last_cluster(const fat_volume* v) { return v->bpb.cluster_count + 1; }
bool data_cluster(const fat_volume* v, uint32_t c) { return c >= 2 && c <= last_cluster(v); }

int inconsistent(const fat_file* f, const char* what) {
    fat_error(FAT_ERROR_INCONSISTENT, "%s in cluster chain of \"%s\"", what,
              f->path && *f->path ? f->path : f->entry.name);
    return -1;
}

// Entries are 32 bytes apart, so the shift turns the offset into a slot number before mixing. The
// mask acts as a modulo only while FAT_OPEN_BUCKETS is a power of two.
uint32_t bucket_of(const fat_dirent* e) {
    return (e->dir_cluster * 31u + (e->dir_offset >> 5)) & (FAT_OPEN_BUCKETS - 1);
}

// Fixed FAT12/16 root area: byte position and size.
uint64_t root_area(const fat_volume* v) {
    // The root area follows the reserved sectors and the FAT copies: with 1 reserved sector and 2
    // copies of 39 sectors of 512 bytes it starts at 79 * 512 = 40448.
    return (uint64_t(v->bpb.reserved_sectors) + uint64_t(v->bpb.fat_count) * v->bpb.fat_size) *
           v->bpb.bytes_per_sector;
}
uint64_t root_bytes(const fat_volume* v) {
    return uint64_t(v->bpb.root_dir_sectors) * v->bpb.bytes_per_sector;
}

// Finds the cluster holding chain index `index`, starting from the object's
// cursor when it lies at or before it. 1 found, 0 the chain ended first, -1
// damage (bad mark, out-of-range cluster, or a chain longer than the volume,
// which means a loop).
int walk_to(fat_file* f, uint32_t index, uint32_t* cluster) {
    fat_volume* v = f->volume;
    uint32_t c, i;
    // A chain can only be followed forwards, so a target before the cursor restarts at the first
    // cluster. Cluster 0 marks an unset cursor, which works because data clusters begin at 2.
    if (f->cursor_cluster && f->cursor_index <= index) {
        c = f->cursor_cluster;
        i = f->cursor_index;
    } else {
        c = f->entry.first_cluster;
        i = 0;
        if (c >= FAT_EOC_MIN) return 0;
        if (!data_cluster(v, c)) return inconsistent(f, "invalid first cluster");
    }
    while (i < index) {
        // A sound chain has indexes 0 to cluster_count - 1 at most, so reaching index
        // cluster_count means some cluster was visited twice.
        if (i >= v->bpb.cluster_count) return inconsistent(f, "loop");
        const uint32_t e = fatbuf_get_locked(v->fat, c);
        if (e >= FAT_EOC_MIN) return 0;
        if (!data_cluster(v, e)) return inconsistent(f, e == FAT_BAD ? "bad cluster" : "invalid cluster");
        c = e;
        ++i;
    }
    f->cursor_index = i;
    f->cursor_cluster = c;
    *cluster = c;
    return 1;
}

// Reads or writes along the chain from `offset`. Answers the bytes moved
// (fewer when the chain ends) or -1.
int64_t chain_io(fat_file* f, uint64_t offset, uint8_t* buffer, uint32_t length, bool write) {
    fat_volume* v = f->volume;
    const uint32_t csize = fat_fs_cluster_size(v);
    // With 2048-byte clusters, offset 5000 gives chain index 2 and 904 bytes into that cluster;
    // the first piece is then at most 1144 bytes and later ones start at 0.
    uint64_t index64 = offset / csize;
    if (index64 > v->bpb.cluster_count) return 0;
    uint32_t index = uint32_t(index64);
    uint32_t c = 0;
    const int found = walk_to(f, index, &c);
    if (found <= 0) return found;
    uint32_t in_cluster = uint32_t(offset % csize);
    uint64_t done = 0;
    for (;;) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(csize - in_cluster, length - done));
        const uint64_t at = fat_fs_cluster_offset(v, c) + in_cluster;
        const int r = write ? fat_fs_write(v, at, buffer + done, piece) : fat_fs_read(v, at, buffer + done, piece);
        if (r != 0) return -1;
        done += piece;
        in_cluster = 0;
        // Leaves before the next link is read, so a transfer that ends exactly at a cluster's end
        // does not depend on the link behind it.
        if (done == length) break;
        if (index >= v->bpb.cluster_count) return inconsistent(f, "loop");
        const uint32_t e = fatbuf_get_locked(v->fat, c);
        if (e >= FAT_EOC_MIN) break;
        if (!data_cluster(v, e)) return inconsistent(f, e == FAT_BAD ? "bad cluster" : "invalid cluster");
        c = e;
        ++index;
        f->cursor_index = index;
        f->cursor_cluster = c;
    }
    return int64_t(done);
}

int64_t root_io(fat_file* f, uint64_t offset, uint8_t* buffer, uint32_t length, bool write) {
    fat_volume* v = f->volume;
    const uint64_t limit = root_bytes(v);
    if (offset >= limit) return 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(length, limit - offset));
    const uint64_t at = root_area(v) + offset;
    const int r = write ? fat_fs_write(v, at, buffer, n) : fat_fs_read(v, at, buffer, n);
    if (r != 0) {
        fat_error(FAT_ERROR_IO, nullptr);
        return -1;
    }
    return n;
}

int32_t saturate(int64_t n) { return n < 0 ? -1 : int32_t(std::min<int64_t>(n, kMaxRead)); }

// Zeroes [from, to) of a regular file's chain.
int zero_range(fat_file* f, uint64_t from, uint64_t to) {
    static const uint8_t zeros[65536] = {};
    while (from < to) {
        const uint32_t n = uint32_t(std::min<uint64_t>(sizeof zeros, to - from));
        const int64_t w = chain_io(f, from, const_cast<uint8_t*>(zeros), n, true);
        if (w != n) return w < 0 ? -1 : inconsistent(f, "short chain");
        from += n;
    }
    return 0;
}

// Marks the object changed for the next close. Directories and keep-times objects are left alone,
// so overwriting their data marks nothing; growth of a keep-times file still sets the flag in
// resize_chain.
void stamp(fat_file* f) {
    if (is_directory(f) || (f->flags & FAT_FILE_KEEP_TIMES)) return;
    f->entry.attributes |= FAT_ATTR_ARCHIVE;
    fat_dos_time_now(&f->entry.modify_time, &f->entry.modify_date);
    f->flags |= FAT_FILE_CHANGED;
}

// Changes the chain to hold `size` bytes; grown bytes up to `zero_to` are
// zeroed so that no stale data shows through.
int resize_chain(fat_file* f, uint64_t size, uint64_t zero_to) {
    fat_volume* v = f->volume;
    if (size > kMaxFileSize) {
        fat_error(FAT_ERROR_INVALID, nullptr);
        return -1;
    }
    if (is_directory(f) || f->entry.fixed_root || !(f->flags & FAT_FILE_WRITE_BACK)) {
        fat_error(FAT_ERROR_INVALID, nullptr);
        return -1;
    }
    const uint32_t csize = fat_fs_cluster_size(v);
    // Rounds up: with 4096-byte clusters, 4097 bytes need 2 clusters and 0 bytes need none.
    const uint64_t need = (size + csize - 1) / csize;
    if (need > v->bpb.cluster_count) {
        fat_error(FAT_ERROR_FULL, nullptr);
        return -1;
    }
    uint64_t have = 0;
    uint32_t kept = 0, tail = 0;
    uint32_t c = f->entry.first_cluster;
    if (c != 0) {
        if (!data_cluster(v, c)) return inconsistent(f, "invalid first cluster");
        for (;;) {
            ++have;
            if (have == need) kept = c;
            tail = c;
            if (have > v->bpb.cluster_count) return inconsistent(f, "loop");
            const uint32_t e = fatbuf_get_locked(v->fat, c);
            if (e >= FAT_EOC_MIN) break;
            if (!data_cluster(v, e)) return inconsistent(f, e == FAT_BAD ? "bad cluster" : "invalid cluster");
            c = e;
        }
    }
    if (need > have) {
        // The new clusters are allocated as a separate chain before they are linked, so a failed
        // allocation leaves the file unchanged and a failed link has only the new chain to free.
        const uint32_t added = fatbuf_alloc_chain(v->fat, have ? tail + 1 : 0, uint32_t(need - have), 0);
        if (added == FAT_EOC) return -1;
        if (have) {
            if (fatbuf_set_locked(v->fat, tail, added) != 0) {
                fatbuf_free_chain(v->fat, added);
                return -1;
            }
        } else {
            f->entry.first_cluster = added;
        }
    } else if (need < have) {
        if (need == 0) {
            fatbuf_free_chain(v->fat, f->entry.first_cluster);
            f->entry.first_cluster = 0;
        } else {
            // The link is read first because the end mark overwrites it. The mark goes in before
            // the rest is freed; in the other order the file would for a while point at free
            // clusters.
            const uint32_t after = fatbuf_get_locked(v->fat, kept);
            if (fatbuf_set_locked(v->fat, kept, FAT_EOC) != 0) return -1;
            if (data_cluster(v, after)) fatbuf_free_chain(v->fat, after);
        }
    }
    if (fat_fs_type(v) == FAT32) f->entry.cluster_high = uint16_t(f->entry.first_cluster >> 16);
    const uint64_t old = f->entry.size;
    f->entry.size = uint32_t(size);
    f->flags |= FAT_FILE_CHANGED;
    // The cursor may point into freed clusters now, and zero_range below must walk the new chain.
    f->cursor_index = 0;
    f->cursor_cluster = 0;
    // A write of 10 bytes at 300 to a 100-byte file arrives with size 310 and zero_to 300, so
    // bytes 100 to 299 are cleared and the rest is left for the write.
    if (zero_to > old && zero_range(f, old, std::min(zero_to, size)) != 0) return -1;
    return 0;
}

// Walks a chain to its end mark once, detecting loops (Brent's method) and
// bounded by the cluster count: 0 when sound, -1 with FAT_ERROR_INCONSISTENT.
int check_chain(fat_volume* v, const fat_dirent& e, const char* path) {
    uint32_t c = e.first_cluster;
    if (c == 0 || e.fixed_root) return 0;
    auto damaged = [&](const char* what) {
        fat_error(FAT_ERROR_INCONSISTENT, "%s in cluster chain of \"%s\"", what, *path ? path : e.name);
        return -1;
    };
    if (!data_cluster(v, c)) return damaged("invalid first cluster");
    uint32_t tortoise = c, power = 1, lam = 1;
    for (uint64_t length = 1;; ++length) {
        if (length > v->bpb.cluster_count) return damaged("loop");
        const uint32_t next = fatbuf_get_locked(v->fat, c);
        if (next >= FAT_EOC_MIN) return 0;
        if (!data_cluster(v, next)) return damaged(next == FAT_BAD ? "bad cluster" : "invalid cluster");
        c = next;
        if (c == tortoise) return damaged("loop");
        // The tortoise rests on the 1st, 2nd, 4th, 8th cluster and so on while c advances. Once it
        // stands inside a loop and its rest is at least as long as the loop, c meets it.
        if (power == lam) {
            tortoise = c;
            power *= 2;
            lam = 0;
        }
        ++lam;
    }
}

// A directory object made on the stack for the directory that holds `e`.
fat_file holder_of(fat_volume* v, const fat_dirent& e) {
    fat_file d{};
    d.volume = v;
    // The write flag lets write_back pass the check in fat_file_write. The object never enters the
    // open table, so nothing frees its literal path.
    d.flags = FAT_FILE_WRITE_BACK;
    d.entry.attributes = FAT_ATTR_DIRECTORY;
    d.entry.first_cluster = e.dir_cluster;
    d.entry.fixed_root = e.dir_cluster == 0 && fat_fs_type(v) != FAT32;
    d.entry.dir_cluster = FAT_NO_ENTRY;
    d.entry.dir_offset = FAT_NO_ENTRY;
    d.path = const_cast<char*>("");
    return d;
}

// Rewrites the object's own entry at the place it was read from; refuses
// when that slot no longer holds the same name.
int write_back(fat_file* f) {
    fat_volume* v = f->volume;
    fat_file dir = holder_of(v, f->entry);
    uint8_t raw[32];
    if (fat_file_read(&dir, f->entry.dir_offset, raw, 32) != 32) return -1;
    if (std::memcmp(raw, f->entry.raw_name, 11) != 0) {
        fat_error(FAT_ERROR_INCONSISTENT, "directory entry of \"%s\" changed on disk", f->path);
        return -1;
    }
    // raw still holds the slot as it was read, so bytes the conversion does not set, such as byte
    // 12, survive.
    fat_dirent_to_disk(v, &f->entry, raw);
    return fat_file_write(&dir, f->entry.dir_offset, raw, 32) == 32 ? 0 : -1;
}

bool same_object(const fat_dirent& a, const fat_dirent& b) {
    return a.dir_cluster == b.dir_cluster && a.dir_offset == b.dir_offset;
}

void trim_copy(char* out, const uint8_t* in, size_t n) {
    size_t len = n;
    while (len && in[len - 1] == ' ') --len;
    std::memcpy(out, in, len);
    out[len] = 0;
}

}  // namespace

void fat_dirent_from_disk(const uint8_t* raw, fat_dirent* e) {
    std::memset(e, 0, sizeof *e);
    e->fixed_root = 0;
    e->attributes = raw[11];
    e->create_tenths = raw[13];
    e->create_time = uint16_t(fat_get16(raw + 14));
    e->create_date = uint16_t(fat_get16(raw + 16));
    e->access_date = uint16_t(fat_get16(raw + 18));
    e->cluster_high = uint16_t(fat_get16(raw + 20));
    e->modify_time = uint16_t(fat_get16(raw + 22));
    e->modify_date = uint16_t(fat_get16(raw + 24));
    e->first_cluster = uint32_t(e->cluster_high) << 16 | fat_get16(raw + 26);
    e->size = fat_get32(raw + 28);
    std::memcpy(e->raw_name, raw, 11);
    e->raw_name[11] = 0;
    trim_copy(e->name, raw, 8);
    // On disk a leading 0xE5 marks a deleted entry, so a name that really starts with this byte is
    // stored with 0x05. raw_name keeps the stored form for comparing and writing.
    if (static_cast<uint8_t>(e->name[0]) == 0x05) e->name[0] = char(0xE5);
    char ext[4];
    trim_copy(ext, raw + 8, 3);
    if (ext[0]) {
        std::strcat(e->name, ".");
        std::strcat(e->name, ext);
    }
    e->dir_cluster = 0;
    // The raw bytes do not tell where they came from. Until the caller fills in the place,
    // fat_file_share refuses the entry.
    e->dir_offset = FAT_NO_ENTRY;
}

void fat_dirent_to_disk(const fat_volume* v, const fat_dirent* e, uint8_t* raw) {
    // The name is always the 11 raw bytes: the engine never renames, and
    // rebuilding it from the dotted form would destroy "." and "..".
    for (int i = 0; i < 11; ++i) raw[i] = e->raw_name[i] ? uint8_t(e->raw_name[i]) : uint8_t(' ');
    raw[11] = e->attributes;
    raw[13] = e->create_tenths;
    fat_put16(raw + 14, e->create_time);
    fat_put16(raw + 16, e->create_date);
    fat_put16(raw + 18, e->access_date);
    // On FAT12/16 a cluster number fits in 16 bits, and bytes 20 and 21 keep what the caller had
    // in raw.
    if (fat_fs_type(v) == FAT32) fat_put16(raw + 20, e->first_cluster >> 16);
    fat_put16(raw + 22, e->modify_time);
    fat_put16(raw + 24, e->modify_date);
    fat_put16(raw + 26, e->first_cluster & 0xFFFF);
    fat_put32(raw + 28, e->size);
}

fat_file* fat_file_share(fat_volume* v, const char* path, const char* mode, const fat_dirent* entry) {
    const bool root = entry->dir_cluster == FAT_NO_ENTRY && entry->dir_offset == FAT_NO_ENTRY;
    if (!root && entry->dir_offset == FAT_NO_ENTRY) {
        fat_error(FAT_ERROR_INVALID, nullptr);  // an entry without a place
        return nullptr;
    }
    // Only exactly "w" or "w-" grants writing; "wb" or a null mode opens read-only.
    const bool write = mode && mode[0] == 'w' && (mode[1] == 0 || (mode[1] == '-' && mode[2] == 0));
    std::lock_guard<std::recursive_mutex> g(v->lock);
    // The reference to the bucket head lets the insertion below update the table itself. The lock
    // covers both search and insertion, or two threads could create two objects for one entry.
    fat_file*& head = v->open_files[bucket_of(entry)];
    for (fat_file* f = head; f; f = f->next) {
        if (!same_object(f->entry, *entry)) continue;
        // A hit keeps the object's own entry, which may hold changes not yet on disk, and ignores
        // the one passed in. Write access then extends to earlier holders too, while keep-times
        // stays as set at creation.
        ++f->refs;
        if (write) f->flags |= FAT_FILE_WRITE_BACK;
        return f;
    }
    // Runs only when the object is created; a hit above returns without walking the chain again.
    if (check_chain(v, *entry, path ? path : "") != 0) return nullptr;
    fat_file* f = new (std::nothrow) fat_file{};
    char* copy = strdup(path ? path : "");
    if (!f || !copy) {
        delete f;
        std::free(copy);
        fat_error(FAT_ERROR_NO_MEMORY, nullptr);
        return nullptr;
    }
    f->volume = v;
    f->flags = (write ? uint32_t(FAT_FILE_WRITE_BACK) : 0u) | (write && mode[1] == '-' ? uint32_t(FAT_FILE_KEEP_TIMES) : 0u);
    f->refs = 1;
    f->entry = *entry;
    f->path = copy;
    f->next = head;
    f->back = nullptr;
    if (head) head->back = f;
    head = f;
    return f;
}

namespace {

// The caller holds the lock. The bucket is computed again from the entry's location, which
// therefore must not change while the object is listed. Nothing is written back here.
void unlink_and_free(fat_volume* v, fat_file* f) {
    fat_file*& head = v->open_files[bucket_of(&f->entry)];
    if (f->back)
        f->back->next = f->next;
    else
        head = f->next;
    if (f->next) f->next->back = f->back;
    std::free(f->path);
    delete f;
}

}  // namespace

int fat_file_close(fat_file* f) {
    if (!f) return -1;
    fat_volume* v = f->volume;
    // Each close with pending changes writes them, not just the last one. Root directories have no
    // entry to update. If the write fails, the reference is kept and the object stays open.
    if ((f->flags & FAT_FILE_WRITE_BACK) && (f->flags & FAT_FILE_CHANGED) && !f->entry.fixed_root &&
        f->entry.dir_offset != FAT_NO_ENTRY) {
        if (write_back(f) != 0) return -1;
        f->flags &= ~FAT_FILE_CHANGED;
    }
    std::lock_guard<std::recursive_mutex> g(v->lock);
    if (--f->refs == 0) unlink_and_free(v, f);
    return 0;
}

void fat_file_release_all(fat_volume* v) {
    std::lock_guard<std::recursive_mutex> g(v->lock);
    for (fat_file*& head : v->open_files)
        while (head) unlink_and_free(v, head);
}

uint64_t fat_file_size(const fat_file* f) { return f->entry.size; }

int32_t fat_file_read(fat_file* f, uint64_t offset, void* buffer, uint32_t length) {
    if (length == 0) return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (f->entry.fixed_root) return saturate(root_io(f, offset, out, length, false));
    // File reads stop at the recorded size, not at the end of the last cluster, whose slack may
    // hold old data. Directories are not limited by their size field and run to the end of their
    // chain.
    if (!is_directory(f)) {
        if (offset >= f->entry.size) return 0;
        length = uint32_t(std::min<uint64_t>(length, f->entry.size - offset));
    }
    return saturate(chain_io(f, offset, out, length, false));
}

int32_t fat_file_write(fat_file* f, uint64_t offset, const void* buffer, uint32_t length) {
    if (length == 0) return 0;
    if (!(f->flags & FAT_FILE_WRITE_BACK)) {
        fat_error(FAT_ERROR_INVALID, "write to \"%s\" opened read-only", f->path);
        return -1;
    }
    uint8_t* in = static_cast<uint8_t*>(const_cast<void*>(buffer));
    if (f->entry.fixed_root) return saturate(root_io(f, offset, in, length, true));
    if (!is_directory(f)) {
        const uint64_t end = offset + length;
        if (end > kMaxFileSize) {
            fat_error(FAT_ERROR_INVALID, nullptr);
            return -1;
        }
        stamp(f);
        // Growth comes first because chain_io stops at the end of the chain. Passing offset as
        // zero_to clears only the gap before the new data.
        if (end > f->entry.size && resize_chain(f, end, offset) != 0) return -1;
    }
    return saturate(chain_io(f, offset, in, length, true));
}

int fat_file_set_size(fat_file* f, uint64_t size) { return resize_chain(f, size, size); }

namespace {

// Splits an 8.3 name into its 11 padded on-disk bytes.
bool prepare_name(const char* name, uint8_t out[11]) {
    // Blanks fill the unused places: "README.TXT" becomes "README  TXT". Case is kept as given, so
    // a lower-case name does not match an upper-case entry.
    std::memset(out, ' ', 11);
    const char* dot = std::strchr(name, '.');
    const size_t base = dot ? size_t(dot - name) : std::strlen(name);
    const size_t ext = dot ? std::strlen(dot + 1) : 0;
    if (base > 8 || ext > 3) {
        fat_error(FAT_ERROR_INVALID, "long names unsupported!");
        return false;
    }
    std::memcpy(out, name, base);
    if (dot) std::memcpy(out + 8, dot + 1, ext);
    if (out[0] == 0xE5) out[0] = 0x05;
    return true;
}

}  // namespace

int64_t fat_dir_find(fat_dir* d, const char* name, uint8_t* raw_entry) {
    uint8_t want[11];
    if (!name || !prepare_name(name, want)) return -1;
    uint8_t chunk[4096];
    for (uint64_t at = 0;;) {
        const int32_t n = fat_file_read(d->file, at, chunk, sizeof chunk);
        // Less than one entry means the end of the directory or a failed read; to the caller both
        // look like a missing name.
        if (n < 32) return -1;
        for (int32_t i = 0; i + 32 <= n; i += 32) {
            const uint8_t* e = chunk + i;
            if (e[0] == 0x00) return -1;
            if (e[0] == 0xE5 || (e[11] & 0x3F) == 0x0F) continue;  // deleted, long-name part
            if (std::memcmp(e, want, 11) != 0) continue;
            if (raw_entry) std::memcpy(raw_entry, e, 32);
            // This is the byte position in the directory: the fourth slot of the second chunk
            // gives 4096 + 96 = 4192.
            return int64_t(at + i);
        }
        at += uint32_t(n) & ~31u;
    }
}

int fat_dir_lookup(fat_dir* d, const char* name, fat_dirent* e) {
    uint8_t raw[32];
    const int64_t at = fat_dir_find(d, name, raw);
    if (at < 0) return -1;
    fat_dirent_from_disk(raw, e);
    std::snprintf(e->name, sizeof e->name, "%s", name);
    e->dir_cluster = d->file->entry.first_cluster;
    e->dir_offset = uint32_t(at);
    return 0;
}

int fat_dir_read_entry(fat_dir* d, uint32_t index, fat_dirent* e) {
    uint8_t raw[32];
    // The slot is returned as it is, so the caller must itself recognise deleted entries,
    // long-name parts and the end mark.
    if (fat_file_read(d->file, uint64_t(index) * 32, raw, 32) != 32) return -1;
    fat_dirent_from_disk(raw, e);
    e->dir_cluster = d->file->entry.first_cluster;
    e->dir_offset = index * 32;
    return 0;
}

int fat_dir_write_entry(fat_dir* d, const char* name, const fat_dirent* e) {
    uint8_t raw[32];
    const int64_t at = fat_dir_find(d, name, raw);
    if (at < 0) return -1;
    fat_dirent_to_disk(d->volume, e, raw);
    return fat_file_write(d->file, uint64_t(at), raw, 32) == 32 ? 0 : -1;
}

fat_dir* fat_dir_open(fat_volume* v, const char* path, void*) {
    fat_dirent root{};
    root.fixed_root = fat_fs_type(v) != FAT32;
    root.attributes = FAT_ATTR_DIRECTORY;
    root.first_cluster = v->bpb.root_cluster;
    root.dir_cluster = FAT_NO_ENTRY;
    root.dir_offset = FAT_NO_ENTRY;
    fat_dir* d = new (std::nothrow) fat_dir{v, nullptr};
    if (!d) {
        fat_error(FAT_ERROR_NO_MEMORY, nullptr);
        return nullptr;
    }
    d->file = fat_file_share(v, "", "w", &root);
    if (!d->file) {
        delete d;
        return nullptr;
    }
    const std::string p = path ? path : "";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        const std::string part = p.substr(start, end - start);
        start = end + 1;
        // Empty parts are skipped, so "/A//B/" leads to the same directory as "A/B".
        if (part.empty()) continue;
        fat_dirent e;
        if (fat_dir_lookup(d, part.c_str(), &e) != 0 || !(e.attributes & FAT_ATTR_DIRECTORY) ||
            (e.attributes & FAT_ATTR_VOLUME_ID)) {
            fat_dir_close(d);
            return nullptr;
        }
        // The child is opened before the parent is released, so on failure d still holds a file
        // for fat_dir_close to release.
        fat_file* next = fat_file_share(v, "", "w", &e);
        if (!next) {
            fat_dir_close(d);
            return nullptr;
        }
        fat_file_close(d->file);
        d->file = next;
    }
    return d;
}

void fat_dir_close(fat_dir* d) {
    if (!d) return;
    if (d->file) fat_file_close(d->file);
    delete d;
}

// The reference stays with the directory, so the caller must not close this pointer or count on it
// after fat_dir_close.
fat_file* fat_dir_file(fat_dir* d) { return d->file; }

fat_file* fat_file_open(fat_volume* v, const char* path, const char* mode) {
    if (!path) return nullptr;
    const char* slash = std::strrchr(path, '/');
    const std::string parent = slash ? std::string(path, size_t(slash - path)) : std::string();
    const char* name = slash ? slash + 1 : path;
    if (!*name) return nullptr;
    fat_dir* d = fat_dir_open(v, parent.c_str(), nullptr);
    if (!d) return nullptr;
    fat_dirent e;
    const int r = fat_dir_lookup(d, name, &e);
    // e is a copy with its location filled in, so the directory can go before the file is shared.
    fat_dir_close(d);
    if (r != 0) return nullptr;
    if (e.attributes & (FAT_ATTR_VOLUME_ID | FAT_ATTR_DIRECTORY | 0x40 | 0x80)) return nullptr;
    return fat_file_share(v, path, mode, &e);
}
