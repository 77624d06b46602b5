// HFS wrappers: geometry and creation.
#include "libhfs/hfs_wrapper.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/QVResources.h"
#include "base/engine_log.h"
#include "base/text_conv.h"
#include "libfsutils/cache.h"
#include "libhfs/btree/btiter.h"
#include "libhfs/btree/btree.h"
#include "libhfs/hfs_bitmap.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_open.h"

namespace {

constexpr char kReadmeText[] =
    "This disk uses the Mac OS Extended format.\r\r"
    "All your files are still on this disk, but the system software running on this computer can't read disks in "
    "this format, so it shows only this notice.\r\r"
    "To find out which system software this computer runs, choose \"About This Computer\" from the Apple menu.\r\r"
    "To reach the files on this disk, do one of these:\r\r"
    "1. Install Mac OS 8.1 or later on this computer.\r\r"
    "2. Start up this computer from a disk that holds Mac OS 8.1 or later, then open this disk again.\r\r"
    "3. Use this disk with another computer whose system software is Mac OS 8.1 or later.";
static_assert(sizeof kReadmeText == HFS_WRAPPER_README_TEXT_BYTES + 1);

struct ReadmeBytes {
    char bytes[HFS_WRAPPER_README_BYTES];
};

constexpr ReadmeBytes readme_bytes() {
    ReadmeBytes r{};
    for (uint32_t i = 0; i < HFS_WRAPPER_README_TEXT_BYTES; ++i) r.bytes[i] = kReadmeText[i];
    return r;
}

constexpr ReadmeBytes kReadme = readme_bytes();

}  // namespace

const char* const hfs_wrapper_readme = kReadme.bytes;

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint32_t kFinderFlagsInvisible = 0x4000, kFinderFlagsLocked = 0x1000, kFinderFlagsSystem = 0x5100;
constexpr uint32_t kWrapperAttributes = 0x8600;  // software lock, no cache, spared blocks

constexpr uint32_t code(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// The boot data's path and size, looked up once per path.
struct BootData {
    std::mutex lock;
    std::string path;
    bool explicitPath = false;
    bool known = false;
    int error = 0;
    uint64_t size = 0;
};

BootData& boot_data() {
    static BootData data;
    return data;
}

std::string boot_data_path_locked(BootData& b) {
    if (!b.explicitPath) b.path = qv_resource_path("hfsbootdata", "");
    return b.path;
}

// The boot data's size, or -1 with error 43.
int64_t boot_data_size() {
    BootData& b = boot_data();
    std::lock_guard<std::mutex> guard(b.lock);
    if (!b.known) {
        const std::string path = boot_data_path_locked(b);
        struct stat st {};
        if (path.empty()) {
            b.error = ENOENT;
        } else if (::stat(path.c_str(), &st) != 0) {
            b.error = errno;
        } else if (!S_ISREG(st.st_mode) || st.st_size > int64_t(16 * MiB)) {
            b.error = EINVAL;
        } else {
            b.error = 0;
            b.size = uint64_t(st.st_size);
        }
        b.known = true;
    }
    if (b.error) return HFS_ERROR(43, b.error);
    return int64_t(b.size);
}

// The boot data itself, read whole; false with error 43.
bool read_boot_data(std::vector<uint8_t>* out) {
    std::string path;
    {
        BootData& b = boot_data();
        std::lock_guard<std::mutex> guard(b.lock);
        path = boot_data_path_locked(b);
    }
    const int64_t size = boot_data_size();
    if (size < 0) return false;
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f) {
        HFS_ERROR(43, errno ? errno : ENOENT);
        return false;
    }
    out->assign(size_t(size), 0);
    const size_t n = out->empty() ? 0 : std::fread(out->data(), 1, out->size(), f);
    std::fclose(f);
    // A file that changed size since the layout was made would not fit it.
    if (n != out->size()) {
        HFS_ERROR(43, EIO);
        return false;
    }
    return true;
}

struct FileBlocks {
    uint32_t extents, catalog, desktop;
};

FileBlocks own_file_blocks(uint32_t blockSize) {
    if (blockSize == 512) return {2, 4, 2};
    return {1, 1, 1};
}

