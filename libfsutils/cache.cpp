// Block cache: operation table, dispatchers, creation and sharing, chunk
// lookup, reads, writes and partial chunks.
#include "libfsutils/cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/HVException.h"
#include "libfsutils/cache_internal.h"
#include "libfsutils/hv_fd.h"

const cache_fns simple_cache_fns = {
    simple_cache_close,      simple_cache_flush,       simple_cache_invalidate,
    simple_cache_read,       simple_cache_write,       simple_cache_flush_range,
    simple_cache_invalidate_range, simple_cache_sector_size, simple_cache_move,
    simple_cache_sync,       simple_cache_window_end,  simple_cache_window_start,
};

// ---- dispatchers -----------------------------------------------------------

int cache_close(cache* c) { return c->fns->close(c); }
int cache_flush(cache* c) { return c->fns->flush ? c->fns->flush(c) : 0; }
void cache_invalidate(cache* c) {
    if (c->fns->invalidate) c->fns->invalidate(c);
}
int cache_read(cache* c, uint64_t offset, void* buf, uint32_t length) {
    return c->fns->read(c, offset, buf, length);
}
int cache_write(cache* c, uint64_t offset, const void* buf, uint32_t length) {
    return c->fns->write(c, offset, buf, length);
}
int cache_flush_range(cache* c, uint64_t offset, uint32_t length) {
    return c->fns->flush_range ? c->fns->flush_range(c, offset, length) : 0;
}
int cache_invalidate_range(cache* c, uint64_t offset, uint32_t length) {
    return c->fns->invalidate_range ? c->fns->invalidate_range(c, offset, length) : 0;
}
uint32_t cache_sector_size(cache* c) {
    return c->fns->sector_size ? c->fns->sector_size(c) : 512;
}
int cache_sync(cache* c) { return c->fns->sync ? c->fns->sync(c) : 0; }
uint64_t cache_window_end(cache* c) { return c->fns->window_end(c); }
uint64_t cache_window_start(cache* c) { return c->fns->window_start(c); }

// ---- process-wide descriptor table ----------------------------------------

