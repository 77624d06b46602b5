// A disk image file opened for the engine through the real block cache,
// behind a thin cache of the test's own that can report another sector size
// and fail writes or flushes on request; and the judges' views of an image.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "HfsTestSupport.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libhfs/hfs.h"

namespace hfstest {

struct FaultCache : cache {
    cache* inner = nullptr;
    uint32_t sectorSize = 512;
    bool failWrites = false;
    bool failFlush = false;
    bool failMoves = false;
    uint32_t writes = 0;
    // Writes touching [rangeStart, rangeEnd) are counted from 1; those whose
    // number `failInRange` holds fail.
    uint64_t rangeStart = 0, rangeEnd = 0;
    std::set<uint32_t> failInRange;
    bool failAllInRange = false;
    uint32_t rangeWrites = 0, rangeFailures = 0;

    FaultCache() { fns = &kFns; }
    static FaultCache* of(cache* c) { return static_cast<FaultCache*>(c); }

    static int read(cache* c, uint64_t o, void* b, uint32_t n) { return cache_read(of(c)->inner, o, b, n); }
    static int write(cache* c, uint64_t o, const void* b, uint32_t n) {
        FaultCache* f = of(c);
        ++f->writes;
        if (f->failWrites) {
            errno = EIO;
            return -1;
        }
        if (o < f->rangeEnd && o + n > f->rangeStart && (f->failInRange.count(++f->rangeWrites) || f->failAllInRange)) {
            ++f->rangeFailures;
            errno = EIO;
            return -1;
        }
        return cache_write(f->inner, o, b, n);
    }
    static int flush(cache* c) {
        if (of(c)->failFlush) {
            errno = EIO;
            return -1;
        }
        return cache_flush(of(c)->inner);
    }
    static int sync(cache* c) { return cache_sync(of(c)->inner); }
    static uint32_t sector(cache* c) { return of(c)->sectorSize; }
    static int flush_range(cache* c, uint64_t o, uint32_t n) { return cache_flush_range(of(c)->inner, o, n); }
    static int invalidate_range(cache* c, uint64_t o, uint32_t n) { return cache_invalidate_range(of(c)->inner, o, n); }
    static int move(cache* c, uint32_t blockSize, uint64_t from, uint64_t to, uint64_t count, int flags,
                    block_move_extent_fn extentFn, void* extentData, block_move_progress_fn progressFn,
                    void* progressData) {
        FaultCache* f = of(c);
        ++f->writes;
        if (f->failWrites || f->failMoves) {
            errno = EIO;
            return -1;
        }
        return cache_move(f->inner, blockSize, from, to, count, flags, extentFn, extentData, progressFn, progressData);
    }
    static uint64_t window_end(cache* c) { return cache_window_end(of(c)->inner); }
    static uint64_t window_start(cache* c) { return cache_window_start(of(c)->inner); }

    static inline const cache_fns kFns = [] {
        cache_fns f{};
        f.read = read;
        f.write = write;
        f.flush = flush;
        f.sync = sync;
        f.sector_size = sector;
        f.flush_range = flush_range;
        f.invalidate_range = invalidate_range;
        f.move = move;
        f.window_end = window_end;
        f.window_start = window_start;
        return f;
    }();
};

// An image file of `bytes` (sparse, made when missing) with its cache.
class Image {
public:
    Image(const std::string& path, uint64_t bytes = 0) : path_(path) {
        if (bytes) {
            write_file(path, "");
            std::filesystem::resize_file(path, bytes);
        }
        fd_ = ::open(path.c_str(), O_RDWR);
        handle_ = fd_ >= 0 ? hv_fd_create(fd_) : nullptr;
        inner_ = handle_ ? simple_cache_create(handle_, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH) : nullptr;
        fault_.inner = inner_;
    }
    ~Image() { close(); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    bool ok() const { return inner_ != nullptr; }
    cache* c() { return &fault_; }
    FaultCache& fault() { return fault_; }
    uint64_t bytes() const { return std::filesystem::file_size(path_); }
    // Writes back what the cache holds and lets the file go.
    int close() {
        int r = 0;
        if (inner_) r = cache_close(inner_);
        inner_ = nullptr;
        if (handle_) hv_fd_close(handle_);
        handle_ = nullptr;
        fd_ = -1;
        return r;
    }

private:
    std::string path_;
    int fd_ = -1;
    hv_fd* handle_ = nullptr;
    cache* inner_ = nullptr;
    FaultCache fault_;
};

// Bytes of a file at an offset, and an edit in place (large sparse images
// are never read whole).
inline std::vector<uint8_t> read_at(const std::string& path, uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
    return out;
}
inline void patch_at(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(std::streamoff(offset));
    io.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string sha256(const std::string& path) {
    const RunResult r = run("sha256sum " + quote(path));
    return r.out.substr(0, 64);
}

// The allocation blocks sleuthkit's blkls counts as allocated.
inline std::set<uint64_t> blkls_allocated(const std::string& path, uint64_t offsetSectors = 0) {
    std::set<uint64_t> out;
    if (!have_tool("blkls")) return out;
    const RunResult r = run("blkls -e -l -o " + std::to_string(offsetSectors) + " " + quote(path));
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t bar = line.find('|');
        if (bar == std::string::npos || bar + 1 >= line.size() || line[bar + 1] != 'a') continue;
        try {
            out.insert(std::stoull(line.substr(0, bar)));
        } catch (...) {
        }
    }
    return out;
}

// A value of blkid's export form, its escapes undone.
inline std::string blkid_value(const std::string& path, const std::string& key) {
    const RunResult r = run("blkid -p -o export " + quote(path));
    const std::string raw = field(r.out, key + "=");
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        out += raw[i];
    }
    return out;
}

struct HeaderCopies {
    std::vector<uint8_t> primary, alternate;
};

inline HeaderCopies header_copies(const std::string& path, uint64_t offset, uint64_t size) {
    const std::vector<uint8_t> all = read_file(path);
    HeaderCopies h;
    if (all.size() < offset + size || size < 2048) return h;
    h.primary.assign(all.begin() + int64_t(offset + 1024), all.begin() + int64_t(offset + 1536));
    h.alternate.assign(all.begin() + int64_t(offset + size - 1024), all.begin() + int64_t(offset + size - 512));
    return h;
}

struct VolumeCloser {
    void operator()(hfs_volume* v) const { hfs_close(v); }
};
using VolumePtr = std::unique_ptr<hfs_volume, VolumeCloser>;

// A fresh volume of the given kind over the whole image; closed. True on success.
inline bool format_image(Image& img, uint64_t bytes, uint32_t fsType = HFS_FS_HFS_PLUS, uint32_t flags = 0,
                         const char* name = "Judged", uint32_t blockSize = 0) {
    hfs_format_params p{};
    p.fsType = fsType;
    p.flags = flags;
    p.volumeName = name;
    p.blockSize = blockSize;
    p.encoding = -1;
    hfs_volume* v = hfs_fs_create(img.c(), 0, bytes, &p);
    if (!v) return false;
    return hfs_close(v) == 0 && cache_flush(img.c()) == 0;
}

}  // namespace hfstest