int write_or(cache* c, uint64_t at, const void* data, uint32_t length, uint32_t error) {
    if (cache_write(c, at, data, length) != 0) return HFS_ERROR(error, errno);
    return 0;
}

hfs_volume* give_up(hfs_volume* vol) {
    hfs_close(vol);
    return nullptr;
}

// The root folder record and its thread.
int insert_root(hfs_volume* vol, const char* name) {
    {
        hfs_volume_lock_guard guard(vol);
        BTreeIterator* it = hfs_catalog_insert(vol, HFS_ROOT_PARENT_ID, name, HFS_FOLDER_RECORD, nullptr);
        if (!it) return -1;
        uint32_t length = 0;
        uint8_t* data = const_cast<uint8_t*>(bti_data(it, &length));
        if (!data || length < HFS_FOLDER_RECORD_SIZE) {
            bti_release(it);
            return -1;
        }
        put32(data + 6, HFS_ROOT_FOLDER_ID);
        put32(data + 10, vol->createDate);
        put32(data + 14, vol->modifyDate);
        bti_mark_dirty(it);
        bti_release(it);
    }
    return hfs_catalog_insert_thread(vol, HFS_ROOT_PARENT_ID, HFS_ROOT_FOLDER_ID, name, HFS_FOLDER_THREAD) == 0 ? 0
                                                                                                             : -1;
}

// Creates a file in the root folder; `fill` writes its content. 0 / -1.
template <class Fill>
int make_file(hfs_volume* vol, const char* name, uint32_t type, uint32_t creator, uint32_t flags, Fill fill) {
    hfs_file* f = hfs_file_open(vol, HFS_ROOT_FOLDER_ID, name, "w", unsigned(type), unsigned(creator), unsigned(flags));
    if (!f) return -1;
    const bool filled = fill(f);
    const int closed = hfs_file_close(f);
    return filled && closed == 0 ? 0 : -1;
}

}  // namespace

void hfs_set_boot_data_path(const char* path) {
    BootData& b = boot_data();
    std::lock_guard<std::mutex> guard(b.lock);
    b.explicitPath = path != nullptr;
    b.path = path ? path : "";
    b.known = false;
}

uint64_t hfs_wrapper_size(const hfs_wrapper_layout* l) {
    return uint64_t(l->firstBlockSector) * 512 + 1024 + uint64_t(l->totalBlocks) * l->blockSize;
}

int hfs_wrapper_compute_layout(uint64_t bytes, uint32_t ebs, uint32_t pbs, hfs_wrapper_layout* out) {
    if (!out || ebs < 512 || (ebs & (ebs - 1)) || pbs < 512 || pbs % 512 || pbs > 65536) return -1;
    const uint64_t blockSize = ((bytes / (32 * MiB) * 512 + 511) / ebs + 1) * ebs;
    if (blockSize > 0x80000000ull) return -1;
    const uint64_t n = bytes / blockSize;
    const int64_t boot = boot_data_size();
    if (boot < 0) return -1;
    const FileBlocks own = own_file_blocks(uint32_t(blockSize));
    const uint64_t wrapperBlocks = own.extents + own.catalog + own.desktop + (uint64_t(boot) + blockSize - 1) / blockSize +
                                   (blockSize + HFS_WRAPPER_README_BYTES - 1) / blockSize;
    const uint64_t sectorsPerEmbedded = std::min<uint64_t>(ebs / 512, 8);
    uint64_t s = ((n + 7) / 8 + 511) / 512 + 3;
    s = (s + sectorsPerEmbedded - 1) / sectorsPerEmbedded * sectorsPerEmbedded;
    // The embedded volume starts on a partition block.
    uint64_t first = s;
    while ((first * 512 + wrapperBlocks * blockSize) % pbs != 0 && first < s + pbs / 512) ++first;
    if ((first * 512 + wrapperBlocks * blockSize) % pbs != 0) return -1;
    if (bytes / 512 < first + 2) return -1;
    const uint64_t total = (bytes / 512 - first - 2) / (blockSize / 512);
    if (total <= wrapperBlocks || total > 0xFFFF || first > 0xFFFF) return -1;
    out->wrapperBlocks = uint16_t(wrapperBlocks);
    out->embeddedBlocks = uint16_t(total - wrapperBlocks);
    out->firstBlockSector = uint16_t(first);
    out->totalBlocks = uint16_t(total);
    out->blockSize = uint32_t(blockSize);
    out->embeddedBlockSize = ebs;
    return 0;
}