namespace {

std::mutex g_table_lock;
simple_cache* g_table[256];

unsigned bucket_of(int fd) { return static_cast<unsigned>(((fd % 256) + 256) % 256); }

const uint8_t kCDSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr uint32_t kRawSector = 2352;
constexpr uint32_t kCDUserData = 2048;

size_t page_size() {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

void* page_alloc(size_t len) {
    void* p = nullptr;
    if (::posix_memalign(&p, page_size(), len ? len : 1) != 0) return nullptr;
    return p;
}

}  // namespace

std::mutex& simple_cache_table_lock() { return g_table_lock; }

void simple_cache_table_unlink(simple_cache* c) {
    unsigned b = bucket_of(c->dev->fd);
    if (c->fd_prev)
        c->fd_prev->fd_next = c->fd_next;
    else if (g_table[b] == c)
        g_table[b] = c->fd_next;
    if (c->fd_next) c->fd_next->fd_prev = c->fd_prev;
    c->fd_next = c->fd_prev = nullptr;
}

void simple_cache_destroy(simple_cache* c) {
    if (c->buffers) {
        ::munlock(c->buffers, c->buffers_len);
        std::free(c->buffers);
    }
    if (c->chunks) {
        for (uint32_t i = 0; i < c->max_chunks; ++i) std::free(c->chunks[i].valid_mask);
        delete[] c->chunks;
    }
    delete[] c->hash;
    std::free(c->raw_sector);
    delete c;
}

cache* simple_cache_create(hv_fd* fd, uint32_t max_chunks, uint32_t hash_size) {
    if (!fd) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> table(g_table_lock);
    unsigned b = bucket_of(fd->fd);
    for (simple_cache* s = g_table[b]; s; s = s->fd_next) {
        if (s->dev->fd == fd->fd) {
            ++s->refcount;
            return s;
        }
    }
    if (max_chunks == 0 || hash_size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    simple_cache* c = new (std::nothrow) simple_cache;
    if (!c) {
        errno = ENOMEM;
        return nullptr;
    }
    c->dev = fd;
    c->max_chunks = max_chunks;
    c->hash_size = hash_size;

    uint32_t ss = 0;
    uint64_t bytes = 0;
    if (hv_fd_geometry(fd, &ss, &bytes) < 0 || ss == 0) {
        int err = ss == 0 && errno == 0 ? EINVAL : errno;
        delete c;
        errno = err ? err : EINVAL;
        return nullptr;
    }
    uint32_t device_ss = ss;
    c->sector_size = ss;
    // A descriptor open for reading only: the cache never writes, and its
    // flushes never ask the device to sync (on a disk each is a cache flush
    // of the drive).
    if (const int fl = ::fcntl(fd->fd, F_GETFL); fl >= 0 && (fl & O_ACCMODE) == O_RDONLY) c->flags |= SCF_READ_ONLY;

    if (ss == kRawSector) {
        uint8_t* raw = static_cast<uint8_t*>(page_alloc(kRawSector));
        if (raw) {
            ssize_t n = hv_fd_pread(fd, raw, kRawSector, 0);
            if (n == static_cast<ssize_t>(kRawSector) && std::memcmp(raw, kCDSync, 12) == 0 &&
                (raw[15] == 1 || raw[15] == 2)) {
                c->sector_size = kCDUserData;
                c->flags |= SCF_RAW_CD | SCF_READ_ONLY;
                c->raw_offset = raw[15] == 1 ? 16 : 24;
                c->flags |= (c->raw_offset & 0x1F) << 2;
                c->raw_sector = raw;
            } else {
                std::free(raw);
            }
        }
    }

    ss = c->sector_size;
    uint32_t cl = 8192;
    if (ss <= 8192) {
        if (8192 % ss != 0) cl = 8192 - (8192 % ss);
    } else {
        cl = ss;
    }
    c->chunk_len = cl;
    size_t page = page_size();
    c->chunk_stride = static_cast<uint32_t>((cl + page - 1) / page * page);

    c->window_start = 0;
    if (fd->kind == HV_FD_REGULAR_FILE)
        c->window_end = bytes;
    else
        c->window_end = static_cast<uint64_t>(c->sector_size) * (bytes / device_ss);

    c->buffers_len = static_cast<size_t>(max_chunks) * c->chunk_stride;
    c->chunks = new (std::nothrow) cache_chunk[max_chunks];
    c->hash = new (std::nothrow) cache_chunk*[hash_size]();
    c->buffers = static_cast<uint8_t*>(page_alloc(c->buffers_len));
    if (!c->chunks || !c->hash || !c->buffers) {
        simple_cache_destroy(c);
        errno = ENOMEM;
        return nullptr;
    }
    std::memset(c->buffers, 0, c->buffers_len);
    (void)::mlock(c->buffers, c->buffers_len);  // best effort: RLIMIT_MEMLOCK may refuse

    for (uint32_t i = 0; i < max_chunks; ++i) {
        cache_chunk* ch = &c->chunks[i];
        ch->data = c->buffers + static_cast<size_t>(i) * c->chunk_stride;
        ch->lru_prev = i ? &c->chunks[i - 1] : nullptr;
        ch->lru_next = i + 1 < max_chunks ? &c->chunks[i + 1] : nullptr;
    }
    c->lru_first = &c->chunks[0];
    c->lru_last = &c->chunks[max_chunks - 1];

    try {
        c->flusher = std::thread(simple_cache_flush_thread, c);
    } catch (...) {
        simple_cache_destroy(c);
        errno = EAGAIN;
        return nullptr;
    }

    c->fns = &simple_cache_fns;
    c->refcount = 1;
    c->fd_next = g_table[b];
    if (c->fd_next) c->fd_next->fd_prev = c;
    g_table[b] = c;
    return c;
}

hv_fd* simple_cache_fd(cache* c) {
    HV_STOP_ASSERT(c->fns == &simple_cache_fns);
    return as_simple(c)->dev;
}

uint32_t simple_cache_chunk_len(cache* c) {
    HV_STOP_ASSERT(c->fns == &simple_cache_fns);
    return as_simple(c)->chunk_len;
}

uint32_t simple_cache_sector_size(cache* c) { return as_simple(c)->sector_size; }
uint64_t simple_cache_window_start(cache* c) { return as_simple(c)->window_start; }
uint64_t simple_cache_window_end(cache* c) { return as_simple(c)->window_end; }

// ---- chunk bookkeeping (lock held) -----------------------------------------

void chunk_set_flags(simple_cache* c, cache_chunk* ch, uint16_t clear, uint16_t set) {
    ch->flags = static_cast<uint16_t>((ch->flags & ~clear) | set);
    c->cond.notify_all();
}

void chunk_hold(cache_chunk* ch) { ++ch->refcount; }

void chunk_release(simple_cache* c, cache_chunk* ch) {
    HV_STOP_ASSERT(ch->refcount);
    if (--ch->refcount == 0) {
        c->cond.notify_all();
        if (c->dirty_first) c->flush_cond.notify_one();
    }
}

static void lru_unlink(simple_cache* c, cache_chunk* ch) {
    if (ch->lru_prev) ch->lru_prev->lru_next = ch->lru_next; else c->lru_first = ch->lru_next;
    if (ch->lru_next) ch->lru_next->lru_prev = ch->lru_prev; else c->lru_last = ch->lru_prev;
    ch->lru_next = ch->lru_prev = nullptr;
}

static void lru_push_front(simple_cache* c, cache_chunk* ch) {
    ch->lru_prev = nullptr;
    ch->lru_next = c->lru_first;
    if (c->lru_first) c->lru_first->lru_prev = ch; else c->lru_last = ch;
    c->lru_first = ch;
}

void chunk_unhash(simple_cache* c, cache_chunk* ch) {
    if (ch->written_gen > c->dropped_gen) c->dropped_gen = ch->written_gen;
    ch->written_gen = 0;
    if (!(ch->flags & CCF_UNHASHED)) {
        *ch->hash_prev = ch->hash_next;
        if (ch->hash_next) ch->hash_next->hash_prev = ch->hash_prev;
        ch->hash_next = nullptr;
        ch->hash_prev = nullptr;
        ch->flags |= CCF_UNHASHED;
    }
    // A held chunk's mask may be in use by its holder; recycling frees it.
    if (ch->refcount == 0 && ch->valid_mask) {
        std::free(ch->valid_mask);
        ch->valid_mask = nullptr;
    }
}

void chunk_dirty_unlink(simple_cache* c, cache_chunk* ch) {
    if (!ch->on_dirty) return;
    if (ch->dirty_prev) ch->dirty_prev->dirty_next = ch->dirty_next; else c->dirty_first = ch->dirty_next;
    if (ch->dirty_next) ch->dirty_next->dirty_prev = ch->dirty_prev; else c->dirty_last = ch->dirty_prev;
    ch->dirty_next = ch->dirty_prev = nullptr;
    ch->on_dirty = false;
}

void chunk_mark_dirty(simple_cache* c, cache_chunk* ch) {
    ch->flags |= CCF_DIRTY;
    if (!ch->on_dirty) {
        cache_chunk* after = c->dirty_last;
        while (after && after->number > ch->number) after = after->dirty_prev;
        ch->dirty_prev = after;
        ch->dirty_next = after ? after->dirty_next : c->dirty_first;
        if (ch->dirty_next) ch->dirty_next->dirty_prev = ch; else c->dirty_last = ch;
        if (after) after->dirty_next = ch; else c->dirty_first = ch;
        ch->on_dirty = true;
    }
    c->flush_cond.notify_one();
}

// Gives an unheld, clean chunk a new number: hashed, held once, being
// filled (CCF_READING), at the front of the LRU list.
static void recycle(simple_cache* c, cache_chunk* victim, uint64_t number) {
    chunk_unhash(c, victim);
    if (victim->valid_mask) {  // left by a failed completion: its data are gone
        std::free(victim->valid_mask);
        victim->valid_mask = nullptr;
    }
    chunk_dirty_unlink(c, victim);
    victim->flags = CCF_READING;
    victim->refcount = 1;
    victim->number = number;
    cache_chunk** head = &c->hash[number % c->hash_size];
    victim->hash_next = *head;
    if (*head) (*head)->hash_prev = &victim->hash_next;
    victim->hash_prev = head;
    *head = victim;
    lru_unlink(c, victim);
    lru_push_front(c, victim);
}

static cache_chunk* lookup(simple_cache* c, uint64_t number) {
    cache_chunk* ch = c->hash[number % c->hash_size];
    while (ch && ch->number != number) ch = ch->hash_next;
    return ch;
}

cache_chunk* find_chunk(simple_cache* c, uint64_t number, bool* created, cache_lock& lk) {
    for (;;) {
        cache_chunk* ch = lookup(c, number);
        if (ch) {
            lru_unlink(c, ch);
            lru_push_front(c, ch);
            chunk_hold(ch);
            if (created) *created = false;
            return ch;
        }
        if (!created) return nullptr;
        cache_chunk* victim = c->lru_last;
        if (victim->refcount) {
            c->cond.wait(lk);
            continue;
        }
        if (victim->flags & CCF_DIRTY) {
            if (flush_chunk(c, victim, 0, c->chunk_len, lk) < 0) return nullptr;
            continue;
        }
        recycle(c, victim, number);
        *created = true;
        return victim;
    }
}

// ---- device reads ----------------------------------------------------------

static ssize_t raw_cd_read(simple_cache* c, uint8_t* dst, uint64_t position, uint32_t length) {
    std::lock_guard<std::mutex> raw(c->raw_lock);
    uint32_t done = 0;
    uint64_t sector = position / kCDUserData;
    while (done < length) {
        ssize_t n = hv_fd_pread(c->dev, c->raw_sector, kRawSector, sector * kRawSector);
        if (n < 0) return -1;
        if (n < static_cast<ssize_t>(c->raw_offset)) break;
        uint32_t avail = static_cast<uint32_t>(n) - c->raw_offset;
        uint32_t take = std::min({avail, kCDUserData, length - done});
        std::memcpy(dst + done, c->raw_sector + c->raw_offset, take);
        done += take;
        ++sector;
        if (take < kCDUserData) break;
    }
    return done;
}

// Reads all `length` bytes at `position`, continuing after short reads. The
// caller keeps the range inside the window, so the device owes every byte:
// a read that stops early (a media error part-way, a device that shrank) is
// an I/O error, never zeros.
static int read_exactly(simple_cache* c, uint8_t* dst, uint64_t position, uint32_t length) {
    if (c->flags & SCF_RAW_CD) {
        ssize_t r = raw_cd_read(c, dst, position, length);
        if (r < 0) return -1;
        if (static_cast<uint32_t>(r) < length) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    uint32_t done = 0;
    while (done < length) {
        ssize_t r = hv_fd_pread(c->dev, dst + done, length - done, position + done);
        if (r < 0) return -1;
        if (r == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<uint32_t>(r);
    }
    return 0;
}

int chunk_read_data(simple_cache* c, cache_chunk* ch, uint8_t* dst) {
    uint64_t position = ch->number * c->chunk_len;
    uint32_t length = c->chunk_len;
    if (position >= c->window_end)
        length = 0;
    else if (c->window_end - position < length)
        length = static_cast<uint32_t>(c->window_end - position);
    int r = -1;
    for (unsigned attempt = 0; attempt < 5; ++attempt) {
        r = read_exactly(c, dst, position, length);
        if (r == 0) break;
        int err = errno;
        std::fprintf(stderr, "pread, attempt %u (%d, %p, %lu, %lld) failed [%llu, %lu, %d]\n",
                     attempt, c->dev->fd, static_cast<void*>(dst),
                     static_cast<unsigned long>(c->chunk_len), static_cast<long long>(position),
                     static_cast<unsigned long long>(ch->number),
                     static_cast<unsigned long>(c->chunk_len), err);
        errno = err;
    }
    if (r < 0) return -1;
    // Only the part past the window's end (the device's end) reads as zeros.
    if (length < c->chunk_len) std::memset(dst + length, 0, c->chunk_len - length);
    return 0;
}

// ---- masks ------------------------------------------------------------------

static size_t mask_bytes(const simple_cache* c) { return (c->chunk_len + 7) / 8; }

static bool mask_test(const uint8_t* m, uint32_t i) { return m[i >> 3] & (0x80u >> (i & 7)); }

static void mask_set_range(uint8_t* m, uint32_t from, uint32_t to) {
    while (from < to && (from & 7)) {
        m[from >> 3] |= static_cast<uint8_t>(0x80u >> (from & 7));
        ++from;
    }
    while (from + 8 <= to) {
        m[from >> 3] = 0xFF;
        from += 8;
    }
    while (from < to) {
        m[from >> 3] |= static_cast<uint8_t>(0x80u >> (from & 7));
        ++from;
    }
}

static bool mask_all_set(const uint8_t* m, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
        if ((i & 7) == 0 && i + 8 <= to && m[i >> 3] == 0xFF) {
            i += 7;
            continue;
        }
        if (!mask_test(m, i)) return false;
    }
    return true;
}

int chunk_complete_partial(simple_cache* c, cache_chunk* ch, cache_lock& lk) {
    if (ch->flags & CCF_READING_PARTIAL) {
        chunk_set_flags(c, ch, CCF_READING, 0);
        while (ch->flags & CCF_READING_PARTIAL) c->cond.wait(lk);
        if (ch->flags & CCF_READ_ERROR) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    uint32_t cl = c->chunk_len;
    if (!ch->valid_mask || mask_all_set(ch->valid_mask, 0, cl)) {
        std::free(ch->valid_mask);
        ch->valid_mask = nullptr;
        chunk_set_flags(c, ch, CCF_READING | CCF_READING_PARTIAL, 0);
        return 0;
    }
    uint8_t* tmp = static_cast<uint8_t*>(std::calloc(1, cl));
    if (!tmp) {
        chunk_set_flags(c, ch, CCF_READING, 0);
        errno = ENOMEM;
        return -1;
    }
    chunk_set_flags(c, ch, CCF_READING, CCF_READING_PARTIAL);
    lk.unlock();
    int r = chunk_read_data(c, ch, tmp);
    int err = errno;
    lk.lock();
    while (ch->flags & CCF_READING) c->cond.wait(lk);
    if (r < 0) {
        chunk_set_flags(c, ch, CCF_READING_PARTIAL, CCF_READ_ERROR);
        std::free(tmp);
        errno = err;
        return -1;
    }
    chunk_set_flags(c, ch, 0, CCF_READING);
    uint8_t* m = ch->valid_mask;
    lk.unlock();
    for (uint32_t group = 0; group < cl; group += 64) {
        uint32_t end = std::min(group + 64, cl);
        if (end - group == 64 && (group & 7) == 0) {
            uint64_t bits;
            std::memcpy(&bits, m + group / 8, 8);
            if (bits == ~uint64_t(0)) continue;
        }
        for (uint32_t i = group; i < end; ++i)
            if (!mask_test(m, i)) ch->data[i] = tmp[i];
    }
    lk.lock();
    std::free(tmp);
    std::free(ch->valid_mask);
    ch->valid_mask = nullptr;
    chunk_set_flags(c, ch, CCF_READING | CCF_READING_PARTIAL, 0);
    return 0;
}

// ---- reads ------------------------------------------------------------------

static int read_chunk_at(simple_cache* c, uint64_t number, uint32_t off, uint8_t* buf,
                         uint32_t len) {
    cache_lock lk(c->lock);
    bool created = false;
    cache_chunk* ch = find_chunk(c, number, &created, lk);
    if (!ch) return -1;
    if (created) {
        lk.unlock();
        int r = chunk_read_data(c, ch, ch->data);
        int err = errno;
        lk.lock();
        if (r < 0) {
            chunk_set_flags(c, ch, CCF_READING, CCF_READ_ERROR);
            chunk_release(c, ch);
            errno = err;
            return -1;
        }
        chunk_set_flags(c, ch, CCF_READING, 0);
        lk.unlock();
        std::memcpy(buf, ch->data + off, len);
        lk.lock();
        chunk_release(c, ch);
        return 0;
    }
    while (ch->flags & CCF_READING) c->cond.wait(lk);
    if (ch->flags & CCF_READ_ERROR) {
        chunk_release(c, ch);
        errno = EIO;
        return -1;
    }
    if (ch->valid_mask) {
        chunk_set_flags(c, ch, 0, CCF_READING);
        bool all = mask_all_set(ch->valid_mask, off, off + len);
        if (!all) {
            if (chunk_complete_partial(c, ch, lk) < 0) {
                int err = errno;
                chunk_release(c, ch);
                errno = err;
                return -1;
            }
            lk.unlock();
            std::memcpy(buf, ch->data + off, len);
            lk.lock();
            chunk_release(c, ch);
            return 0;
        }
        lk.unlock();
        std::memcpy(buf, ch->data + off, len);
        lk.lock();
        chunk_set_flags(c, ch, CCF_READING, 0);
        chunk_release(c, ch);
        return 0;
    }
    lk.unlock();
    std::memcpy(buf, ch->data + off, len);
    lk.lock();
    chunk_release(c, ch);
    return 0;
}

// Reads a run of whole chunks that are not cached with one vectored read
// into free pool buffers; answers the number of chunks read and copied out
// (0: not possible here, use read_chunk_at), or -1 with errno.
static int read_whole_chunks(simple_cache* c, uint64_t first, uint8_t* out, uint64_t max) {
    constexpr int kBatch = 16;
    if (max < 2 || c->dev->chunked_io || (c->flags & SCF_RAW_CD)) return 0;
    cache_chunk* batch[kBatch];
    int n = 0;
    {
        cache_lock lk(c->lock);
        while (n < kBatch && static_cast<uint64_t>(n) < max) {
            if (lookup(c, first + n)) break;
            cache_chunk* victim = c->lru_last;
            if (victim->refcount || (victim->flags & CCF_DIRTY)) break;
            recycle(c, victim, first + n);
            batch[n++] = victim;
        }
        if (n < 2) {
            // Not worth a batch: hand the chunk back unread.
            for (int i = 0; i < n; ++i) {
                chunk_unhash(c, batch[i]);
                chunk_set_flags(c, batch[i], CCF_READING, 0);
                chunk_release(c, batch[i]);
            }
            return 0;
        }
    }
    struct iovec iov[kBatch];
    for (int i = 0; i < n; ++i) iov[i] = {batch[i]->data, c->chunk_len};
    const uint64_t total = static_cast<uint64_t>(n) * c->chunk_len;
    ssize_t r = hv_fd_preadv(c->dev, iov, n, first * c->chunk_len);
    int result = n;
    int err = 0;
    if (r != static_cast<ssize_t>(total)) {
        // Read them one by one, with the usual attempts and messages.
        for (int i = 0; i < n; ++i) {
            if (chunk_read_data(c, batch[i], batch[i]->data) < 0) {
                if (result > 0) err = errno;
                result = -1;
                cache_lock lk(c->lock);
                chunk_set_flags(c, batch[i], CCF_READING, CCF_READ_ERROR);
                chunk_release(c, batch[i]);
                batch[i] = nullptr;
            }
        }
    }
    cache_lock lk(c->lock);
    for (int i = 0; i < n; ++i) {
        if (!batch[i]) continue;
        chunk_set_flags(c, batch[i], CCF_READING, 0);
    }
    lk.unlock();
    if (result > 0) {
        for (int i = 0; i < n; ++i) std::memcpy(out + static_cast<size_t>(i) * c->chunk_len, batch[i]->data, c->chunk_len);
    }
    lk.lock();
    for (int i = 0; i < n; ++i)
        if (batch[i]) chunk_release(c, batch[i]);
    if (result < 0) errno = err;
    return result;
}

static bool outside_window(simple_cache* c, uint64_t offset, uint32_t length, uint64_t* pos) {
    uint64_t p = c->window_start + offset;
    *pos = p;
    return p < c->window_start || p > c->window_end || length > c->window_end - p;
}

int simple_cache_read(cache* cc, uint64_t offset, void* buf, uint32_t length) {
    simple_cache* c = as_simple(cc);
    uint64_t pos;
    if (outside_window(c, offset, length, &pos)) {
        std::fprintf(stderr, "[1] cache_read (%p, %llu, %p, %lu) outside window <%llu, %llu>\n",
                     static_cast<void*>(c), static_cast<unsigned long long>(pos), buf,
                     static_cast<unsigned long>(length),
                     static_cast<unsigned long long>(c->window_start),
                     static_cast<unsigned long long>(c->window_end));
        errno = EINVAL;
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(buf);
    uint32_t cl = c->chunk_len;
    auto fail = [&](int which, uint64_t number) {
        int err = errno;
        std::fprintf(stderr, "[%d] read_chunk_at (%p, %llu) failed, errno %d, chunk_len %lu\n",
                     which, static_cast<void*>(c), static_cast<unsigned long long>(number), err,
                     static_cast<unsigned long>(cl));
        errno = err;
        return -1;
    };
    uint32_t in = static_cast<uint32_t>(pos % cl);
    if (in != 0 && length > 0) {
        uint32_t n = std::min(length, cl - in);
        if (read_chunk_at(c, pos / cl, in, out, n) < 0) return fail(1, pos / cl);
        out += n;
        pos += n;
        length -= n;
    }
    while (length >= cl) {
        int got = read_whole_chunks(c, pos / cl, out, length / cl);
        if (got < 0) return fail(2, pos / cl);
        if (got == 0) {
            if (read_chunk_at(c, pos / cl, 0, out, cl) < 0) return fail(2, pos / cl);
            got = 1;
        }
        out += static_cast<size_t>(got) * cl;
        pos += static_cast<uint64_t>(got) * cl;
        length -= static_cast<uint32_t>(got) * cl;
    }
    if (length > 0) {
        if (read_chunk_at(c, pos / cl, 0, out, length) < 0) return fail(3, pos / cl);
    }
    return 0;
}

// ---- writes -----------------------------------------------------------------

static int write_chunk_at(simple_cache* c, uint64_t number, uint32_t off, const uint8_t* buf,
                          uint32_t len) {
    cache_lock lk(c->lock);
    bool created = false;
    cache_chunk* ch = find_chunk(c, number, &created, lk);
    if (!ch) return -1;
    if (!created) {
        while (ch->flags & (CCF_READING | CCF_WRITING)) c->cond.wait(lk);
        if (ch->valid_mask || (ch->flags & CCF_READ_ERROR)) chunk_set_flags(c, ch, 0, CCF_READING);
    }
    // A new chunk, or one whose disk read failed, holds no valid bytes: the
    // write records its own bytes in a fresh mask and the rest is read later.
    if (!ch->valid_mask && (created || (ch->flags & CCF_READ_ERROR))) {
        ch->valid_mask = static_cast<uint8_t*>(std::calloc(1, mask_bytes(c)));
        if (!ch->valid_mask) {
            chunk_set_flags(c, ch, CCF_READING, 0);
            chunk_release(c, ch);
            errno = ENOMEM;
            return -1;
        }
    }
    ++ch->copying_in;
    lk.unlock();
    std::memcpy(ch->data + off, buf, len);
    lk.lock();
    --ch->copying_in;
    chunk_mark_dirty(c, ch);
    c->cond.notify_all();
    if (ch->valid_mask) {
        mask_set_range(ch->valid_mask, off, off + len);
        chunk_set_flags(c, ch, CCF_READING, 0);
    }
    chunk_release(c, ch);
    return 0;
}

static int write_whole_chunk(simple_cache* c, uint64_t number, const uint8_t* buf) {
    cache_lock lk(c->lock);
    bool created = false;
    cache_chunk* ch = find_chunk(c, number, &created, lk);
    if (!ch) {
        int err = errno;
        std::fprintf(stderr, "[5] find_chunk (%p, %llu) failed, errno %d, cache->chunk_len %lu\n",
                     static_cast<void*>(c), static_cast<unsigned long long>(number), err,
                     static_cast<unsigned long>(c->chunk_len));
        errno = err;
        return -1;
    }
    bool had_mask = false;
    if (!created) {
        while (ch->flags & (CCF_READING | CCF_READING_PARTIAL | CCF_WRITING)) c->cond.wait(lk);
        if (ch->valid_mask) {
            had_mask = true;
            chunk_set_flags(c, ch, 0, CCF_READING);
        }
    }
    ++ch->copying_in;
    lk.unlock();
    std::memcpy(ch->data, buf, c->chunk_len);
    lk.lock();
    --ch->copying_in;
    chunk_mark_dirty(c, ch);
    c->cond.notify_all();
    if (had_mask) {
        std::free(ch->valid_mask);
        ch->valid_mask = nullptr;
        chunk_set_flags(c, ch, CCF_READING, 0);
    }
    if (created) chunk_set_flags(c, ch, CCF_READING, 0);
    chunk_release(c, ch);
    return 0;
}

int simple_cache_write(cache* cc, uint64_t offset, const void* buf, uint32_t length) {
    simple_cache* c = as_simple(cc);
    if (c->flags & SCF_READ_ONLY) {
        errno = EROFS;
        return -1;
    }
    uint64_t pos;
    if (outside_window(c, offset, length, &pos)) {
        std::fprintf(stderr, "[2] cache_write (%p, %llu, %p, %lu) outside window <%llu, %llu>\n",
                     static_cast<void*>(c), static_cast<unsigned long long>(pos), buf,
                     static_cast<unsigned long>(length),
                     static_cast<unsigned long long>(c->window_start),
                     static_cast<unsigned long long>(c->window_end));
        errno = EINVAL;
        return -1;
    }
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    uint32_t cl = c->chunk_len;
    uint32_t k = static_cast<uint32_t>(pos % cl);
    if (k != 0 && length > 0) {
        uint32_t n = std::min(length, cl - k);
        if (write_chunk_at(c, pos / cl, k, in, n) < 0) return -1;
        in += n;
        pos += n;
        length -= n;
    }
    while (length >= cl) {
        if (write_whole_chunk(c, pos / cl, in) < 0) return -1;
        in += cl;
        pos += cl;
        length -= cl;
    }
    if (length > 0) {
        if (write_chunk_at(c, pos / cl, 0, in, length) < 0) return -1;
    }
    return 0;
}
