// A new NTFS 3.1 volume, built record by record: the boot sector, $MFT and
// its mirror, the root folder, $Bitmap, then the other system files with
// their clusters taken from the new $Bitmap.
#include "libntfs/format.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/text_conv.h"
#include "libfsutils/cache.h"
#include "libntfs/attr.h"
#include "libntfs/bitmap.h"
#include "libntfs/edit.h"
#include "libntfs/file.h"
#include "libntfs/index.h"
#include "libntfs/volume.h"

namespace {

constexpr uint32_t kClusterSize = 4096;
constexpr uint32_t kIndexBlock = 4096;
constexpr uint64_t kMinimumBytes = 8ull << 20;
constexpr uint32_t kMftRecords = 64;
constexpr uint32_t kSdsSize = 0x400FC;
constexpr uint32_t kSdsMirror = 0x40000;

constexpr uint32_t kAttrSecurityDescriptor = 0x50;
constexpr uint16_t kRecordInUse = 1, kRecordDirectory = 2, kRecordViewIndex = 8;
constexpr uint32_t kHiddenSystem = 0x06, kArchive = 0x20, kViewIndexAttr = 0x20000000, kDirIndexAttr = 0x10000000;
constexpr uint32_t kReadMask = 0x120089, kReadWriteMask = 0x12019F;
constexpr uint32_t kSecIdRead = 0x100, kSecIdWrite = 0x101;
constexpr uint32_t kHashRead = 0xF80312F0, kHashWrite = 0x00B32451;

void put16(uint8_t* p, uint16_t v) { ntfs_put16(p, v); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
void append(std::vector<uint8_t>& out, const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }

uint64_t ref(uint64_t number) { return number | (uint64_t(number >= 1 && number <= 15 ? number : 1) << 48); }

std::vector<uint8_t> sid(const char* text) {
    uint8_t buf[68];
    const uint32_t n = ntfs_sid_parse(buf, text);
    return std::vector<uint8_t>(buf, buf + n);
}

std::vector<uint8_t> ace(uint32_t mask, const std::vector<uint8_t>& who, uint8_t flags) {
    std::vector<uint8_t> a(8);
    a[1] = flags;
    put16(&a[2], uint16_t(8 + who.size()));
    put32(&a[4], mask);
    append(a, who.data(), who.size());
    return a;
}

// Self-relative: header, DACL, owner, group.
std::vector<uint8_t> descriptor(const std::vector<std::vector<uint8_t>>& aces) {
    std::vector<uint8_t> dacl(8);
    dacl[0] = 2;
    for (const auto& a : aces) append(dacl, a.data(), a.size());
    put16(&dacl[2], uint16_t(dacl.size()));
    put16(&dacl[4], uint16_t(aces.size()));
    const std::vector<uint8_t> admins = sid("S-1-5-32-544");
    std::vector<uint8_t> sd(20);
    sd[0] = 1;
    put16(&sd[2], 0x8004);
    put32(&sd[16], 20);
    put32(&sd[4], uint32_t(20 + dacl.size()));
    put32(&sd[8], uint32_t(20 + dacl.size() + admins.size()));
    append(sd, dacl.data(), dacl.size());
    append(sd, admins.data(), admins.size());
    append(sd, admins.data(), admins.size());
    return sd;
}

std::vector<uint8_t> system_descriptor(uint32_t mask) {
    return descriptor({ace(mask, sid("S-1-5-18"), 0), ace(mask, sid("S-1-5-32-544"), 0)});
}

std::vector<uint8_t> root_descriptor() { return descriptor({ace(0x1F01FF, sid("S-1-1-0"), 0x03)}); }

uint32_t descriptor_hash(const std::vector<uint8_t>& sd) {
    uint32_t h = 0;
    for (size_t i = 0; i + 4 <= sd.size(); i += 4) h = ntfs_le32(&sd[i]) + ((h << 3) | (h >> 29));
    return h;
}

// Index root value: indexed type, collation, block size, then the node
// header and its entries (the end entry added here).
std::vector<uint8_t> index_root(uint32_t type, uint32_t collation, const std::vector<uint8_t>& entries,
                                bool child) {
    std::vector<uint8_t> v(32);
    put32(&v[0], type);
    put32(&v[4], collation);
    put32(&v[8], kIndexBlock);
    v[12] = uint8_t(kIndexBlock / kClusterSize);
    append(v, entries.data(), entries.size());
    std::vector<uint8_t> end(child ? 24 : 16);
    put16(&end[8], uint16_t(end.size()));
    put16(&end[12], uint16_t(child ? 3 : 2));
    append(v, end.data(), end.size());
    put32(&v[16], 16);
    put32(&v[20], uint32_t(v.size() - 16));
    put32(&v[24], uint32_t(v.size() - 16));
    v[28] = child ? 1 : 0;
    return v;
}

// A view-index entry: key, then data.
std::vector<uint8_t> view_entry(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data, uint32_t pad) {
    std::vector<uint8_t> e(16);
    put16(&e[0], uint16_t(16 + key.size()));
    put16(&e[2], uint16_t(data.size()));
    put16(&e[10], uint16_t(key.size()));
    append(e, key.data(), key.size());
    append(e, data.data(), data.size());
    e.resize((e.size() + pad + 7) & ~size_t(7));
    if (pad == 4) put32(&e[e.size() - 4], 0x00490049);  // "II", as Windows pads $SDH entries
    put16(&e[8], uint16_t(e.size()));
    return e;
}

struct Record {
    std::vector<uint8_t> bytes;
    ntfs_record rec;
};

struct Format {
    ntfs_volume* v = nullptr;
    uint64_t now = 0;
    uint64_t cursor = 0;  // next cluster for data placed by the format
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> root_names;  // (reference, $FILE_NAME value)

    std::unique_ptr<Record> record(uint64_t number, uint16_t flags) {
        auto r = std::make_unique<Record>();
        const uint32_t size = v->mft_record_size;
        r->bytes.assign(size, 0);
        uint8_t* d = r->bytes.data();
        std::memcpy(d, "FILE", 4);
        const uint16_t usa_count = uint16_t(size / 512 + 1);
        put16(d + 4, 48);
        put16(d + 6, usa_count);
        put16(d + 16, uint16_t(number >= 1 && number <= 15 ? number : 1));
        put16(d + 18, flags & kRecordInUse ? 1 : 0);
        const uint16_t first = uint16_t((48 + 2 * usa_count + 7) & ~7);
        put16(d + 20, first);
        put16(d + 22, flags);
        put32(d + 24, first + 8u);
        put32(d + 28, size);
        put32(d + 44, uint32_t(number));
        put32(d + first, kNTFSAttrEnd);
        r->rec.volume = v;
        r->rec.number = number;
        r->rec.data = d;
        return r;
    }

    int standard_information(Record& r, uint32_t attributes, uint32_t security_id) {
        uint8_t si[72] = {};
        for (int i = 0; i < 4; ++i) put64(si + 8 * i, now);
        put32(si + 32, attributes);
        put32(si + 52, security_id);
        return ntfs_attr_add_resident(&r.rec, kNTFSAttrStandardInformation, nullptr, si, sizeof si, 0);
    }

    // The $FILE_NAME attribute; its value is kept for the parent's index.
    int file_name(Record& r, uint64_t parent, const char* name, uint32_t attributes, uint64_t allocated,
                  uint64_t size, bool in_root = true) {
        uint16_t units[64];
        const uint32_t n = utf8_to_utf16(reinterpret_cast<const uint8_t*>(name), uint32_t(std::strlen(name)), units,
                                         64, 1);
        std::vector<uint8_t> fn(66 + 2 * n, 0);
        put64(&fn[0], ref(parent));
        for (int i = 0; i < 4; ++i) put64(&fn[8 + 8 * i], now);
        put64(&fn[40], allocated);
        put64(&fn[48], size);
        put32(&fn[56], attributes);
        fn[64] = uint8_t(n);
        fn[65] = 3;
        for (uint32_t i = 0; i < n; ++i) put16(&fn[66 + 2 * i], units[i]);
        if (in_root) root_names.push_back({ref(r.rec.number), fn});
        else names.push_back({ref(r.rec.number), fn});
        return ntfs_attr_add_resident(&r.rec, kNTFSAttrFileName, nullptr, fn.data(), uint32_t(fn.size()), 1);
    }
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> names;  // entries of $Extend

    int security(Record& r, const std::vector<uint8_t>& sd) {
        return ntfs_attr_add_resident(&r.rec, kAttrSecurityDescriptor, nullptr, sd.data(), uint32_t(sd.size()), 0);
    }

    // Data placed at the cursor (the allocator moves it when taken).
    int place(Record& r, uint32_t type, const char* name, uint64_t size, const uint8_t* fill) {
        const uint64_t clusters = (size + kClusterSize - 1) / kClusterSize;
        const ntfs_run run{cursor, clusters};
        cursor += clusters;
        return ntfs_attr_add_nonresident(&r.rec, type, name, &run, size, fill);
    }

    int write(Record& r) {
        if (ntfs_record_write(v, uint32_t(r.rec.number), 0, r.bytes.data()) != 0) return -1;
        return v->mft_bitmap && (ntfs_le16(r.bytes.data() + 22) & kRecordInUse)
                   ? ntfs_mft_bitmap_set(v, uint32_t(r.rec.number))
                   : 0;
    }
};

void boot_sector(ntfs_volume* v, uint64_t mft, uint64_t mirror) {
    uint8_t* b = v->boot;
    std::memset(b, 0, 512);
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    std::memcpy(b + 3, "NTFS    ", 8);
    put16(b + 11, uint16_t(v->sector_size));
    b[13] = uint8_t(v->cluster_size / v->sector_size);
    b[21] = 0xF8;
    put16(b + 24, 63);
    put16(b + 26, 255);
    b[36] = 0x80;
    b[38] = 0x80;
    put64(b + 40, v->total_sectors);
    put64(b + 48, mft);
    put64(b + 56, mirror);
    b[64] = v->mft_record_size >= v->cluster_size ? uint8_t(v->mft_record_size / v->cluster_size)
                                                   : uint8_t(-int8_t(__builtin_ctz(v->mft_record_size)));
    b[68] = uint8_t(kIndexBlock / kClusterSize);
    uint64_t serial = 0;
    if (getrandom(&serial, sizeof serial, 0) != ssize_t(sizeof serial))
        serial = uint64_t(std::time(nullptr)) * 6364136223846793005ull;
    put64(b + 72, serial);
    b[510] = 0x55;
    b[511] = 0xAA;
}

std::vector<uint8_t> attribute_definitions() {
    struct Def {
        const char* name;
        uint32_t type, flags;
        uint64_t min, max;
    };
    static const Def defs[] = {
        {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72},
        {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, ~0ull},
        {"$FILE_NAME", 0x30, 0x42, 68, 578},
        {"$OBJECT_ID", 0x40, 0x40, 0, 256},
        {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, ~0ull},
        {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
        {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
        {"$DATA", 0x80, 0, 0, ~0ull},
        {"$INDEX_ROOT", 0x90, 0x40, 0, ~0ull},
        {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, ~0ull},
        {"$BITMAP", 0xB0, 0x80, 0, ~0ull},
        {"$REPARSE_POINT", 0xC0, 0x80, 0, 16384},
        {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
        {"$EA", 0xE0, 0, 0, 65536},
        {"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
    };
    std::vector<uint8_t> t(16 * 160, 0);
    size_t i = 0;
    for (const Def& d : defs) {
        uint8_t* e = &t[160 * i++];
        for (size_t k = 0; d.name[k]; ++k) put16(e + 2 * k, uint16_t(uint8_t(d.name[k])));
        put32(e + 0x80, d.type);
        put32(e + 0x8C, d.flags);
        put64(e + 0x90, d.min);
        put64(e + 0x98, d.max);
    }
    return t;
}

// $SDS: the two descriptors at 0 and 0x80, mirrored at 0x40000.
std::vector<uint8_t> security_stream(const std::vector<uint8_t>& read, const std::vector<uint8_t>& write) {
    std::vector<uint8_t> s(kSdsSize, 0);
    const struct {
        uint32_t offset, id;
        const std::vector<uint8_t>* sd;
    } entries[] = {{0, kSecIdRead, &read}, {0x80, kSecIdWrite, &write}};
    for (const auto& e : entries)
        for (uint32_t base : {0u, kSdsMirror}) {
            uint8_t* p = &s[base + e.offset];
            put32(p, descriptor_hash(*e.sd));
            put32(p + 4, e.id);
            put64(p + 8, e.offset);
            put32(p + 16, uint32_t(20 + e.sd->size()));
            std::memcpy(p + 20, e.sd->data(), e.sd->size());
        }
    return s;
}

std::vector<uint8_t> sds_header(uint32_t hash, uint32_t id, uint64_t offset, uint32_t length) {
    std::vector<uint8_t> h(20);
    put32(&h[0], hash);
    put32(&h[4], id);
    put64(&h[8], offset);
    put32(&h[16], length);
    return h;
}

std::vector<uint8_t> le32s(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        uint8_t b[4];
        put32(b, w);
        append(out, b, 4);
    }
    return out;
}

int build(Format& f, const char* name) {
    ntfs_volume* v = f.v;
    const uint64_t C = v->num_clusters;
    const uint32_t R = v->mft_record_size;
    const uint64_t mft_lcn = C / 3, mirror_lcn = C / 2;
    const uint64_t mft_clusters = uint64_t(kMftRecords) * R / kClusterSize;
    const uint64_t mirror_bytes = 4ull * R, mirror_clusters = (mirror_bytes + kClusterSize - 1) / kClusterSize;
    const uint64_t log_bytes = ntfs_format_log_size(v->total_sectors * v->sector_size);
    const uint64_t log_clusters = log_bytes / kClusterSize;
    if (mft_lcn < log_clusters + 4) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    boot_sector(v, mft_lcn, mirror_lcn);
    v->mft_zone_start = mft_lcn;
    ntfs_volume_update_mft_zone(v);
    f.cursor = mirror_lcn + mirror_clusters;
    const uint32_t files = kHiddenSystem;
    const auto sd_read = system_descriptor(kReadMask), sd_write = system_descriptor(kReadWriteMask);

    // $MFT, then its mirror; record 0 written again so the mirror has it.
    auto mft = f.record(0, kRecordInUse);
    const ntfs_run mft_run{mft_lcn, mft_clusters}, mft_bitmap_run{mft_lcn - 1, 1};
    if (f.standard_information(*mft, files, kSecIdRead) || f.file_name(*mft, 5, "$MFT", files, mft_clusters * kClusterSize, mft_clusters * kClusterSize) ||
        ntfs_attr_add_nonresident(&mft->rec, kNTFSAttrData, nullptr, &mft_run, mft_clusters * kClusterSize, nullptr) ||
        ntfs_attr_add_nonresident(&mft->rec, kNTFSAttrBitmap, nullptr, &mft_bitmap_run, 8, nullptr) || f.write(*mft))
        return -1;
    v->mft = ntfs_stream_open(v, 0, 0, kNTFSAttrData, "");
    v->mft_bitmap = v->mft ? ntfs_stream_open(v, 0, 0, kNTFSAttrBitmap, "") : nullptr;
    if (!v->mft_bitmap || ntfs_mft_bitmap_set(v, 0) != 0) return -1;
    NTFS_ASSERT(v->cluster_size == 4096 && (R == 1024 || R == 4096));
    auto mirror = f.record(1, kRecordInUse);
    const ntfs_run mirror_run{mirror_lcn, mirror_clusters};
    if (f.standard_information(*mirror, files, kSecIdRead) ||
        f.file_name(*mirror, 5, "$MFTMirr", files, mirror_clusters * kClusterSize, mirror_bytes) ||
        ntfs_attr_add_nonresident(&mirror->rec, kNTFSAttrData, nullptr, &mirror_run, mirror_bytes, nullptr) ||
        f.write(*mirror) || f.write(*mft))
        return -1;

    // The root folder: one index block, entered in its own index.
    auto root = f.record(5, kRecordInUse | kRecordDirectory);
    std::vector<uint8_t> block(kIndexBlock, 0);
    {
        uint8_t* b = block.data();
        std::memcpy(b, "INDX", 4);
        const uint16_t usa_count = uint16_t(kIndexBlock / 512 + 1);
        put16(b + 4, 40);
        put16(b + 6, usa_count);
        const uint32_t entries = ((40 + 2 * usa_count + 7) & ~7u) - 24;
        put32(b + 24, entries);
        put32(b + 28, entries + 16);
        put32(b + 32, kIndexBlock - 24);
        put16(b + 24 + entries + 8, 16);
        put16(b + 24 + entries + 12, 2);
        if (ntfs_fixup_apply(v, b, kIndexBlock) != 0) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    }
    const uint8_t index_bitmap[8] = {1};
    const auto root_value = index_root(kNTFSAttrFileName, 1, {}, true);
    if (f.standard_information(*root, files, 0) || f.file_name(*root, 5, ".", files | kDirIndexAttr, 0, 0) ||
        f.security(*root, root_descriptor()) ||
        ntfs_attr_add_resident(&root->rec, kNTFSAttrIndexRoot, "$I30", root_value.data(), uint32_t(root_value.size()), 0) ||
        f.place(*root, kNTFSAttrIndexAllocation, "$I30", kIndexBlock, block.data()) ||
        ntfs_attr_add_resident(&root->rec, kNTFSAttrBitmap, "$I30", index_bitmap, 8, 0) || f.write(*root))
        return -1;
    const uint64_t root_block = f.cursor - 1;

    // $Bitmap, holding the clusters used so far and the filler bits.
    const uint64_t bitmap_bytes = (C + 63) / 64 * 8;
    const uint64_t bitmap_lcn = f.cursor, bitmap_clusters = (bitmap_bytes + kClusterSize - 1) / kClusterSize;
    std::vector<uint8_t> bits(bitmap_bytes, 0);
    const auto mark = [&](uint64_t from, uint64_t count) {
        for (uint64_t c = from; c < from + count; ++c) bits[c / 8] = uint8_t(bits[c / 8] | (1u << (c % 8)));
    };
    mark(mft_lcn, mft_clusters);
    mark(mft_lcn - 1, 1);
    mark(mirror_lcn, mirror_clusters);
    mark(root_block, 1);
    mark(bitmap_lcn, bitmap_clusters);
    mark(C, bitmap_bytes * 8 - C);
    auto bitmap = f.record(6, kRecordInUse);
    if (f.standard_information(*bitmap, files, kSecIdRead) ||
        f.file_name(*bitmap, 5, "$Bitmap", files, bitmap_clusters * kClusterSize, bitmap_bytes) ||
        f.place(*bitmap, kNTFSAttrData, nullptr, bitmap_bytes, bits.data()) || f.write(*bitmap))
        return -1;
    v->bitmap = ntfs_stream_open(v, 6, 0, kNTFSAttrData, "");
    if (!v->bitmap) return -1;

    auto log = f.record(2, kRecordInUse);
    const ntfs_run log_run{mft_lcn - 2 - log_clusters, log_clusters};
    if (f.standard_information(*log, files, kSecIdRead) || f.file_name(*log, 5, "$LogFile", files, log_bytes, log_bytes) ||
        ntfs_attr_add_nonresident(&log->rec, kNTFSAttrData, nullptr, &log_run, log_bytes, kNTFSFillOnes) || f.write(*log))
        return -1;

    uint16_t label[130];
    const size_t label_bytes = name ? std::strlen(name) : 0;
    uint32_t units = label_bytes ? utf8_to_utf16(reinterpret_cast<const uint8_t*>(name), uint32_t(label_bytes), label, 129, 1) : 0;
    if (units > 128) units = 128;
    if (units == 128 && label[127] >= 0xD800 && label[127] < 0xDC00) units = 127;  // never half a pair
    uint8_t label_bytes_le[256];
    for (uint32_t i = 0; i < units; ++i) put16(label_bytes_le + 2 * i, label[i]);
    uint8_t info[12] = {};
    info[8] = 3;
    info[9] = 1;
    auto volume = f.record(3, kRecordInUse);
    if (f.standard_information(*volume, files, 0) || f.file_name(*volume, 5, "$Volume", files, 0, 0) ||
        f.security(*volume, sd_write) ||
        ntfs_attr_add_resident(&volume->rec, kNTFSAttrVolumeName, nullptr, label_bytes_le, 2 * units, 0) ||
        ntfs_attr_add_resident(&volume->rec, kNTFSAttrVolumeInformation, nullptr, info, 12, 0) ||
        ntfs_attr_add_resident(&volume->rec, kNTFSAttrData, nullptr, nullptr, 0, 0) || f.write(*volume))
        return -1;

    std::vector<uint8_t> upcase(131072);
    for (uint32_t c = 0; c < 65536; ++c) put16(&upcase[2 * c], v->upcase[c]);
    auto up = f.record(10, kRecordInUse);
    if (f.standard_information(*up, files, kSecIdRead) || f.file_name(*up, 5, "$UpCase", files, 131072, 131072) ||
        f.place(*up, kNTFSAttrData, nullptr, 131072, upcase.data()) || f.write(*up))
        return -1;

    auto bad = f.record(8, kRecordInUse);
    if (f.standard_information(*bad, files, kSecIdRead) || f.file_name(*bad, 5, "$BadClus", files, 0, 0) ||
        ntfs_attr_add_resident(&bad->rec, kNTFSAttrData, nullptr, nullptr, 0, 0) ||
        ntfs_attr_add_nonresident(&bad->rec, kNTFSAttrData, "$Bad", nullptr, C * kClusterSize, nullptr) || f.write(*bad))
        return -1;

    auto extend = f.record(11, kRecordInUse | kRecordDirectory);
    const auto extend_value = index_root(kNTFSAttrFileName, 1, {}, false);
    if (f.standard_information(*extend, files, kSecIdWrite) ||
        f.file_name(*extend, 5, "$Extend", files | kDirIndexAttr, 0, 0) ||
        ntfs_attr_add_resident(&extend->rec, kNTFSAttrIndexRoot, "$I30", extend_value.data(), uint32_t(extend_value.size()), 0) ||
        f.write(*extend))
        return -1;

    auto boot = f.record(7, kRecordInUse);
    const ntfs_run boot_run{0, 2};
    if (f.standard_information(*boot, files, 0) || f.file_name(*boot, 5, "$Boot", files, 8192, 8192) ||
        f.security(*boot, sd_read) ||
        ntfs_attr_add_nonresident(&boot->rec, kNTFSAttrData, nullptr, &boot_run, 8192, kNTFSNoFill) || f.write(*boot))
        return -1;

    // The files of $Extend: view indexes, empty but for $Quota's defaults.
    const uint32_t extend_files = files | kArchive | kViewIndexAttr;
    const auto empty_ulongs = index_root(0, 0x13, {}, false);
    auto objid = f.record(25, kRecordInUse | kRecordViewIndex);
    if (f.standard_information(*objid, extend_files, kSecIdWrite) ||
        f.file_name(*objid, 11, "$ObjId", extend_files, 0, 0, false) ||
        ntfs_attr_add_resident(&objid->rec, kNTFSAttrIndexRoot, "$O", empty_ulongs.data(), uint32_t(empty_ulongs.size()), 0) ||
        f.write(*objid))
        return -1;
    auto reparse = f.record(26, kRecordInUse | kRecordViewIndex);
    if (f.standard_information(*reparse, extend_files, kSecIdWrite) ||
        f.file_name(*reparse, 11, "$Reparse", extend_files, 0, 0, false) ||
        ntfs_attr_add_resident(&reparse->rec, kNTFSAttrIndexRoot, "$R", empty_ulongs.data(), uint32_t(empty_ulongs.size()), 0) ||
        f.write(*reparse))
        return -1;
    // $Quota: owner ids by SID ("$O") and the quota records ("$Q") of
    // the default owner 1 and the administrators (0x100).
    const auto admins = sid("S-1-5-32-544");
    const auto owner_key = admins;
    const auto owner_entry = view_entry(owner_key, le32s({0x100}), 0);
    const auto quota_o = index_root(0, 0x11, owner_entry, false);
    const auto quota_record = [&](uint32_t id, bool with_sid) {
        std::vector<uint8_t> d = le32s({2, 1});                 // version, flags: default limits
        std::vector<uint8_t> rest(32, 0);                       // bytes used, change time
        put64(&rest[8], f.now);
        put64(&rest[16], ~0ull);                                // threshold
        put64(&rest[24], ~0ull);                                // limit
        append(d, rest.data(), rest.size());
        std::vector<uint8_t> exceeded(8, 0);
        append(d, exceeded.data(), exceeded.size());
        if (with_sid) append(d, admins.data(), admins.size());
        return view_entry(le32s({id}), d, 0);
    };
    std::vector<uint8_t> quota_entries = quota_record(1, false);
    const auto admin_quota = quota_record(0x100, true);
    append(quota_entries, admin_quota.data(), admin_quota.size());
    const auto quota_q = index_root(0, 0x10, quota_entries, false);
    auto quota = f.record(24, kRecordInUse | kRecordViewIndex);
    if (f.standard_information(*quota, extend_files, kSecIdWrite) ||
        f.file_name(*quota, 11, "$Quota", extend_files, 0, 0, false) ||
        ntfs_attr_add_resident(&quota->rec, kNTFSAttrIndexRoot, "$O", quota_o.data(), uint32_t(quota_o.size()), 0) ||
        ntfs_attr_add_resident(&quota->rec, kNTFSAttrIndexRoot, "$Q", quota_q.data(), uint32_t(quota_q.size()), 0) ||
        f.write(*quota))
        return -1;

    for (uint64_t n = 12; n <= 15; ++n) {
        auto r = f.record(n, kRecordInUse);
        if (f.standard_information(*r, files, 0) || f.security(*r, sd_write) ||
            ntfs_attr_add_resident(&r->rec, kNTFSAttrData, nullptr, nullptr, 0, 0) || f.write(*r))
            return -1;
    }
    // Records never used yet, so every record of $MFT reads as one.
    for (uint64_t n = 16; n < kMftRecords; ++n) {
        if (n >= 24 && n <= 26) continue;
        auto r = f.record(n, 0);
        if (f.write(*r)) return -1;
    }

    const auto sds = security_stream(sd_read, sd_write);
    const auto sii = [&] {
        std::vector<uint8_t> e = view_entry(le32s({kSecIdRead}), sds_header(kHashRead, kSecIdRead, 0, 0x7C), 0);
        const auto w = view_entry(le32s({kSecIdWrite}), sds_header(kHashWrite, kSecIdWrite, 0x80, 0x7C), 0);
        append(e, w.data(), w.size());
        return index_root(0, 0x10, e, false);
    }();
    const auto sdh = [&] {
        std::vector<uint8_t> e =
            view_entry(le32s({kHashWrite, kSecIdWrite}), sds_header(kHashWrite, kSecIdWrite, 0x80, 0x7C), 4);
        const auto r = view_entry(le32s({kHashRead, kSecIdRead}), sds_header(kHashRead, kSecIdRead, 0, 0x7C), 4);
        append(e, r.data(), r.size());
        return index_root(0, 0x12, e, false);
    }();
    if (descriptor_hash(sd_read) != kHashRead || descriptor_hash(sd_write) != kHashWrite)
        return NTFS_ERROR(v, kNTFSErrorCorrupt);
    auto secure = f.record(9, kRecordInUse | kRecordViewIndex);
    if (f.standard_information(*secure, files | kViewIndexAttr, kSecIdWrite) ||
        f.file_name(*secure, 5, "$Secure", files | kViewIndexAttr, 0, 0) ||
        f.place(*secure, kNTFSAttrData, "$SDS", kSdsSize, sds.data()) ||
        ntfs_attr_add_resident(&secure->rec, kNTFSAttrIndexRoot, "$SDH", sdh.data(), uint32_t(sdh.size()), 0) ||
        ntfs_attr_add_resident(&secure->rec, kNTFSAttrIndexRoot, "$SII", sii.data(), uint32_t(sii.size()), 0) ||
        f.write(*secure))
        return -1;

    const auto defs = attribute_definitions();
    auto attrdef = f.record(4, kRecordInUse);
    if (f.standard_information(*attrdef, files, 0) ||
        f.file_name(*attrdef, 5, "$AttrDef", files, 4096, defs.size()) || f.security(*attrdef, sd_read) ||
        f.place(*attrdef, kNTFSAttrData, nullptr, defs.size(), defs.data()) || f.write(*attrdef))
        return -1;

    for (const auto& [reference, key] : f.root_names)
        if (ntfs_index_add(v, ref(5), reference, key.data(), uint32_t(key.size())) != 0) return -1;
    for (const auto& [reference, key] : f.names)
        if (ntfs_index_add(v, ref(11), reference, key.data(), uint32_t(key.size())) != 0) return -1;
    return 0;
}

}  // namespace

uint64_t ntfs_format_log_size(uint64_t s) {
    constexpr uint64_t MiB = 1ull << 20, piece = 16384;
    const auto raised = [&](uint64_t n) { return (n + piece - 1) / piece * piece; };
    if (s < 2 * MiB) return 256 * 1024;
    if (s < 4 * MiB) return 512 * 1024;
    if (s <= 200 * MiB) return 2 * MiB;
    if (s <= 400 * MiB) return raised(s / 100);
    if (s < (12ull << 30)) return raised(s / 200) + 2 * MiB;
    return 64 * MiB;
}

uint32_t ntfs_sid_parse(uint8_t* buffer, const char* text) {
    unsigned revision = 0;
    unsigned long long authority = 0;
    int used = 0;
    if (!text || std::sscanf(text, "S-%u-%llu%n", &revision, &authority, &used) != 2) return 0;
    uint32_t count = 0;
    const char* p = text + used;
    uint32_t subs[15];
    while (*p == '-' && count < 15) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p + 1, &end, 10);
        if (end == p + 1) return 0;
        subs[count++] = uint32_t(n);
        p = end;
    }
    if (*p) return 0;
    buffer[0] = uint8_t(revision);
    buffer[1] = uint8_t(count);
    for (int i = 0; i < 6; ++i) buffer[2 + i] = uint8_t(authority >> (8 * (5 - i)));
    for (uint32_t i = 0; i < count; ++i) put32(buffer + 8 + 4 * i, subs[i]);
    return 8 + 4 * count;
}

int ntfs_volume_format(ntfs_volume* v, cache* c, uint64_t offset, uint64_t size, const char* name) {
    ntfs_volume_release(v);
    *v = ntfs_volume();
    v->cache = c;
    v->offset = offset;
    v->size = size;
    const uint32_t disk_sector = c ? cache_sector_size(c) : 512;
    v->sector_size = disk_sector == 4096 ? 4096 : 512;
    v->cluster_size = kClusterSize;
    v->mft_record_size = v->sector_size == 4096 ? 4096 : 1024;
    if (!c || size < kMinimumBytes) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    v->total_sectors = size / v->sector_size - 1;
    v->num_clusters = v->total_sectors / (kClusterSize / v->sector_size);
    if (v->num_clusters > 0xFFFFFFFFull) return NTFS_ERROR(v, kNTFSErrorNotNTFS);
    v->log_empty = 1;
    v->log_state = kNTFSLogEmpty;
    v->boot_dirty = 1;
    v->upcase = static_cast<uint16_t*>(std::malloc(65536 * sizeof(uint16_t)));
    if (!v->upcase) return NTFS_ERROR(v, kNTFSErrorNoMemory);
    ntfs_upcase_generate(v->upcase);
    v->upcase_length = 65536;
    Format f;
    f.v = v;
    f.now = ntfs_nt_time_now();
    if (build(f, name) != 0) return -1;
    ntfs_volume_flush(v);
    if (v->boot_dirty || cache_flush(c) != 0) return NTFS_ERROR(v, kNTFSErrorIO);
    return ntfs_volume_open(v, c, offset, size, "w");
}