int hfs_wrapper_layout_for_embedded_size(uint64_t embedded, uint32_t ebs, uint32_t pbs, hfs_wrapper_layout* out) {
    if (!out) return -1;
    uint64_t low = embedded, high = embedded + embedded / 2;
    bool haveBest = false;
    hfs_wrapper_layout best{};
    uint64_t bestExtent = 0;
    for (uint32_t rounds = 0; high > low && high - low > 512 && rounds < 128; ++rounds) {
        const uint64_t m = low + (high - low) / 2;
        hfs_wrapper_layout l{};
        if (hfs_wrapper_compute_layout(m, ebs, pbs, &l) != 0) {
            if (m <= embedded)
                low = m;
            else
                high = m;
            continue;
        }
        const uint64_t extent = uint64_t(l.embeddedBlocks) * l.blockSize;
        if (extent == embedded) {
            *out = l;
            return 0;
        }
        if (extent < embedded) {
            low = low + (high - low + 1) / 2;
        } else {
            if (!haveBest || extent < bestExtent) {
                best = l;
                bestExtent = extent;
                haveBest = true;
            }
            if (m > embedded)
                high = m;
            else
                low = m;
        }
    }
    if (!haveBest) return HFS_ERROR(41, embedded);
    *out = best;
    return 0;
}

int hfs_wrapper_desktop_compare(const void*, uint32_t, const void*, uint32_t, void*) { return 0; }

