// A block cache over memory for fuzzing: a read-only base image, a
// copy-on-write overlay of 512-byte blocks, and zeros past the base up to a
// virtual size, with the block mover's moves (extent walks, overlap
// direction). Nothing touches a file.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "libfsutils/cache.h"

namespace fattest {

struct MemCache : cache {
    const uint8_t* base = nullptr;
    size_t base_size = 0;
    uint64_t size = 0;
    std::unordered_map<uint64_t, std::array<uint8_t, 512>> blocks;

    MemCache(const uint8_t* data, size_t n, uint64_t virtual_size) : base(data), base_size(n), size(virtual_size) {
        fns = &kFns;
    }

    static MemCache* of(cache* c) { return static_cast<MemCache*>(c); }

    void block(uint64_t index, uint8_t* out) const {
        auto it = blocks.find(index);
        if (it != blocks.end()) {
            std::memcpy(out, it->second.data(), 512);
            return;
        }
        std::memset(out, 0, 512);
        const uint64_t at = index * 512;
        if (at < base_size) std::memcpy(out, base + at, std::min<uint64_t>(512, base_size - at));
    }

    static int read(cache* c, uint64_t offset, void* buf, uint32_t length) {
        MemCache* m = of(c);
        if (offset > m->size || length > m->size - offset) {
            errno = EIO;
            return -1;
        }
        uint8_t* out = static_cast<uint8_t*>(buf);
        uint8_t tmp[512];
        while (length) {
            const uint64_t index = offset / 512;
            const uint32_t in = uint32_t(offset % 512);
            const uint32_t n = std::min<uint32_t>(512 - in, length);
            m->block(index, tmp);
            std::memcpy(out, tmp + in, n);
            out += n;
            offset += n;
            length -= n;
        }
        return 0;
    }

    static int write(cache* c, uint64_t offset, const void* buf, uint32_t length) {
        MemCache* m = of(c);
        if (offset > m->size || length > m->size - offset) {
            errno = EIO;
            return -1;
        }
        const uint8_t* in = static_cast<const uint8_t*>(buf);
        while (length) {
            const uint64_t index = offset / 512;
            const uint32_t at = uint32_t(offset % 512);
            const uint32_t n = std::min<uint32_t>(512 - at, length);
            auto it = m->blocks.find(index);
            if (it == m->blocks.end()) {
                std::array<uint8_t, 512> b;
                m->block(index, b.data());
                it = m->blocks.emplace(index, b).first;
            }
            std::memcpy(it->second.data() + at, in, n);
            in += n;
            offset += n;
            length -= n;
        }
        return 0;
    }

    // Copies `count` blocks as the block mover does: only the extents the
    // walk yields, downward when the destination overlaps above the source.
    static int move(cache* c, uint32_t bs, uint64_t source, uint64_t destination, uint64_t count, int,
                    block_move_extent_fn extent_fn, void* extent_data, block_move_progress_fn progress_fn,
                    void* progress_data) {
        MemCache* m = of(c);
        if (bs == 0 || count > m->size / bs || source > m->size - count * bs || destination > m->size - count * bs) {
            errno = EIO;
            return -1;
        }
        const bool down = source <= destination && destination < source + count * bs;
        std::vector<uint8_t> piece;
        auto copy = [&](uint64_t start, uint64_t length) {
            constexpr uint64_t kPiece = 1 << 20;
            for (uint64_t done = 0; done < length * bs;) {
                const uint64_t n = std::min<uint64_t>(kPiece, length * bs - done);
                const uint64_t at = down ? length * bs - done - n : done;
                piece.resize(n);
                read(c, source + start * bs + at, piece.data(), uint32_t(n));
                write(c, destination + start * bs + at, piece.data(), uint32_t(n));
                done += n;
            }
        };
        if (source != destination && count) {
            if (!extent_fn) {
                copy(0, count);
            } else {
                block_move_extent e{0, 0};
                extent_fn(&e, down ? BME_START_DOWN : BME_START_UP, extent_data);
                for (uint64_t steps = 0; steps <= count; ++steps) {
                    e = {0, 0};
                    extent_fn(&e, down ? BME_NEXT_DOWN : BME_NEXT_UP, extent_data);
                    if (e.length == 0 || e.start >= count) break;
                    copy(e.start, std::min(e.length, count - e.start));
                }
            }
        }
        if (progress_fn) progress_fn(count, count, progress_data);
        return 0;
    }

    static int flush(cache*) { return 0; }
    static uint32_t sector_size(cache*) { return 512; }

    static inline const cache_fns kFns = [] {
        cache_fns f{};
        f.read = read;
        f.write = write;
        f.flush = flush;
        f.sector_size = sector_size;
        f.move = move;
        return f;
    }();
};

}  // namespace fattest
