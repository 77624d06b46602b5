// Dry runs of a shrink on a copy of the volume in memory, and the smallest
// size they reach.
#include "libhfs/hfs_dryrun.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "libfsutils/cache.h"
#include "libhfs/btree/btree.h"
#include "libhfs/hfs_bitmap.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_open.h"
#include "libhfs/hfs_resize.h"

namespace {

constexpr uint64_t kSector = 512;

// The volume's cache seen with the copy's changes: written sectors kept in
// memory, moved block ranges mapped onto their sources. A source is read as
// it stands when read: a shrink never writes a range it moved away from (it
// lies past the allocation limit).
struct Overlay : cache {
    cache* base = nullptr;
    std::mutex lock;
    std::map<uint64_t, std::array<uint8_t, kSector>> sectors;  // by sector number
    struct Mapped {
        uint64_t source, length;
    };
    std::map<uint64_t, Mapped> mapped;  // by destination byte offset; never overlapping

    explicit Overlay(cache* under) : base(under) { fns = &kFns; }
    static Overlay* of(cache* c) { return static_cast<Overlay*>(c); }

    int readInto(uint64_t at, uint8_t* buffer, uint64_t length, int depth) {
        if (depth > 64) {
            errno = ELOOP;
            return -1;
        }
        if (depth == 0 && cache_read(base, at, buffer, uint32_t(length)) != 0) return -1;
        const uint64_t end = at + length;
        auto m = mapped.upper_bound(at);
        if (m != mapped.begin()) --m;
        for (; m != mapped.end() && m->first < end; ++m) {
            const uint64_t from = std::max(at, m->first), to = std::min(end, m->first + m->second.length);
            if (from >= to) continue;
            const uint64_t source = m->second.source + (from - m->first);
            if (cache_read(base, source, buffer + (from - at), uint32_t(to - from)) != 0 ||
                readInto(source, buffer + (from - at), to - from, depth + 1) != 0)
                return -1;
        }
        for (auto s = sectors.lower_bound(at / kSector); s != sectors.end() && s->first * kSector < end; ++s) {
            const uint64_t from = std::max(at, s->first * kSector), to = std::min(end, (s->first + 1) * kSector);
            std::memcpy(buffer + (from - at), s->second.data() + (from - s->first * kSector), to - from);
        }
        return 0;
    }

    // Forgets mappings and written sectors over [at, at + length).
    void drop(uint64_t at, uint64_t length) {
        const uint64_t end = at + length;
        auto m = mapped.upper_bound(at);
        if (m != mapped.begin()) --m;
        while (m != mapped.end() && m->first < end) {
            const uint64_t start = m->first, stop = m->first + m->second.length;
            const Mapped kept = m->second;
            if (stop <= at) {
                ++m;
                continue;
            }
            m = mapped.erase(m);
            if (start < at) mapped[start] = {kept.source, at - start};
            if (stop > end) mapped[end] = {kept.source + (end - start), stop - end};
        }
        for (auto s = sectors.lower_bound((at + kSector - 1) / kSector); s != sectors.end() && (s->first + 1) * kSector <= end;)
            s = sectors.erase(s);
    }

    static int read(cache* c, uint64_t at, void* buffer, uint32_t length) {
        Overlay* o = of(c);
        std::lock_guard<std::mutex> g(o->lock);
        return o->readInto(at, static_cast<uint8_t*>(buffer), length, 0);
    }
    static int write(cache* c, uint64_t at, const void* buffer, uint32_t length) {
        Overlay* o = of(c);
        std::lock_guard<std::mutex> g(o->lock);
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        for (uint64_t s = at / kSector; s * kSector < at + length; ++s) {
            std::array<uint8_t, kSector> sector;
            const uint64_t from = std::max(at, s * kSector), to = std::min(at + length, (s + 1) * kSector);
            if ((from != s * kSector || to != (s + 1) * kSector) && o->readInto(s * kSector, sector.data(), kSector, 0) != 0)
                return -1;
            std::memcpy(sector.data() + (from - s * kSector), bytes + (from - at), to - from);
            o->sectors[s] = sector;
        }
        return 0;
    }
    static int move(cache* c, uint32_t blockSize, uint64_t source, uint64_t destination, uint64_t count, int,
                    block_move_extent_fn, void*, block_move_progress_fn progress, void* progressData) {
        Overlay* o = of(c);
        {
            std::lock_guard<std::mutex> g(o->lock);
            const uint64_t length = uint64_t(blockSize) * count;
            o->drop(destination, length);
            o->mapped[destination] = {source, length};
        }
        if (progress) progress(count, count, progressData);
        return 0;
    }
    static int nothing(cache*) { return 0; }
    static int nothingRange(cache*, uint64_t, uint32_t) { return 0; }
    static void forget(cache*) {}
    static uint32_t sectorSize(cache* c) { return cache_sector_size(of(c)->base); }
    static uint64_t windowEnd(cache* c) { return cache_window_end(of(c)->base); }
    static uint64_t windowStart(cache* c) { return cache_window_start(of(c)->base); }