hfs_volume* hfs_wrapper_create(cache* c, uint64_t offset, uint64_t bytes, const char* volumeName, uint32_t ebs,
                               uint32_t pbs) {
    if (!c) return nullptr;
    hfs_wrapper_layout l{};
    if (hfs_wrapper_compute_layout(bytes, ebs, pbs, &l) != 0) return nullptr;
    if (bytes > HFS_WRAPPER_MAX_BYTES && !(hfs_option_flags.load() & HFSOF_ALLOW_LARGE_WRAPPER)) {
        HFS_ERROR(42, bytes / 512, 512u);
        return nullptr;
    }
    std::vector<uint8_t> boot;
    if (!read_boot_data(&boot)) return nullptr;
    // The name as MacRoman in at most 27 bytes, and as the UTF-8 it reads back as.
    uint8_t pname[28] = {};
    pname[0] = uint8_t(utf8_to_encoding(volumeName ? volumeName : "untitled", pname + 1, 27, kHVTextEncodingMacRoman));
    for (uint32_t i = 1; i <= pname[0]; ++i)
        if (pname[i] == ':') pname[i] = '/';
    char name[27 * 3 + 1] = "untitled";
    if (pname[0]) {
        uint8_t catalogName[28];
        std::memcpy(catalogName, pname, sizeof catalogName);
        for (uint32_t i = 1; i <= catalogName[0]; ++i)
            if (catalogName[i] == '/') catalogName[i] = ':';
        pstring_to_utf8(catalogName, name, sizeof name);
    } else {
        pname[0] = 8;
        std::memcpy(pname + 1, "untitled", 8);
    }

    const FileBlocks own = own_file_blocks(l.blockSize);
    const uint32_t bs = l.blockSize, now = hfs_time_now();
    const uint32_t extBytes = own.extents * bs, catBytes = own.catalog * bs;
    static const uint8_t zero[512] = {};
    if (write_or(c, offset, zero, 512, 44) || write_or(c, offset + 512, zero, 512, 44) ||
        write_or(c, offset + bytes - 512, zero, 512, 44))
        return nullptr;

    uint8_t mdb[512] = {};
    put16(mdb + 0, HFS_SIG_HFS);
    put32(mdb + 2, now);
    put32(mdb + 6, now);
    put16(mdb + 10, hfsVolumeUnmounted);
    put16(mdb + 14, 3);
    put16(mdb + 16, own.extents + own.catalog);
    put16(mdb + 18, l.totalBlocks);
    put32(mdb + 20, bs);
    put32(mdb + 24, bs);
    put16(mdb + 28, l.firstBlockSector);
    put32(mdb + 30, HFS_FIRST_USER_CNID);
    put16(mdb + 34, l.totalBlocks - own.extents - own.catalog);
    std::memcpy(mdb + 36, pname, size_t(pname[0]) + 1);
    put32(mdb + 70, 2);
    put32(mdb + 74, extBytes);
    put32(mdb + 78, catBytes);
    put32(mdb + 92, HFS_ROOT_FOLDER_ID);
    std::memcpy(mdb + 92 + 16, "enc", 3);
    put16(mdb + 124, HFS_SIG_HFSPLUS);
    put16(mdb + 126, l.wrapperBlocks);
    put16(mdb + 128, l.embeddedBlocks);
    put32(mdb + 130, extBytes);
    put16(mdb + 136, own.extents);
    put32(mdb + 146, catBytes);
    put16(mdb + 150, own.extents);
    put16(mdb + 152, own.catalog);
    if (write_or(c, offset + 1024, mdb, 512, 44) || write_or(c, offset + bytes - 1024, mdb, 512, 44)) return nullptr;

    // The bitmap: the two trees' blocks in use.
    const uint32_t bitmapSectors = uint32_t(((uint64_t(bytes / bs) + 7) / 8 + 511) / 512);
    std::vector<uint8_t> bitmap(size_t(bitmapSectors) * 512, 0);
    for (uint32_t b = 0; b < own.extents + own.catalog; ++b) bitmap[b / 8] |= uint8_t(0x80 >> (b % 8));
    if (write_or(c, offset + 1536, bitmap.data(), uint32_t(bitmap.size()), 45)) return nullptr;

    const uint64_t first = offset + uint64_t(l.firstBlockSector) * 512;
    if (hfs_write_empty_btree(c, first, extBytes, 512, 0, 7, 0) != 0) {
        HFS_ERROR(46, errno);
        return nullptr;
    }
    if (hfs_write_empty_btree(c, first + extBytes, catBytes, 512, 0, 37, 0) != 0) {
        HFS_ERROR(47, errno);
        return nullptr;
    }

    hfs_volume* vol = hfs_open(c, offset, offset, bytes, "w");
    if (!vol) return nullptr;
    const hfs_extent embedded{l.wrapperBlocks, l.embeddedBlocks};
    if (hfs_blocks_mark_allocated(vol, embedded) != 0 ||
        hfs_fork_append_extent(&vol->badBlockFile, 0, embedded, 0) != 0)
        return give_up(vol);
    if (insert_root(vol, name) != 0) return give_up(vol);

    const bool made =
        make_file(vol, "Desktop DF", code("DTFL"), code("DMGR"), kFinderFlagsInvisible, [](hfs_file*) { return true; }) == 0 &&
        make_file(vol, "Desktop DB", code("BTFL"), code("DMGR"), kFinderFlagsInvisible,
                  [&](hfs_file* f) {
                      BTree* t = bt_create(f, hfs_wrapper_desktop_compare, 512, 37, 0, std::max<uint32_t>(bs, 1024) / 512);
                      return t && bt_close(t) == 0;
                  }) == 0 &&
        make_file(vol, "ReadMe", code("ttro"), code("ttxt"), kFinderFlagsLocked,
                  [](hfs_file* f) {
                      return hfs_write(f, 0, 0, hfs_wrapper_readme, HFS_WRAPPER_README_BYTES) ==
                             int64_t(HFS_WRAPPER_README_BYTES);
                  }) == 0 &&
        make_file(vol, "Finder", code("FNDR"), code("MACS"), kFinderFlagsSystem, [](hfs_file*) { return true; }) == 0 &&
        make_file(vol, "System", code("zsys"), code("MACS"), kFinderFlagsSystem, [&](hfs_file* f) {
            return boot.empty() || hfs_write(f, 1, 0, boot.data(), uint32_t(boot.size())) == int64_t(boot.size());
        }) == 0;
    if (!made) return give_up(vol);
    vol->attributes |= kWrapperAttributes;
    return vol;
}

