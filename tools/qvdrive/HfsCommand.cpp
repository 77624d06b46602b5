// qvdrive hfs: the HFS engine on a volume inside a disk image.
#include "tools/qvdrive/HfsCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/engine_log.h"
#include "base/text_conv.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_used.h"
#include "tools/qvdrive/ImageFile.h"
#include "tools/qvdrive/JSONWriter.h"

namespace {

// The result is 32 bits wide so that be32() can shift it up by 16 without overflowing a signed
// int. Bytes are combined one at a time, so p needs no alignment: 12 34 in hex gives 0x1234.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// Returns 2 so that a caller can write `return usage()`. A command line that is refused ends with
// 2, while a command that was understood but failed ends with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: qvdrive hfs header IMAGE [--offset BLOCKS]\n"
                 "       qvdrive hfs ls IMAGE [--offset BLOCKS]\n"
                 "       qvdrive hfs info IMAGE [--offset BLOCKS]\n"
                 "       qvdrive hfs check IMAGE [--offset BLOCKS]\n"
                 "       qvdrive hfs format IMAGE --size BLOCKS [--type hfs+|hfsx|hfs] [--journaled] [--wrapped]\n"
                 "                          [--name NAME] [--block-size N] [--offset BLOCKS]\n"
                 "       qvdrive hfs rebuild IMAGE catalog|extents [--offset BLOCKS] [--size BLOCKS]\n"
                 "       qvdrive hfs used IMAGE [--offset BLOCKS] [--size BLOCKS]\n"
                 "       qvdrive hfs fastmove IMAGE --from BLOCKS --to BLOCKS [--size BLOCKS]\n"
                 "       qvdrive hfs limits IMAGE [--offset BLOCKS]\n"
                 "       qvdrive hfs resize IMAGE --size BLOCKS [--offset BLOCKS]\n"
                 "       qvdrive hfs cat IMAGE PATH [--offset BLOCKS]\n"
                 "       qvdrive hfs put IMAGE PATH FILE [--offset BLOCKS] [--size BLOCKS]\n"
                 "       qvdrive hfs rename IMAGE NAME [--offset BLOCKS] [--size BLOCKS]\n"
                 "offsets and sizes in 512-byte blocks\n");
    return 2;
}

// Reads the newest entry of the engine's error ring. A code of zero there means that nothing has
// been recorded since the last hfs_clear_errors(), and then only the caller's own text is printed.
void report(const char* what) {
    const hfs_error_entry& e = hfs_error_ring()[hfs_error_ring_index()];
    if (e.code)
        std::fprintf(stderr, "qvdrive hfs: %s (error %u: %s)\n", what, e.code, hfs_error_message(e).c_str());
    else
        std::fprintf(stderr, "qvdrive hfs: %s\n", what);
}

// The newest recorded error as one line.
std::string last_error_text() {
    const hfs_error_entry& e = hfs_error_ring()[hfs_error_ring_index()];
    if (!e.code) return "no error recorded";
    return "error " + std::to_string(e.code) + ": " + hfs_error_message(e);
}

// The volume of `size` bytes at byte `offset`, opened through the engine
// with `mode`; null, with the reason on standard error, when it cannot be.
hfs_volume* open_engine(cache* disk, const char* path, uint64_t offset_blocks, uint64_t offset, uint64_t size,
                        const char* mode) {
    // Emptying the ring first ties whatever last_error_text() finds afterwards to this open and
    // not to an earlier call.
    hfs_clear_errors();
    hfs_volume* v = hfs_open(disk, offset, offset, size, mode);
    if (!v)
        std::fprintf(stderr, "qvdrive hfs: cannot open the volume at block %llu of %s (%s)\n",
                     static_cast<unsigned long long>(offset_blocks), path, last_error_text().c_str());
    return v;
}

// Whether a header sector marks its volume cleanly unmounted.
bool marked_clean(const uint8_t* h) {
    const uint16_t sig = uint16_t(be16(h));
    // HFS keeps 16 attribute bits at byte 10, HFS+ keeps 32 at byte 4. Both masks are applied to
    // the low bits, so one test serves the two formats. The unmounted bit alone is not enough: a
    // volume also flagged inconsistent does not count as clean.
    const uint32_t attributes = sig == HFS_SIG_HFS ? be16(h + 10) : be32(h + 4);
    return (attributes & hfsVolumeUnmounted) && !(attributes & hfsVolumeInconsistent);
}

// Whether two header sectors differ only in what an open that marks the
// volume in use changes: the attributes, the write count and on HFS+ the
// last mounted version.
bool same_but_mark(const uint8_t* a, const uint8_t* b) {
    struct Span {
        size_t from, to;
    };
    // Half-open byte ranges to skip, in ascending order as the loop below needs. For HFS+ the
    // compared parts are bytes 0 to 3, 12 to 67, and 72 to the end; for HFS they are 0 to 9, 12 to
    // 69, and 74 to the end.
    static constexpr Span plus[] = {{4, 12}, {68, 72}}, hfs[] = {{10, 12}, {70, 74}};
    // Only the signature of `a` picks the layout. A different signature in `b` still fails,
    // because bytes 0 and 1 lie in the first compared part of both layouts.
    const Span* marks = be16(a) == HFS_SIG_HFS ? hfs : plus;
    size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        if (std::memcmp(a + at, b + at, marks[i].from - at) != 0) return false;
        at = marks[i].to;
    }
    return std::memcmp(a + at, b + at, HFS_HEADER_SIZE - at) == 0;
}

// The bytes of the volume at byte `offset`, from its own header: its
// allocation blocks (with, on HFS, the sectors before them and the two
// after), taken up to the alternate header that matches the primary when
// one lies within the block after them. `limit` bounds it (the image's end
// from the volume on); a header that reads as no volume gives `limit`, and
// the open says why.
uint64_t header_extent(cache* disk, uint64_t offset, uint64_t limit) {
    uint8_t h[HFS_HEADER_SIZE];
    // The length is tested first, so the header is read only where a whole one fits before the
    // limit. A failed read is treated like an unknown header.
    if (limit < HFS_HEADER_OFFSET + HFS_HEADER_SIZE || cache_read(disk, offset + HFS_HEADER_OFFSET, h, sizeof h) != 0)
        return limit;
    const uint16_t sig = uint16_t(be16(h));
    uint64_t blocks = 0, blockSize = 0, base = 0;
    if (sig == HFS_SIG_HFS) {
        blocks = be16(h + 18);
        blockSize = be32(h + 20);
        // The field at byte 28 counts the 512-byte sectors before the first allocation block, and
        // 2 is added for the sectors after the last one. With a value of 16 and 1000 blocks of
        // 4096 bytes, base becomes 18 * 512 = 9216 here and 4105216 once the blocks are added.
        base = (uint64_t(be16(h + 28)) + 2) * 512;
    } else if (sig == HFS_SIG_HFSPLUS || sig == HFS_SIG_HFSX) {
        blockSize = be32(h + 40);
        blocks = be32(h + 44);
    } else {
        return limit;
    }
    // Both factors are at most 32 bits wide and were widened to 64, so the product cannot wrap. On
    // HFS, where base is not zero, the block count has only 16 bits.
    base += blocks * blockSize;
    // A header whose numbers cannot describe a volume inside the limit is not used for sizing. The
    // lower bound on base also keeps the subtraction of HFS_HEADER_OFFSET in the search below from
    // reaching before the volume.
    if (blockSize < 512 || blocks == 0 || base > limit || base < HFS_HEADER_OFFSET + HFS_HEADER_SIZE) return limit;
    // The fields a copy of this volume's header shares with the primary.
    const bool hfs = sig == HFS_SIG_HFS;
    // Compares the signature, the creation date and the block geometry, on HFS with the position
    // of the first block as well. Counters, attributes and other dates are left out, so an
    // alternate header that lags behind the primary in those still matches.
    auto same_volume = [&](const uint8_t* a) {
        if (be16(a) != sig) return false;
        return hfs ? std::memcmp(a + 2, h + 2, 4) == 0 && std::memcmp(a + 18, h + 18, 6) == 0 &&
                         std::memcmp(a + 28, h + 28, 2) == 0
                   : std::memcmp(a + 16, h + 16, 4) == 0 && std::memcmp(a + 40, h + 40, 8) == 0;
    };
    // A volume's length need not be a multiple of its block size, so the end is looked for in
    // sector steps through less than one block. With 4096-byte blocks the candidates are base + 0,
    // 512 and so on up to 3584, and the alternate is expected HFS_HEADER_OFFSET before each. An
    // unreadable candidate is passed over; when none matches, the blocks alone give the size.
    for (uint64_t extra = 0; extra < blockSize && base + extra <= limit; extra += 512) {
        uint8_t a[HFS_HEADER_SIZE];
        if (cache_read(disk, offset + base + extra - HFS_HEADER_OFFSET, a, sizeof a) == 0 && same_volume(a))
            return base + extra;
    }
    return base;
}