    static inline const cache_fns kFns = [] {
        cache_fns f{};
        f.close = nothing;
        f.flush = nothing;
        f.invalidate = forget;
        f.read = read;
        f.write = write;
        f.flush_range = nothingRange;
        f.invalidate_range = nothingRange;
        f.sector_size = sectorSize;
        f.move = move;
        f.sync = nothing;
        f.window_end = windowEnd;
        f.window_start = windowStart;
        return f;
    }();
};

// The copy of `vol` on an overlay, opened for writing: the header as the
// handle holds it, the checks its own writable open already ran skipped.
hfs_volume* open_copy(hfs_volume* vol, Overlay* overlay) {
    if (vol->writable) {
        hfs_volume_lock_guard guard(vol);
        for (hfs_file* f = vol->openFiles; f; f = f->next)
            if (hfs_flush_file_metadata(f) != 0) return nullptr;
        for (BTree* t : {vol->catalogTree, vol->extentsTree})
            if (t && bt_flush_all(t) != 0) return nullptr;
        hfs_encode_volume_header(vol);
        const uint32_t bytes = vol->signature == HFS_SIG_HFS ? HFS_MDB_SIZE : HFS_HEADER_SIZE;
        if (cache_write(overlay, vol->offset + 2ull * vol->sectorSize, vol->header, bytes) != 0) return nullptr;
    }
    hfs_open_checks_skipped skip(vol->writable != 0);
    return hfs_open(overlay, vol->offset, vol->containerOffset, vol->size, "w");
}

}  // namespace

int hfs_resize_dry_run(hfs_volume* vol, uint64_t newSize) {
    if (!vol || vol->signature == HFS_SIG_HFS) return HFS_ERROR(48);
    Overlay overlay(vol->cache);
    hfs_volume* copy = open_copy(vol, &overlay);
    if (!copy) return -1;
    const int r = hfs_resize_plain(copy, newSize, nullptr, nullptr, 1);
    hfs_set_allocation_limit(copy, 0);
    hfs_close(copy);  // into the overlay, which goes with it
    return r;
}

int hfs_reachable_minimum_blocks(hfs_volume* vol, uint32_t* blocks) {
    if (!vol || !blocks || vol->signature == HFS_SIG_HFS) return -1;
    const uint64_t total = vol->totalBlocks;
    const uint64_t used = total - std::min<uint64_t>(vol->freeBlocks, total);
    auto fits = [&](uint64_t n) { return hfs_resize_dry_run(vol, n * vol->blockSize) == 0; };
    {
        // A copy that cannot be made says nothing of the sizes.
        Overlay overlay(vol->cache);
        hfs_volume* copy = open_copy(vol, &overlay);
        if (!copy) return -1;
        hfs_close(copy);
    }
    if (used >= total || fits(used)) {
        *blocks = uint32_t(std::min(used, total));
        return 0;
    }
    // Up from the blocks in use by growing steps until a size fits, then
    // halving the gap a bounded number of times.
    uint64_t failed = used, found = total;
    for (uint64_t step = std::max<uint64_t>(16, total / 512);; step *= 2) {
        const uint64_t n = failed + step;
        if (n >= total) break;
        if (fits(n)) {
            found = n;
            break;
        }
        failed = n;
    }
    for (int round = 0; round < 12 && found - failed > 1; ++round) {
        const uint64_t n = failed + (found - failed) / 2;
        if (fits(n))
            found = n;
        else
            failed = n;
    }
    *blocks = uint32_t(found);
    return 0;
}