namespace {

// What a repair of the wrapper at `offset` of `bytes` writes: the embedded
// volume's place, size and block size, the partition block size of a layout
// that puts it there with room for all of it, and the wrapper's name. Reads
// only; false when the header allows no repair.
struct WrapperRepairPlan {
    uint64_t embeddedAt = 0, embeddedBytes = 0;
    uint32_t embeddedBlockSize = 0, partitionBlockSize = 0;
    char name[128] = "untitled";
};

bool plan_wrapper_repair(cache* c, uint64_t offset, uint64_t bytes, WrapperRepairPlan* plan) {
    auto be16 = [](const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; };
    auto be32 = [&](const uint8_t* p) { return be16(p) << 16 | be16(p + 2); };
    uint8_t mdb[HFS_HEADER_SIZE], embedded[HFS_HEADER_SIZE];
    if (!c || bytes < 4 * 512 || cache_read(c, offset + HFS_HEADER_OFFSET, mdb, sizeof mdb) != 0) return false;
    if (be16(mdb) != HFS_SIG_HFS || be16(mdb + 124) != HFS_SIG_HFSPLUS) return false;
    const uint64_t embeddedAt = offset + uint64_t(be16(mdb + 28)) * 512 + uint64_t(be16(mdb + 126)) * be32(mdb + 20);
    if (embeddedAt + HFS_HEADER_OFFSET + HFS_HEADER_SIZE > offset + bytes ||
        cache_read(c, embeddedAt + HFS_HEADER_OFFSET, embedded, sizeof embedded) != 0)
        return false;
    const uint32_t sig = be16(embedded), ebs = be32(embedded + 40);
    if ((sig != HFS_SIG_HFSPLUS && sig != HFS_SIG_HFSX) || ebs < 512 || (ebs & (ebs - 1))) return false;
    plan->embeddedAt = embeddedAt;
    plan->embeddedBytes = uint64_t(be32(embedded + 44)) * ebs;
    plan->embeddedBlockSize = ebs;
    // The name the wrapper carries, as a resize of it keeps it.
    uint8_t pname[32] = {};
    pname[0] = std::min<uint8_t>(mdb[36], 27);
    std::memcpy(pname + 1, mdb + 37, pname[0]);
    for (uint32_t i = 1; i <= pname[0]; ++i)
        if (pname[i] == '/') pname[i] = ':';
    if (pname[0]) pstring_to_utf8(pname, plan->name, sizeof plan->name);
    for (const uint32_t pbs : {512u, 1024u, 2048u, 4096u}) {
        hfs_wrapper_layout l{};
        if (hfs_wrapper_compute_layout(bytes, ebs, pbs, &l) != 0) continue;
        const uint64_t at = offset + uint64_t(l.firstBlockSector) * 512 + uint64_t(l.wrapperBlocks) * l.blockSize;
        if (at != embeddedAt || uint64_t(l.embeddedBlocks) * l.blockSize < plan->embeddedBytes) continue;
        plan->partitionBlockSize = pbs;
        return true;
    }
    return false;
}

}  // namespace

int hfs_wrapper_repair(cache* c, uint64_t offset, uint64_t bytes) {
    WrapperRepairPlan plan;
    if (!plan_wrapper_repair(c, offset, bytes, &plan)) return -1;
    hfs_volume* w =
        hfs_wrapper_create(c, offset, bytes, plan.name, plan.embeddedBlockSize, plan.partitionBlockSize);
    if (!w) return -1;
    hfs_log("The HFS wrapper at byte %llu was rebuilt around its embedded volume\n",
            static_cast<unsigned long long>(offset));
    return hfs_close(w) == 0 && cache_flush(c) == 0 ? 0 : -1;
}

int hfs_wrapper_torn(cache* c, uint64_t offset, uint64_t bytes) {
    WrapperRepairPlan plan;
    if (!plan_wrapper_repair(c, offset, bytes, &plan)) return 0;
    hfs_volume* wrapper = hfs_open(c, offset, offset, bytes, "r");
    const bool torn = !wrapper || hfs_open_check_fails(wrapper);
    hfs_close(wrapper);
    if (!torn) return 0;
    hfs_volume* embedded = hfs_open(c, plan.embeddedAt, offset, plan.embeddedBytes, "r");
    const bool sound = embedded && !hfs_open_check_fails(embedded);
    hfs_close(embedded);
    return sound ? 1 : 0;
}