// The image and a volume on it: one whose header alone is parsed (header,
// ls), or one the engine opened (cat, put, rename).
struct Image : ImageFile {
    // Held from parse() or open_volume() until release() or finish() sets it back to null. Both
    // clear it before or while giving the volume up, so a later close() finds nothing left to do
    // for it.
    hfs_volume* volume = nullptr;
    // Decides how release() takes the volume apart: one that was only parsed is freed directly,
    // one from hfs_open goes through the engine's closing steps.
    bool opened = false;  // by hfs_open
    // The header sectors of a writable volume as they read before the open
    // (one set per sector size the open may find) and after it.
    uint32_t sectorSizes[2] = {512, 512};
    // First index: the entry of sectorSizes used to find the headers. Second index: 0 for the
    // primary header, 1 for the alternate.
    uint8_t before[2][2][HFS_HEADER_SIZE] = {};
    uint8_t after[2][HFS_HEADER_SIZE] = {};
    // Set once both headers have been read back after the open. Until then `after` holds no usable
    // copy, and release() must not write headers from it.
    bool haveAfter = false;

    Image() : ImageFile("qvdrive hfs") {}
    // Runs while the base part still exists, so the volume is released before the image and cache
    // it works on. An early return from a command therefore needs no cleanup of its own for this
    // object.
    ~Image() { close(); }

    // The whole image and its block cache.
    bool open_image(const char* path, bool writable) { return ImageFile::open(path, 0, writable); }

    // The volume at `offset_blocks`, reaching to the image's end.
    bool in_range(const char* path, uint64_t offset_blocks) const {
        if (offset_blocks > (~0ull >> 9) || offset_blocks * 512 + HFS_HEADER_OFFSET + HFS_HEADER_SIZE > total()) {
            std::fprintf(stderr, "qvdrive hfs: offset beyond the end of %s\n", path);
            return false;
        }
        return true;
    }

    // Parses the volume header only.
    bool parse(const char* path, uint64_t offset_blocks) {
        if (!open_image(path, false) || !in_range(path, offset_blocks)) return false;
        const uint64_t offset = offset_blocks * 512;
        // From here on the volume belongs to this object, so the failing returns below leave it
        // for release() to free. `opened` stays false because hfs_open was not involved.
        volume = hfs_volume_alloc();
        if (!volume) return false;
        volume->cache = disk();
        if (cache_read(disk(), offset + HFS_HEADER_OFFSET, volume->header, HFS_HEADER_SIZE) != 0) {
            std::fprintf(stderr, "qvdrive hfs: %s: %s\n", path, std::strerror(errno));
            return false;
        }
        hfs_clear_errors();
        if (!hfs_parse_volume_header(volume, offset, total() - offset)) {
            const hfs_error_entry& e = hfs_error_ring()[hfs_error_ring_index()];
            std::fprintf(stderr, "qvdrive hfs: no HFS volume at block %llu of %s (error %u: %s)\n",
                         static_cast<unsigned long long>(offset_blocks), path, e.code, hfs_error_message(e).c_str());
            return false;
        }
        return true;
    }

    // Opens the volume as a mount does: a writable open replays the
    // journal, checks a volume left in use and marks it in use until
    // finish(); a writable volume that fails before is put back by close().
    // The volume spans `size_blocks` (0: what its header counts).
    bool open_volume(const char* path, uint64_t offset_blocks, bool writable, uint64_t size_blocks = 0) {
        if (!open_image(path, writable) || !in_range(path, offset_blocks)) return false;
        const uint64_t offset = offset_blocks * 512;
        // The room is divided instead of multiplying size_blocks, since the product could wrap:
        // 2^55 + 1 blocks times 512 would come out as 512 bytes and pass. Zero passes here and is
        // replaced by the size from the header.
        if (size_blocks > (total() - offset) / 512) {
            std::fprintf(stderr, "qvdrive hfs: the volume reaches beyond the end of %s\n", path);
            return false;
        }
        const uint64_t size = size_blocks ? size_blocks * 512 : header_extent(disk(), offset, total() - offset);
        const uint32_t device = cache_sector_size(disk());
        // The headers lie two sectors from either end, and the sector size the engine will choose
        // is not known yet. The device's own size is a second candidate, taken only if the volume
        // has at least four such sectors, so that both positions fall inside it. Otherwise the
        // entry stays 512 and the second pass reads the same places again.
        if (device > 512 && device <= 65536 && size >= 4ull * device) sectorSizes[1] = device;
        // This has to happen before open_engine(), because a writable open may change these
        // sectors and their earlier contents are needed by release(). A failure here returns
        // before any volume is open, so nothing is put back.
        for (int s = 0; writable && s < 2; ++s) {
            const uint64_t at[2] = {offset + 2ull * sectorSizes[s], offset + size - 2ull * sectorSizes[s]};
            for (int i = 0; i < 2; ++i) {
                if (cache_read(disk(), at[i], before[s][i], HFS_HEADER_SIZE) != 0) {
                    std::fprintf(stderr, "qvdrive hfs: %s: %s\n", path, std::strerror(errno));
                    return false;
                }
            }
        }
        volume = open_engine(disk(), path, offset_blocks, offset, size, writable ? "w" : "r");
        if (!volume) return false;
        // Set as soon as the engine has handed over a volume, so that a failure in the reads below
        // is already released the engine's way.
        opened = true;
        if (!writable) return true;
        // The engine has settled on a sector size by now, so one pair of positions is enough.
        // These copies show what the open itself changed, before the command makes changes of its
        // own.
        for (int i = 0; i < 2; ++i) {
            if (cache_read(disk(), header_at(volume, i), after[i], HFS_HEADER_SIZE) != 0) {
                report("cannot read the volume header");
                return false;
            }
        }
        haveAfter = true;
        return true;
    }

    // Index 0 gives the primary header, 1 the alternate, counted in the engine's sectors. With
    // 512-byte sectors, a volume at 1048576 of 10485760 bytes has them at 1049600 and 11533312.
    static uint64_t header_at(const hfs_volume* v, int i) {
        return i == 0 ? v->offset + 2ull * v->sectorSize : v->offset + v->size - 2ull * v->sectorSize;
    }

    // Writes every change back and marks the volume cleanly unmounted.
    bool finish() {
        // The order runs from the top down: releasing files writes their catalog records, flushing
        // the trees passes those on to the cache, and flushing the cache sends them to the image.
        // Only then is the volume closed. A failure before that leaves `volume` set, so release()
        // goes on to put the headers back.
        hfs_volume* v = volume;
        // The head of the list is released each time round, so the loop ends only because a
        // successful release takes the file off the list.
        while (v->openFiles) {
            if (hfs_file_release(v->openFiles) != 0) {
                report("cannot write a file's catalog record");
                return false;
            }
        }
        for (BTree* t : {v->catalogTree, v->extentsTree}) {
            if (t && bt_flush_all(t) != 0) {
                report("cannot write the catalog");
                return false;
            }
        }
        if (cache_flush(disk()) != 0) {
            report("cannot write the volume");
            return false;
        }
        // Cleared before the call, whatever its result: once hfs_close() has been given the
        // volume, release() must not work on it again.
        volume = nullptr;
        if (hfs_close(v) != 0) {
            report("cannot write the volume header");
            return false;
        }
        return true;
    }

    // Releases the volume; a writable one whose command did not finish has
    // its changes still in the cache dropped and its headers put back: as
    // they read before the open when that only marked it in use, else as the
    // open left them (in use, so that the next writable open checks it).
    void release() {
        // The pointer is moved to a local and cleared first, which makes a second call, as from
        // close() followed by the destructor, do nothing.
        hfs_volume* v = volume;
        volume = nullptr;
        if (!v) return;
        // ls() may have opened the trees on a parsed volume, so they are closed before the
        // structure is freed.
        if (!opened) {
            hfs_close_btrees(v);
            hfs_volume_free(v);
            return;
        }
        if (!v->writable) {
            hfs_close(v);
            return;
        }
        // The tree goes before the file it is stored in, and both pointers are cleared so that
        // later steps do not meet them again.
        if (v->hotFilesTree) bt_close(v->hotFilesTree);
        v->hotFilesTree = nullptr;
        if (v->hotFilesFile) hfs_file_release(v->hotFilesFile);
        v->hotFilesFile = nullptr;
        while (hfs_file* f = v->openFiles) {
            hfs_file_release(f);
            // A release that fails may leave the file at the head of the list, and the loop would
            // then never end. The file is unlinked by hand: the next one becomes the head, and its
            // prevLink is pointed at the list head.
            if (v->openFiles == f) {
                v->openFiles = f->next;
                if (f->next) f->next->prevLink = &v->openFiles;
                f->prevLink = nullptr;
            }
        }
        hfs_close_btrees(v);
        // Drops what the cache still holds, including anything the releases above put there. It
        // must come before the header writes below, which would otherwise be thrown away with the
        // rest.
        cache_invalidate(disk());
        hfs_journal_close(v);
        // Picks the set of saved headers that was read at the sector size the engine chose. If
        // neither candidate equals it, the check in the next statement rules those copies out.
        const int s = v->sectorSize == sectorSizes[0] ? 0 : 1;
        // The old headers may return only if the volume was clean before and both headers differ
        // from the saved ones in nothing but the mark. If the open also changed other header
        // fields, as a repair might, the older copy would no longer describe the volume, so the
        // headers from after the open are written instead.
        const bool onlyMarked = v->sectorSize == sectorSizes[s] && marked_clean(before[s][0]) &&
                                same_but_mark(before[s][0], after[0]) && same_but_mark(before[s][1], after[1]);
        for (int i = 0; haveAfter && i < 2; ++i)
            cache_write(disk(), header_at(v, i), onlyMarked ? before[s][i] : after[i], HFS_HEADER_SIZE);
        cache_flush(disk());
        hfs_volume_free(v);
    }

    // The volume goes first because release() still writes through the cache. The result tells
    // only how closing the image went; failures inside release() are not part of it.
    int close() {
        release();
        return ImageFile::close();
    }
};

// The file at a '/'-separated path ("/" inside a name written as ":").
hfs_file* open_path(hfs_volume* v, const std::string& path, const char* mode) {
    // Walks down from the root folder, one name at a time. For "/a/b/c.txt" it looks up the
    // folders a and b in the catalog, each under the ID found before it, and opens c.txt in b with
    // `mode`.
    uint32_t parent = HFS_ROOT_FOLDER_ID;
    size_t at = 0;
    while (at < path.size() && path[at] == '/') ++at;
    for (;;) {
        const size_t slash = path.find('/', at);
        const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // An empty name comes from an empty path, from "/" alone, from a doubled slash or from one
        // at the end. All of these give null without a message of their own; the callers report
        // that the path cannot be opened.
        if (name.empty()) return nullptr;
        if (slash == std::string::npos) return hfs_file_open(v, parent, name.c_str(), mode);
        // The lookup may return an iterator even when the name is not there, so a result counts
        // only when `exact` was set.
        bool exact = false;
        BTreeIterator* it = hfs_catalog_find(v, parent, name.c_str(), nullptr, &exact);
        if (!it) return nullptr;
        uint32_t length = 0;
        const uint8_t* data = bti_data(it, &length);
        // Zero stands for "no such folder" and covers a missing name, a file in the place of a
        // folder and a record too short to hold the ID. HFS+ has a 16-bit type and the ID at byte
        // 8, HFS a one-byte type and the ID at byte 6.
        uint32_t folder = 0;
        if (exact && data && hfs_is_hfs_plus(v) && length >= 12 && be16(data) == 1)
            folder = be32(data + 8);
        else if (exact && data && !hfs_is_hfs_plus(v) && length >= 10 && data[0] == 1)
            folder = be32(data + 6);
        bti_release(it);
        if (!folder) {
            std::fprintf(stderr, "qvdrive hfs: no folder %s\n", name.c_str());
            return nullptr;
        }
        parent = folder;
        at = slash + 1;
    }
}

int cat(Image& img, const std::string& path) {
    hfs_file* f = open_path(img.volume, path, "r");
    if (!f) {
        report(("cannot open " + path).c_str());
        return 1;
    }
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t at = 0;;) {
        // A read may return less than the buffer holds, so the position advances by what arrived
        // and only zero counts as the end of the file.
        const int64_t n = hfs_read(f, 0, at, buffer.data(), uint32_t(buffer.size()));
        if (n < 0) {
            report(("cannot read " + path).c_str());
            return 1;
        }
        if (n == 0) break;
        if (std::fwrite(buffer.data(), 1, size_t(n), stdout) != size_t(n)) return 1;
        at += uint64_t(n);
    }
    // The last bytes may still sit in the buffer of stdout. Flushing here lets a full disk or a
    // closed pipe show in the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int put(const char* image, uint64_t offset_blocks, uint64_t size_blocks, const std::string& path,
        const std::string& source) {
    Image img;
    // The source is read into memory completely before the image is opened, so an unreadable
    // source leaves the volume untouched, and its final size is known before blocks are reserved.
    const int in = ::open(source.c_str(), O_RDONLY);
    if (in < 0) {
        std::fprintf(stderr, "qvdrive hfs: %s: %s\n", source.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    for (ssize_t n; (n = ::read(in, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            std::fprintf(stderr, "qvdrive hfs: %s: %s\n", source.c_str(), std::strerror(errno));
            ::close(in);
            return 1;
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    ::close(in);
    if (!img.open_volume(image, offset_blocks, true, size_blocks)) return 1;
    hfs_file* f = open_path(img.volume, path, "r+");
    if (!f) {
        report(("cannot open " + path).c_str());
        return 1;
    }
    // A growth must fit in the free blocks, with room for an extents
    // record more, before anything changes.
    hfs_volume* v = img.volume;
    // Rounds up to whole blocks: 10000 bytes in 4096-byte blocks need (10000 + 4095) / 4096 = 3.
    const uint64_t needed = (data.size() + v->blockSize - 1) / v->blockSize;
    // The extents file may have to grow to record new fragments, and it is taken to grow by its
    // clump size, at least one block. A clump of 1048576 bytes in 4096-byte blocks makes 256.
    const uint64_t slack = std::max<uint64_t>(1, (uint64_t(v->extentsFile.dataFork.clumpSize) + v->blockSize - 1) / v->blockSize);
    // Applies only to a growth; the first test also keeps the subtraction from wrapping. A file
    // going from 100 to 300 blocks with a slack of 256 needs 456 free blocks. The refusal skips
    // finish(), so the destructor of `img` puts the headers back.
    if (needed > f->dataFork.totalBlocks && needed - f->dataFork.totalBlocks + slack > v->freeBlocks) {
        std::fprintf(stderr, "qvdrive hfs: %s needs %llu more blocks, the volume has %u free\n", path.c_str(),
                     static_cast<unsigned long long>(needed - f->dataFork.totalBlocks), v->freeBlocks);
        return 1;
    }
    // The blocks first (a shrink frees, a growth allocates), then the bytes.
    if (hfs_set_length(f, 0, data.size(), 0) != 0) {
        report(("cannot resize " + path).c_str());
        return 1;
    }
    for (uint64_t at = 0; at < data.size();) {
        const uint32_t n = uint32_t(std::min<uint64_t>(1 << 20, data.size() - at));
        // A write that comes back short is treated as a failure, not continued, because the length
        // was already set and a gap would keep its old contents.
        if (hfs_write(f, 0, at, data.data() + at, n) != int64_t(n)) {
            report(("cannot write " + path).c_str());
            return 1;
        }
        at += n;
    }
    // Only finish() makes the new contents final. Every earlier return leaves the volume to
    // release(), which drops what is still in the cache.
    return img.finish() ? 0 : 1;
}

int rename_volume(Image& img, const std::string& name) {
    if (hfs_set_volume_name(img.volume, name.c_str()) != 0) {
        report("cannot rename the volume");
        return 1;
    }
    return img.finish() ? 0 : 1;
}

// Splits the value high byte first, so 0x482B gives "H+". Bytes outside printable ASCII become
// '?', which keeps a damaged signature readable in the output.
std::string signature_text(uint16_t sig) {
    std::string s;
    for (char c : {char(sig >> 8), char(sig)}) s += (c >= 0x20 && c < 0x7F) ? c : '?';
    return s;
}

int header(const Image& img) {
    const hfs_volume* v = img.volume;
    JSONWriter json;
    json.beginObject();
    json.member("signature", signature_text(v->signature));
    json.member("version", uint32_t(v->version));
    json.member("attributes", v->attributes);
    json.member("block_size", v->blockSize);
    json.member("total_blocks", v->totalBlocks);
    json.member("free_blocks", v->freeBlocks);
    // Seconds since 1904-01-01, as on disk.
    json.member("create_date", v->createDate);
    json.member("modify_date", v->modifyDate);
    json.member("backup_date", v->backupDate);
    json.member("checked_date", v->checkedDate);
    json.member("file_count", v->fileCount);
    json.member("folder_count", v->folderCount);
    json.member("journal_info_block", v->journalInfoBlock);
    // The key is written for each volume, with null when there is no wrapper, so a reader of the
    // output can rely on it being there.
    json.key("embedded_extent");
    if (hfs_is_wrapped(v)) {
        const hfs_extent e = hfs_embedded_extent(v);
        json.beginObject();
        json.member("start_block", e.startBlock);
        json.member("block_count", e.blockCount);
        json.endObject();
    } else {
        json.null();
    }
    json.endObject();
    std::printf("%s\n", json.str().c_str());
    return 0;
}


// One catalog leaf record: the key's parent and name, the record's kind and
// the catalog node ID it describes (a thread's own ID is its key's parent).
struct Entry {
    uint32_t parent;
    std::string name;
    // Points at a string literal, so it needs no freeing and outlives the entry.
    const char* kind;
    uint32_t cnid;
};

bool entry_of(const hfs_volume* v, const uint8_t* key, uint32_t keyLength, const uint8_t* data, uint32_t dataLength,
              Entry* e) {
    if (v->signature == HFS_SIG_HFS) {
        // An HFS key has the parent at byte 1, the name's length at byte 5 and the name from byte
        // 6, so six bytes are the least that can be read. The type is a single byte at the start
        // of the data.
        if (keyLength < 6 || dataLength < 2) return false;
        e->parent = be32(key + 1);
        uint8_t pstring[HFS_MAX_NAME_BYTES + 1];
        // The length comes from the disk, so it is capped both by the bytes really left in the key
        // and by the buffer. A key of 10 bytes that claims a name of 20 gives 4.
        pstring[0] = uint8_t(std::min<uint32_t>({key[5], keyLength - 6, HFS_MAX_NAME_BYTES}));
        std::memcpy(pstring + 1, key + 6, pstring[0]);
        char utf8[HFS_MAX_NAME_BYTES * 3 + 1] = "";
        if (pstring[0]) pstring_to_utf8(pstring, utf8, sizeof utf8);
        e->name = utf8;
        switch (data[0]) {
        // A record too short to hold its ID is still listed, with 0 as the ID. Only an unknown
        // type makes the function fail.
        case 1: e->kind = "folder"; e->cnid = dataLength >= 10 ? be32(data + 6) : 0; break;
        case 2: e->kind = "file"; e->cnid = dataLength >= 24 ? be32(data + 20) : 0; break;
        case 3: e->kind = "folder thread"; e->cnid = e->parent; break;
        case 4: e->kind = "file thread"; e->cnid = e->parent; break;
        default: return false;
        }
        return true;
    }
    if (keyLength < 6 || dataLength < 2) return false;
    e->parent = be32(key);
    // An HFS+ key has the parent at byte 0, the count of 16-bit units at byte 4 and the name from
    // byte 6. The count is capped by what the key can hold: with a key of 16 bytes and a count of
    // 8, (16 - 6) / 2 = 5 units are used.
    const uint32_t units = std::min<uint32_t>({be16(key + 4), (keyLength - 6) / 2, HFSPLUS_MAX_NAME_UNITS});
    // The name may start at any address inside a node, so it is copied to where 16-bit access is
    // allowed. The extra element keeps the buffer non-empty for a name without units.
    std::vector<uint16_t> aligned(units + 1);
    std::memcpy(aligned.data(), key + 6, 2 * size_t(units));
    // One unit needs at most three bytes in UTF-8, and a surrogate pair takes four for two units.
    // The vector starts out zeroed, so the result ends in a zero byte even if nothing is written
    // to it.
    std::vector<char> utf8(size_t(units) * 3 + 1);
    utf16_to_utf8(aligned.data(), units, utf8.data(), uint32_t(utf8.size()), 0);
    e->name = utf8.data();
    switch (be16(data)) {
    case 1: e->kind = "folder"; e->cnid = dataLength >= 12 ? be32(data + 8) : 0; break;
    case 2: e->kind = "file"; e->cnid = dataLength >= 12 ? be32(data + 8) : 0; break;
    case 3: e->kind = "folder thread"; e->cnid = e->parent; break;
    case 4: e->kind = "file thread"; e->cnid = e->parent; break;
    default: return false;
    }
    return true;
}

int ls(Image& img) {
    hfs_volume* v = img.volume;
    // parse() read only the header, so the catalog has to be opened here. release() closes the
    // trees again.
    if (hfs_open_btrees(v) != 0) {
        const hfs_error_entry& e = hfs_error_ring()[hfs_error_ring_index()];
        std::fprintf(stderr, "qvdrive hfs: cannot open the catalog (error %u: %s)\n", e.code, hfs_error_message(e).c_str());
        return 1;
    }
    BTree* tree = v->catalogTree;
    BTreeIterator* it = bt_iterator(tree);
    if (!it) return 1;
    JSONWriter json;
    json.beginArray();
    // Running out of records is the one normal end of the walk, so it is also the starting value:
    // an empty catalog keeps it and prints an empty array.
    uint32_t error = BTI_ERR_NO_NEXT;
    bool bad = false;
    // Held across the whole walk, since the iterator calls below are the unsafe variants. There is
    // no return between here and the unlock; a bad record leaves by `break` for that reason.
    hfs_fs_lock(v);
    if (bti_goto_first_record_unsafe(it) == 0) {
        do {
            uint32_t keyLength = 0, dataLength = 0;
            const uint8_t* key = bti_key(it, &keyLength);
            const uint8_t* data = bti_data(it, &dataLength);
            // In a do-while loop, `continue` jumps to the condition, so the iterator still
            // advances and a record without a key is skipped.
            if (!key) continue;
            Entry e{};
            if (!entry_of(v, key, keyLength, data, dataLength, &e)) {
                bad = true;
                break;
            }
            json.beginObject();
            json.member("parent", e.parent);
            json.member("name", e.name);
            json.member("kind", e.kind);
            json.member("cnid", e.cnid);
            json.endObject();
        } while (bti_next_unsafe(it) == 0);
        error = bti_error(it);
    } else if (bti_error(it) != BTI_ERR_EMPTY) {
        error = bti_error(it);
    }
    hfs_fs_unlock(v);
    bti_release(it);
    json.endArray();
    // The array is printed only after a complete walk, so a damaged catalog gives a message and no
    // partial JSON.
    if (bad || error != BTI_ERR_NO_NEXT) {
        std::fprintf(stderr, "qvdrive hfs: the catalog is damaged (%s)\n",
                     bad ? "a record of unknown type" : ("iterator error " + std::to_string(error)).c_str());
        return 1;
    }
    std::printf("%s\n", json.str().c_str());
    return 0;
}


// Gives the range from the offset to the end of the image. Comparing in blocks comes first, which
// keeps the multiplication from wrapping and the size from going below zero. An offset exactly at
// the end passes with a size of less than one block, and refusing it is left to the open.
bool volume_range(const Image& d, const char* path, uint64_t offset_blocks, uint64_t* offset, uint64_t* size) {
    if (offset_blocks > (d.total() >> 9)) {
        std::fprintf(stderr, "qvdrive hfs: offset beyond the end of %s\n", path);
        return false;
    }
    *offset = offset_blocks * 512;
    *size = d.total() - *offset;
    return true;
}

// Blocks marked in use in the allocation bitmap, or -1.
int64_t bitmap_used(hfs_volume* v) {
    // Reads the bitmap in pieces of 1 MiB, so memory use does not grow with the volume. Any short
    // read gives -1, because a partial count would look like a valid one.
    std::vector<uint8_t> piece(1 << 20);
    const uint64_t bytes = (uint64_t(v->totalBlocks) + 7) / 8;
    int64_t used = 0;
    for (uint64_t at = 0; at < bytes; at += piece.size()) {
        const uint32_t n = uint32_t(std::min<uint64_t>(piece.size(), bytes - at));
        if (hfs_read(&v->allocationFile, 0, at, piece.data(), n) != int64_t(n)) return -1;
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t b = piece[i];
            const uint64_t first = (at + i) * 8;
            // The bitmap runs from the highest bit down, and bits past the last block do not
            // count. With 13 blocks the second byte starts at block 8, and 0xFF00 >> 5 cut to a
            // byte is 0xF8, which keeps its upper five bits.
            if (first + 8 > v->totalBlocks) b &= uint8_t(0xFF00 >> (v->totalBlocks - first));
            used += std::popcount(b);
        }
    }
    return used;
}

// Takes the highest byte first, so 0x31302E30 gives "10.0". Unprintable bytes are shown as '?'.
std::string four_chars(uint32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char(code >> shift);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

int info(const char* path, uint64_t offset_blocks) {
    Image d;
    uint64_t offset = 0, size = 0;
    if (!d.open_image(path, false) || !volume_range(d, path, offset_blocks, &offset, &size)) return 1;
    // The volume is not stored in `d`, so its destructor knows nothing of it and each path below
    // has to call hfs_close() itself, before `d` goes.
    hfs_volume* v = open_engine(d.disk(), path, offset_blocks, offset, size, "r");
    if (!v) return 1;
    // Counted from the bitmap and not taken from the header. The output carries both free counts,
    // so a disagreement between them can be seen.
    const int64_t used = bitmap_used(v);
    if (used < 0) {
        std::fprintf(stderr, "qvdrive hfs: cannot read the allocation bitmap (%s)\n", last_error_text().c_str());
        hfs_close(v);
        return 1;
    }
    uint8_t uuid[16];
    char uuidText[37];
    hfs_volume_uuid(v, uuid);
    hfs_uuid_text(uuid, uuidText);
    char id[17];
    const uint8_t* idBytes = hfs_volume_id_bytes(v);
    // Each call writes two digits and a terminator, and the next call overwrites that terminator.
    // Eight bytes fill 16 characters, and the last terminator takes the 17th.
    for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02x", idBytes[i]);
    JSONWriter json;
    json.beginObject();
    char volumeName[1024] = "";
    if (hfs_get_volume_name(v, volumeName, sizeof volumeName) < 0) volumeName[0] = 0;
    json.member("signature", signature_text(v->signature));
    json.member("version", uint32_t(v->version));
    json.member("volume_name", std::string(volumeName));
    json.member("attributes", v->attributes);
    json.member("last_mounted_version", hfs_is_hfs_plus(v) ? four_chars(v->lastMountedVersion) : std::string());
    json.member("journal_info_block", v->journalInfoBlock);
    json.member("create_date", v->createDate);
    json.member("modify_date", v->modifyDate);
    json.member("backup_date", v->backupDate);
    json.member("checked_date", v->checkedDate);
    json.member("file_count", v->fileCount);
    json.member("folder_count", v->folderCount);
    json.member("block_size", v->blockSize);
    json.member("total_blocks", v->totalBlocks);
    json.member("header_free_blocks", v->freeBlocks);
    json.member("next_allocation", v->nextAllocation);
    json.member("rsrc_clump_size", v->rsrcClumpSize);
    json.member("data_clump_size", v->dataClumpSize);
    json.member("next_catalog_id", v->nextCatalogID);
    json.member("write_count", v->writeCount);
    json.member("sector_size", v->sectorSize);
    json.member("volume_id", std::string(id));
    // A volume without an identifier has no UUID.
    const bool noIdentifier = std::all_of(idBytes, idBytes + 8, [](uint8_t b) { return b == 0; });
    json.member("uuid", noIdentifier ? std::string() : std::string(uuidText));
    json.member("used_blocks", uint64_t(used));
    json.member("free_blocks", uint64_t(v->totalBlocks) - uint64_t(used));
    json.endObject();
    hfs_close(v);
    std::printf("%s\n", json.str().c_str());
    return 0;
}

int check(const char* path, uint64_t offset_blocks) {
    Image d;
    uint64_t offset = 0, size = 0;
    if (!d.open_image(path, false) || !volume_range(d, path, offset_blocks, &offset, &size)) return 1;
    hfs_volume* v = open_engine(d.disk(), path, offset_blocks, offset, size, "r");
    if (!v) return 1;
    // Zeroed so that the fields printed below have defined values even if the check stops before
    // filling them.
    hfs_check_report report{};
    const int r = hfs_check_volume(v, &report);
    JSONWriter json;
    json.beginObject();
    json.member("consistent", r == 0);
    json.member("error", r == 0 ? std::string() : last_error_text());
    json.member("used_blocks", report.usedBlocks);
    json.member("bitmap_matches", report.bitmapMatches != 0);
    json.member("node_maps_match", report.mapsMatch != 0);
    json.endObject();
    hfs_close(v);
    std::printf("%s\n", json.str().c_str());
    // The JSON is printed for a damaged volume too, and the exit status alone tells a script about
    // the result.
    return r == 0 ? 0 : 1;
}

// The volume at `offset_blocks`, `size_blocks` long (0: to the image's end).
bool volume_span(const Image& d, const char* path, uint64_t offset_blocks, uint64_t size_blocks, uint64_t* offset,
                 uint64_t* size) {
    if (!volume_range(d, path, offset_blocks, offset, size)) return false;
    // Dividing the room avoids the wrap that multiplying a huge size_blocks could cause. Zero
    // passes and keeps the range up to the image's end.
    if (size_blocks > *size / 512) {
        std::fprintf(stderr, "qvdrive hfs: the volume reaches beyond the end of %s\n", path);
        return false;
    }
    if (size_blocks) *size = size_blocks * 512;
    return true;
}

// The used sectors, adjacent runs joined.
int used(const char* path, uint64_t offset_blocks, uint64_t size_blocks) {
    Image d;
    uint64_t offset = 0, size = 0;
    if (!d.open_image(path, false) || !volume_span(d, path, offset_blocks, size_blocks, &offset, &size)) return 1;
    hfs_volume* v = open_engine(d.disk(), path, offset_blocks, offset, size, "r");
    if (!v) return 1;
    hfs_used_map* map = hfs_used_map_create(v);
    if (!map) {
        std::fprintf(stderr, "qvdrive hfs: cannot read the allocation bitmap (%s)\n", last_error_text().c_str());
        hfs_close(v);
        return 1;
    }
    JSONWriter json;
    json.beginObject();
    json.member("sector_size", v->sectorSize);
    json.member("sectors", hfs_used_map_sectors(map));
    json.member("used_sectors", hfs_used_map_sectors(map) - hfs_used_map_free_sectors(map));
    json.key("ranges");
    json.beginArray();
    hfs_used_map_rewind(map);
    // The run that may still grow; a length of zero means there is none yet. From (0,8), (8,4),
    // (20,2) and the end, the first two join to (0,12), which is written when (20,2) arrives, and
    // (20,2) is written when the end is seen.
    hfs_used_range pending{0, 0};
    for (;;) {
        const hfs_used_range r = hfs_used_map_next(map);
        if (r.length && pending.length && pending.start + pending.length == r.start) {
            pending.length += r.length;
            continue;
        }
        if (pending.length) {
            json.beginArray();
            json.value(pending.start);
            json.value(pending.length);
            json.endArray();
        }
        // An empty range marks the end of the map. It is tested after the pending run is written,
        // or the last run would be lost.
        if (!r.length) break;
        pending = r;
    }
    json.endArray();
    json.endObject();
    hfs_used_map_free(map);
    hfs_close(v);
    std::printf("%s\n", json.str().c_str());
    return 0;
}

struct MoveCount {
    uint64_t total = 0, done = 0;
};

// Keeps only the latest values, so once the move is over `done` holds the final count that
// fastmove() prints.
void count_progress(uint64_t total, uint64_t done, void* data) {
    MoveCount* m = static_cast<MoveCount*>(data);
    m->total = total;
    m->done = done;
}

// Moves the volume by its used sectors; nothing is written unless the whole
// volume fits at the destination.
int fastmove(const char* path, uint64_t from, uint64_t to, uint64_t size_blocks) {
    Image d;
    uint64_t offset = 0, size = 0;
    if (!d.open_image(path, true) || !volume_span(d, path, from, size_blocks, &offset, &size)) return 1;
    // The start is checked first, so that to * 512 stays within the image and the subtraction
    // cannot wrap. For a size that is not a multiple of 512 the test is still exact, since it is
    // made in bytes.
    if (to > (d.total() >> 9) || size > d.total() - to * 512) {
        std::fprintf(stderr, "qvdrive hfs: %llu blocks from block %llu do not fit in %s\n",
                     static_cast<unsigned long long>(size / 512), static_cast<unsigned long long>(to), path);
        return 1;
    }
    hfs_volume* v = open_engine(d.disk(), path, from, offset, size, "w");
    if (!v) return 1;
    // Taken now because `v` is not used again after being passed to hfs_fast_move(), neither on
    // success nor on failure.
    const uint32_t sector = v->sectorSize;
    MoveCount count;
    // Cleared so that a value found after a failure comes from the move. If it is still zero, the
    // message uses the engine's own error instead.
    errno = 0;
    if (hfs_fast_move(v, to * 512, 0, count_progress, &count) != 0) {
        std::fprintf(stderr, "qvdrive hfs: the move failed (%s)\n",
                     errno ? std::strerror(errno) : last_error_text().c_str());
        return 1;
    }
    // Closed by hand, because the destructor would drop the result. The JSON is printed only after
    // the writes have been accepted.
    if (d.close() != 0) {
        std::fprintf(stderr, "qvdrive hfs: the moved volume did not reach %s\n", path);
        return 1;
    }
    JSONWriter json;
    json.beginObject();
    json.member("from", from);
    json.member("to", to);
    json.member("sector_size", sector);
    json.member("sectors", size / sector);
    json.member("copied_sectors", count.done);
    json.endObject();
    std::printf("%s\n", json.str().c_str());
    return 0;
}

// The volume at `offset_blocks`, opened with `mode` over the bytes its
// header counts (the alternate header lies at their end).
hfs_volume* open_sized(Image& d, const char* path, uint64_t offset_blocks, const char* mode) {
    uint64_t offset = 0, size = 0;
    if (!volume_range(d, path, offset_blocks, &offset, &size)) return nullptr;
    hfs_clear_errors();
    // Passing everything up to the image's end would put the alternate header in the wrong place
    // when the image is larger than the volume, so the size is worked out from the header first.
    hfs_volume* v = hfs_open(d.disk(), offset, offset, header_extent(d.disk(), offset, size), mode);
    if (!v)
        std::fprintf(stderr, "qvdrive hfs: cannot open the volume at block %llu of %s (%s)\n",
                     static_cast<unsigned long long>(offset_blocks), path, last_error_text().c_str());
    return v;
}

// Both values are in bytes. volume_limits() fills them, and they count only when it returns true.
struct Limits {
    uint64_t minimum = 0, maximum = 0;
};

bool volume_limits(hfs_volume* v, Limits* out) {
    if (hfs_min_volume_size(v, 512, &out->minimum) != 0 || hfs_max_volume_size(v, 512, &out->maximum) != 0) {
        std::fprintf(stderr, "qvdrive hfs: this volume cannot be resized (legacy HFS)\n");
        return false;
    }
    return true;
}

int limits(const char* path, uint64_t offset_blocks) {
    Image d;
    if (!d.open_image(path, false)) return 1;
    hfs_volume* v = open_sized(d, path, offset_blocks, "r");
    if (!v) return 1;
    Limits l;
    const bool ok = volume_limits(v, &l);
    hfs_close(v);
    if (!ok) return 1;
    JSONWriter json;
    json.beginObject();
    // The minimum is rounded up and the maximum down, so both printed block counts lie within the
    // limits. A limit of 1000000 bytes gives 1954 blocks as a minimum and 1953 as a maximum.
    json.member("minimum_blocks", (l.minimum + 511) / 512);
    json.member("maximum_blocks", l.maximum / 512);
    json.member("minimum_bytes", l.minimum);
    json.member("maximum_bytes", l.maximum);
    json.endObject();
    std::printf("%s\n", json.str().c_str());
    return 0;
}

struct ProgressLine {
    // Starts at a value that no key in show_progress() takes, so the first report is printed.
    int64_t last = -1;
};

void show_progress(uint32_t operation, int32_t progress, void* data) {
    ProgressLine* p = static_cast<ProgressLine*>(data);
    // One number holds the operation and the whole percent, and a line is printed only when it
    // changes. Progress comes in hundredths of a percent: operation 3 at 4567 and at 4599 both
    // give 3045, and 4600 gives 3046. A negative progress means a title without a percentage and
    // uses 999, which no percentage up to 100 reaches.
    const int64_t key = int64_t(operation) * 1000 + (progress < 0 ? 999 : progress / 100);
    if (key == p->last) return;
    p->last = key;
    if (progress < 0)
        std::fprintf(stderr, "%s\n", hfs_progress_title(operation));
    else
        std::fprintf(stderr, "%s: %d%%\n", hfs_progress_title(operation), progress / 100);
}

// Grows or shrinks the volume; a size outside its limits is refused before
// anything is written. A regular image too small for the new size is
// extended first and cut back when the resize does not happen.
int resize(const char* path, uint64_t offset_blocks, uint64_t size_blocks) {
    uint64_t imageBytes = 0;
    {
        // The limits are checked on a read-only open in its own scope, so a refused size changes
        // nothing and the image is closed again before it is extended and reopened.
        Image probe;
        if (!probe.open_image(path, false)) return 1;
        imageBytes = probe.total();
        hfs_volume* v = open_sized(probe, path, offset_blocks, "r");
        if (!v) return 1;
        Limits l;
        const bool ok = volume_limits(v, &l);
        const uint64_t blockSize = v->blockSize;
        hfs_close(v);
        if (!ok) return 1;
        // The volume can only hold whole allocation blocks, so the size is rounded down before it
        // is compared. For 1001 blocks of 512 bytes and an allocation block of 4096, 512512
        // becomes 512000.
        const uint64_t newBytes = size_blocks * 512 / blockSize * blockSize;
        if (size_blocks > (~0ull >> 9) || newBytes < l.minimum || newBytes > l.maximum) {
            std::fprintf(stderr,
                         "qvdrive hfs: %llu blocks are outside the volume's limits (%llu to %llu blocks); "
                         "nothing was changed\n",
                         static_cast<unsigned long long>(size_blocks),
                         static_cast<unsigned long long>((l.minimum + 511) / 512),
                         static_cast<unsigned long long>(l.maximum / 512));
            return 1;
        }
    }
    const uint64_t end = (offset_blocks + size_blocks) * 512;
    struct stat st {};
    // Only a regular file can be lengthened; for a device the size is fixed and the resize has to
    // work with what is there. A failed stat() also means no extension.
    const bool extend = ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && end > imageBytes;
    if (extend && ::truncate(path, off_t(end)) != 0) {
        std::fprintf(stderr, "qvdrive hfs: cannot extend %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // Does nothing unless the file was extended, so each failure path can call it. The image must
    // be closed first, or the cut would happen under an open cache.
    auto undo_extension = [&]() {
        if (extend && ::truncate(path, off_t(imageBytes)) != 0)
            std::fprintf(stderr, "qvdrive hfs: cannot cut %s back: %s\n", path, std::strerror(errno));
    };
    Image d;
    if (!d.open_image(path, true)) {
        undo_extension();
        return 1;
    }
    hfs_volume* v = open_sized(d, path, offset_blocks, "w");
    if (!v) {
        d.close();
        undo_extension();
        return 1;
    }
    // Remembered now because `v` is replaced by the result of the resize.
    const uint64_t oldBlocks = v->totalBlocks;
    ProgressLine line;
    hfs_clear_errors();
    // The returned volume takes the place of the old one, and null means failure. The old pointer
    // is overwritten and not closed here.
    v = hfs_resize(v, size_blocks * 512, show_progress, &line, HFS_RESIZE_KEEP_EMBEDDED, 512);
    if (!v) {
        const uint32_t code = hfs_last_error();
        std::fprintf(stderr, "qvdrive hfs: resize failed (%s)%s; the volume keeps its size\n",
                     last_error_text().c_str(),
                     code == 153 ? ": defragment the volume or choose a larger size" : "");
        // The file is cut back only if the image closed without an error. Otherwise it keeps its
        // extended length, so that nothing already written behind the old end is lost.
        if (d.close() == 0) undo_extension();
        return 1;
    }
    JSONWriter json;
    json.beginObject();
    json.member("block_size", v->blockSize);
    // A wrapper moves so that its embedded volume stays where it is.
    json.member("offset_blocks", v->offset / 512);
    json.member("old_blocks", oldBlocks);
    json.member("total_blocks", v->totalBlocks);
    json.member("free_blocks", v->freeBlocks);
    json.endObject();
    // The JSON was built before this because it reads `v`, but it is printed only after both
    // closes succeed. Output on stdout therefore means that the resize was written.
    if (hfs_close(v) != 0 || d.close() != 0) {
        std::fprintf(stderr, "qvdrive hfs: the resized volume did not reach %s (%s)\n", path,
                     last_error_text().c_str());
        return 1;
    }
    std::printf("%s\n", json.str().c_str());
    return 0;
}

int format(const char* path, uint64_t offset_blocks, uint64_t size_blocks, const std::string& type, bool journaled,
           bool wrapped, const char* name, uint32_t blockSize) {
    // Zeroed, so an option that was not given reaches the engine as zero or null. An unknown type
    // returns before the image is opened.
    hfs_format_params p{};
    if (type == "hfs+")
        p.fsType = HFS_FS_HFS_PLUS;
    else if (type == "hfsx")
        p.fsType = HFS_FS_HFSX, p.flags |= HFS_FORMAT_CASE_SENSITIVE;
    else if (type == "hfs")
        p.fsType = HFS_FS_HFS;
    else
        return usage();
    if (journaled) p.flags |= HFS_FORMAT_JOURNALED;
    if (wrapped) p.flags |= HFS_FORMAT_WRAPPED;
    p.blockSize = blockSize;
    p.volumeName = name;
    p.encoding = -1;
    Image d;
    if (!d.open_image(path, true)) return 1;
    // An offset beyond the end is caught before the subtraction, which could otherwise wrap and
    // let any size pass.
    if (size_blocks == 0 || offset_blocks > (d.total() >> 9) || size_blocks > (d.total() >> 9) - offset_blocks) {
        std::fprintf(stderr, "qvdrive hfs: %llu blocks from block %llu do not fit in %s\n",
                     static_cast<unsigned long long>(size_blocks), static_cast<unsigned long long>(offset_blocks), path);
        return 1;
    }
    p.partitionBlockSize = std::max<uint32_t>(512, cache_sector_size(d.disk()));
    hfs_clear_errors();
    // A refusal of the parameters is only logged: keep its line for the user.
    std::string refusal;
    // The hook keeps the last line in `refusal` and still passes each line to the system log, so
    // setting it does not silence the log.
    HVEngineLogHooks hooks;
    hooks.systemLog = [&refusal](const std::string& line) {
        refusal = line;
        syslog(LOG_ERR, "%s", line.c_str());
    };
    hv_set_engine_log_hooks(hooks);
    hfs_volume* v = hfs_fs_create(d.disk(), offset_blocks * 512, size_blocks * 512, &p);
    // The hook holds a reference to the local `refusal`, so it has to be removed before this
    // function returns, and on both outcomes.
    hv_set_engine_log_hooks(HVEngineLogHooks{});
    if (!v) {
        const hfs_error_entry& e = hfs_error_ring()[hfs_error_ring_index()];
        // A recorded error is preferred. The logged line is used only when the ring is empty and
        // there is such a line.
        if (!e.code && !refusal.empty())
            std::fprintf(stderr, "qvdrive hfs: format failed (%s)\n", refusal.c_str());
        else
            std::fprintf(stderr, "qvdrive hfs: format failed (%s; see the HFS log)\n", last_error_text().c_str());
        return 1;
    }
    if (hfs_close(v) != 0 || d.close() != 0) {
        std::fprintf(stderr, "qvdrive hfs: the new volume did not reach %s (%s)\n", path, last_error_text().c_str());
        return 1;
    }
    return 0;
}

// Rebuilds the catalog or the extents overflow tree in place, key order kept.
int rebuild(const char* path, uint64_t offset_blocks, uint64_t size_blocks, const std::string& which) {
    Image d;
    uint64_t offset = 0, size = 0;
    if (!d.open_image(path, true) || !volume_span(d, path, offset_blocks, size_blocks, &offset, &size)) return 1;
    // An explicit size is taken as given. Without one, volume_span() returned the range to the
    // image's end, which is narrowed here to what the header counts.
    if (!size_blocks) size = header_extent(d.disk(), offset, size);
    hfs_volume* v = open_engine(d.disk(), path, offset_blocks, offset, size, "w");
    if (!v) return 1;
    const bool catalog = which == "catalog";
    hfs_file* file = catalog ? &v->catalogFile : &v->extentsFile;
    // The address of the volume's own tree pointer is passed, so the rebuild can replace the tree.
    // The figures printed below are read through it afterwards and so describe the new tree.
    BTree** tree = catalog ? &v->catalogTree : &v->extentsTree;
    // The comparison and its type are copied from the present tree before the rebuild starts. A
    // case-sensitive catalog thus stays case-sensitive.
    const bt_key_compare_fn compare = (*tree)->compare;
    const uint8_t compareType = (*tree)->header.keyCompareType;
    const int r = hfs_rebuild_btree(file, tree, compareType, compare, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    if (r != 0) {
        std::fprintf(stderr, "qvdrive hfs: the rebuild failed (%s)\n", last_error_text().c_str());
        hfs_close(v);
        return 1;
    }
    JSONWriter json;
    json.beginObject();
    json.member("tree", which);
    json.member("leaf_records", (*tree)->header.leafRecords);
    json.member("total_nodes", (*tree)->header.totalNodes);
    json.member("free_nodes", (*tree)->header.freeNodes);
    json.member("file_blocks", file->dataFork.totalBlocks);
    json.endObject();
    if (hfs_close(v) != 0 || d.close() != 0) {
        std::fprintf(stderr, "qvdrive hfs: the rebuilt tree did not reach %s (%s)\n", path, last_error_text().c_str());
        return 1;
    }
    std::printf("%s\n", json.str().c_str());
    return 0;
}

bool parse_count(const std::string& text, uint64_t* out) {
    const char* value = text.c_str();
    char* end = nullptr;
    // strtoull() reports a number that is too large only through errno, so an older value must be
    // cleared first.
    errno = 0;
    *out = std::strtoull(value, &end, 10);
    // The text must be non-empty, used up to its end and within range, so "12k" is refused. The
    // sign is tested because strtoull() accepts "-1" and returns 2^64 - 1. `*out` is written even
    // on failure, so a caller must look at the result first.
    return *value && !*end && !errno && *value != '-';
}

}  // namespace

int cmdHfs(const std::vector<std::string>& argv, const DriveOptions&) {
    std::vector<std::string> args;
    uint64_t offset = 0, size = 0, to = 0, blockSize = 0;
    bool haveTo = false, haveFrom = false, haveSize = false, journaled = false, wrapped = false, haveName = false,
         haveType = false;
    std::string type = "hfs+", name;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // An option that needs a value but stands last fails the tests that use this and falls
        // through to the "--" branch, which prints the usage text.
        const bool valued = i + 1 < argv.size();
        if ((a == "--offset" || a == "--from" || a == "--to" || a == "--size" || a == "--block-size") && valued) {
            uint64_t n = 0;
            if (!parse_count(argv[++i], &n)) return usage();
            if (a == "--to") {
                to = n;
                haveTo = true;
            } else if (a == "--size") {
                size = n;
                haveSize = true;
            } else if (a == "--block-size") {
                if (n > 0xFFFFFFFFu) return usage();
                blockSize = n;
            } else {
                // --offset and --from share one variable, and the later one on the command line
                // wins. haveFrom records that --from was used, so fastmove can insist on it and
                // the other commands can refuse it.
                offset = n;
                haveFrom = haveFrom || a == "--from";
            }
        } else if (a == "--type" && valued) {
            type = argv[++i];
            haveType = true;
        } else if (a == "--name" && valued) {
            name = argv[++i];
            haveName = true;
        } else if (a == "--journaled") {
            journaled = true;
        } else if (a == "--wrapped") {
            wrapped = true;
        } else if (a.rfind("--", 0) == 0) {
            // Reached only by options that are unknown or lack their value. A value that itself
            // starts with "--" was already taken by the option before it.
            return usage();
        } else {
            args.push_back(a);
        }
    }
    // Handled before the general count below, which would expect two words for it. Without its
    // third word, rebuild passes that count but ends at the check for known commands further down.
    if (args.size() == 3 && args[0] == "rebuild") {
        if (args[2] != "catalog" && args[2] != "extents") return usage();
        if (haveFrom || haveTo || journaled || wrapped || haveName || blockSize || haveType) return usage();
        return rebuild(args[1].c_str(), offset, size, args[2]);
    }
    if (args.empty()) return usage();
    const std::string& what = args[0];
    // The counts include the command word itself, so "cat IMAGE PATH" is 3.
    const size_t want = what == "cat" || what == "rename" ? 3 : what == "put" ? 4 : 2;
    if (args.size() != want) return usage();
    if (what == "format") {
        if (!haveSize || haveFrom || haveTo) return usage();
        return format(args[1].c_str(), offset, size, type, journaled, wrapped, haveName ? name.c_str() : nullptr,
                      uint32_t(blockSize));
    }
    // Past this point the options that belong to format are refused, not ignored. A block size of
    // 0 cannot be told from one that was not given.
    if (journaled || wrapped || haveName || blockSize || haveType) return usage();
    if (what == "fastmove") {
        if (!haveFrom || !haveTo) return usage();
        return fastmove(args[1].c_str(), offset, to, size);
    }
    if (haveFrom || haveTo) return usage();
    if (what == "info" || what == "check") {
        if (haveSize) return usage();
        return what == "info" ? info(args[1].c_str(), offset) : check(args[1].c_str(), offset);
    }
    if (what == "used") return used(args[1].c_str(), offset, size);
    if (what == "resize") {
        if (!haveSize) return usage();
        return resize(args[1].c_str(), offset, size);
    }
    if (what == "limits") {
        if (haveSize) return usage();
        return limits(args[1].c_str(), offset);
    }
    if (what != "header" && what != "ls" && what != "cat" && what != "put" && what != "rename") return usage();
    // Of the commands left, put and rename alone take a size; for cat it is therefore still 0 at
    // the open below, which means the size from the header.
    if (haveSize && what != "put" && what != "rename") return usage();
    // put() has its own Image, because it reads the source file before it opens the volume.
    if (what == "put") return put(args[1].c_str(), offset, size, args[2], args[3]);
    Image img;
    if (what == "header" || what == "ls") {
        if (!img.parse(args[1].c_str(), offset)) return 1;
        return what == "header" ? header(img) : ls(img);
    }
    // Only rename opens for writing, so cat leaves the image as it was. On each return the
    // destructor of `img` releases whatever is still open.
    if (!img.open_volume(args[1].c_str(), offset, what == "rename", size)) return 1;
    return what == "cat" ? cat(img, args[2]) : rename_volume(img, args[2]);
}
