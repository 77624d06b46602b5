// Key and record printers of the catalog and extents trees, for the B-tree
// library's node dumps. Each writes to standard output without a newline.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/text_conv.h"
#include "libhfs/hfs_compare.h"
#include "libhfs/hfs_error.h"

namespace {

const char kHfsFolderFormat[] =
    "kHFSFolderRecord {\n"
    "\tflags 0x%04x\n"
    "\tvalence %u\n"
    "\tfolderID %u\n"
    "\tcreateDate %u\n"
    "\tmodifyDate %u\n"
    "\tbackupDate %u\n"
    "\tuserInfo {\n"
    "\t  frRect { top %u, left %u, bottom %u, right %u}\n"
    "\t  frFlags %u\n"
    "\t  frLocation { v %u, h %u }\n"
    "\t  opaque 0x%04x }\n"
    "\tfinderInfo { %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x }\n"
    "\treserved { %08x %08x %08x %08x }}";

const char kPlusFolderFormat[] =
    "kHFSPlusFolderRecord {\n"
    "\tflags 0x%04x\n"
    "\tvalence %u\n"
    "\tfolderID %u\n"
    "\tcreateDate %u\n"
    "\tcontentModDate %u\n"
    "\tattributeModDate %u\n"
    "\taccessDate %u\n"
    "\tbackupDate %u\n"
    "\tbsdInfo {\n"
    "\t  ownerID %u\n"
    "\t  groupID %u\n"
    "\t  adminFlags %02x\n"
    "\t  ownerFlags %02x\n"
    "\t  fileMode %04x\n"
    "\t  special %u }\n"
    "\tuserInfo {\n"
    "\t  frRect { top %u, left %u, bottom %u, right %u}\n"
    "\t  frFlags %u\n"
    "\t  frLocation { v %u, h %u }\n"
    "\t  opaque 0x%04x }\n"
    "\tfinderInfo { %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x }\n"
    "\ttextEncoding %08x\n"
    "\tfolderCount %u }";

const char kHfsFileFormat[] =
    "kHFSFileRecord {\n"
    "\tflags 0x%04x\n"
    "\tfileType %02x\n"
    "\tuserInfo {\n"
    "\t  fdType %08x\n"
    "\t  fdCreator %08x\n"
    "\t  fdFlags %04x\n"
    "\t  fdLocation { v %u, h %u }\n"
    "\t  opaque %04x }\n"
    "\tfileID %u\n"
    "\tdataStartBlock %u\n"
    "\tdataLogicalSize %u\n"
    "\tdataPhysicalSize %u\n"
    "\trsrcStartBlock %u\n"
    "\trsrcLogicalSize %u\n"
    "\trsrcPhysicalSize %u\n"
    "\tcreateDate %u\n"
    "\tmodifyDate %u\n"
    "\tbackupDate %u\n"
    "\tfinderInfo { %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x }\n"
    "\tclumpSize %u\n"
    "\tdataExtents { <%u, %u> <%u, %u> <%u, %u> }\n"
    "\trsrcExtents { <%u, %u> <%u, %u> <%u, %u> }\n"
    "\treserved %08x }";

const char kPlusFileFormat[] =
    "kHFSPlusFileRecord {\n"
    "\tflags %04x\n"
    "\treserved1 %08x\n"
    "\tfileID %u\n"
    "\tcreateDate %u\n"
    "\tcontentModDate %u\n"
    "\tattributeModDate %u\n"
    "\taccessDate %u\n"
    "\tbackupDate %u\n"
    "\tbsdInfo {\n"
    "\t  ownerID %u\n"
    "\t  groupID %u\n"
    "\t  adminFlags %02x\n"
    "\t  ownerFlags %02x\n"
    "\t  fileMode %04x\n"
    "\t  special %u }\n"
    "\tuserInfo {\n"
    "\t  fdType %08x\n"
    "\t  fdCreator %08x\n"
    "\t  fdFlags %04x\n"
    "\t  fdLocation { v %u, h %u }\n"
    "\t  opaque %04x }\n"
    "\tfinderInfo { %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x\n"
    "\t             %02x %02x %02x %02x }\n"
    "\ttextEncoding %08x\n"
    "\treserved2 %08x\n"
    "\tdataFork {\n"
    "\t  logicalSize %llu\n"
    "\t  clumpSize %u\n"
    "\t  totalBlocks %u\n"
    "\t  extents { <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u> }}\n"
    "\tresourceFork {\n"
    "\t  logicalSize %llu\n"
    "\t  clumpSize %u\n"
    "\t  totalBlocks %u\n"
    "\t  extents { <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u>\n"
    "\t            <%u, %u> }}}";

// Bounded big-endian reads.
struct Bytes {
    const uint8_t* p;
    uint32_t length;
    uint64_t u8(uint32_t at) const { return p && at < length ? p[at] : 0; }
    uint64_t u16(uint32_t at) const { return u8(at) << 8 | u8(at + 1); }
    uint64_t u32(uint32_t at) const { return u16(at) << 16 | u16(at + 2); }
    uint64_t u64(uint32_t at) const { return u32(at) << 32 | u32(at + 4); }
};

struct Words {
    uint64_t w[80];
    uint32_t n = 0;
    void add(uint64_t v) { w[n++] = v; }
    void bytes(const Bytes& b, uint32_t at, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) add(b.u8(at + i));
    }
};

void print(const char* format, const Words& words) {
    std::fputs(hfs_format_words(format, words.w, words.n).c_str(), stdout);
}

void print_hex(const Bytes& b, uint32_t type) {
    std::printf("<type %4x> { ", type);
    for (uint32_t i = 0; i < b.length; ++i) std::printf("%02x ", unsigned(b.p[i]));
    std::printf("}");
}

// Finder user info of folders: frRect, frFlags, frLocation, opaque.
void folder_info(Words& w, const Bytes& b, uint32_t at) {
    for (uint32_t i = 0; i < 8; ++i) w.add(b.u16(at + 2 * i));
}

// BSD info: owner, group, admin flags, owner flags, mode, special.
void bsd_info(Words& w, const Bytes& b, uint32_t at) {
    w.add(b.u32(at));
    w.add(b.u32(at + 4));
    w.add(b.u8(at + 8));
    w.add(b.u8(at + 9));
    w.add(b.u16(at + 10));
    w.add(b.u32(at + 12));
}

// File user info: type, creator, Finder flags, location, opaque.
void file_info(Words& w, const Bytes& b, uint32_t at) {
    w.add(b.u32(at));
    w.add(b.u32(at + 4));
    w.add(b.u16(at + 8));
    w.add(b.u16(at + 10));
    w.add(b.u16(at + 12));
    w.add(b.u16(at + 14));
}

void plus_fork(Words& w, const Bytes& b, uint32_t at) {
    w.add(b.u64(at));
    w.add(b.u32(at + 8));
    w.add(b.u32(at + 12));
    for (uint32_t i = 0; i < 16; ++i) w.add(b.u32(at + 16 + 4 * i));
}

void print_plus_folder(const Bytes& b) {
    Words w;
    w.add(b.u16(2));
    w.add(b.u32(4));
    for (uint32_t at = 8; at <= 28; at += 4) w.add(b.u32(at));
    bsd_info(w, b, 32);
    folder_info(w, b, 48);
    w.bytes(b, 64, 16);
    w.add(b.u32(80));
    w.add(b.u32(84));
    print(kPlusFolderFormat, w);
}

void print_plus_file(const Bytes& b) {
    Words w;
    w.add(b.u16(2));
    w.add(b.u32(4));
    for (uint32_t at = 8; at <= 28; at += 4) w.add(b.u32(at));
    bsd_info(w, b, 32);
    file_info(w, b, 48);
    w.bytes(b, 64, 16);
    w.add(b.u32(80));
    w.add(b.u32(84));
    plus_fork(w, b, 88);
    plus_fork(w, b, 168);
    print(kPlusFileFormat, w);
}

void print_hfs_folder(const Bytes& b) {
    Words w;
    w.add(b.u16(2));
    w.add(b.u16(4));
    for (uint32_t at = 6; at <= 18; at += 4) w.add(b.u32(at));
    folder_info(w, b, 22);
    w.bytes(b, 38, 16);
    for (uint32_t at = 54; at <= 66; at += 4) w.add(b.u32(at));
    print(kHfsFolderFormat, w);
}

void print_hfs_file(const Bytes& b) {
    Words w;
    w.add(b.u8(2));
    w.add(b.u8(3));
    file_info(w, b, 4);
    w.add(b.u32(20));
    w.add(b.u16(24));
    w.add(b.u32(26));
    w.add(b.u32(30));
    w.add(b.u16(34));
    w.add(b.u32(36));
    w.add(b.u32(40));
    for (uint32_t at = 44; at <= 52; at += 4) w.add(b.u32(at));
    w.bytes(b, 56, 16);
    w.add(b.u16(72));
    for (uint32_t i = 0; i < 12; ++i) w.add(b.u16(74 + 2 * i));
    w.add(b.u32(98));
    print(kHfsFileFormat, w);
}

std::string utf8_name(const uint8_t* units, uint32_t count) {
    // Copied first: names inside a node need not be aligned.
    std::vector<uint16_t> aligned(count);
    std::memcpy(aligned.data(), units, 2 * size_t(count));
    std::string out(size_t(count) * 3 + 1, '\0');
    const uint32_t n = utf16_to_utf8(aligned.data(), count, out.data(), uint32_t(out.size()), 0);
    out.resize(n);
    return out;
}

// HFS+ name at `at`: u16 unit count, then the units, clamped to the bytes.
std::string plus_name(const Bytes& b, uint32_t at) {
    uint32_t n = uint32_t(b.u16(at));
    if (n > HFSPLUS_MAX_NAME_UNITS) n = HFSPLUS_MAX_NAME_UNITS;
    const uint32_t room = b.length > at + 2 ? (b.length - at - 2) / 2 : 0;
    if (n > room) n = room;
    return n ? utf8_name(b.p + at + 2, n) : std::string();
}

// HFS name at `at`: length byte, then up to 31 bytes, clamped to the bytes.
std::string hfs_name(const Bytes& b, uint32_t at) {
    uint32_t n = uint32_t(b.u8(at));
    if (n > HFS_MAX_NAME_BYTES) n = HFS_MAX_NAME_BYTES;
    const uint32_t room = b.length > at + 1 ? b.length - at - 1 : 0;
    if (n > room) n = room;
    return std::string(reinterpret_cast<const char*>(b.p) + at + 1, n);
}

}  // namespace

void hfs_cat_key_print_hfs(const void* key, uint32_t length) {
    const Bytes b{static_cast<const uint8_t*>(key), length};
    std::printf("{ parent %u, name \"%s\" }", unsigned(b.u32(1)), hfs_name(b, 5).c_str());
}

void hfs_cat_key_print_hfsplus(const void* key, uint32_t length) {
    const Bytes b{static_cast<const uint8_t*>(key), length};
    std::printf("{ parent %u, name \"%s\" }", unsigned(b.u32(0)), plus_name(b, 4).c_str());
}

void hfs_ext_key_print_hfs(const void* key, uint32_t length) {
    const Bytes b{static_cast<const uint8_t*>(key), length};
    std::printf("{ forkType 0x%x, fileID %u, startBlock %u }", unsigned(b.u8(0)), unsigned(b.u32(1)),
                unsigned(b.u16(5)));
}

void hfs_ext_key_print_hfsplus(const void* key, uint32_t length) {
    const Bytes b{static_cast<const uint8_t*>(key), length};
    std::printf("{ forkType 0x%x, fileID %u, startBlock %u }", unsigned(b.u8(0)), unsigned(b.u32(2)),
                unsigned(b.u32(6)));
}

void hfs_ext_record_print_hfs(const void* record, uint32_t length) {
    const Bytes b{static_cast<const uint8_t*>(record), length};
    std::printf("{ ");
    for (uint32_t i = 0; i < 3; ++i) std::printf("<%u, %u> ", unsigned(b.u16(4 * i)), unsigned(b.u16(4 * i + 2)));
    std::printf("}");
}

void hfs_ext_record_print_hfsplus(const void* record, uint32_t length) {
    const Bytes b{static_cast<const uint8_t*>(record), length};
    std::printf("{ ");
    for (uint32_t i = 0; i < 8; ++i) std::printf("<%u, %u> ", unsigned(b.u32(8 * i)), unsigned(b.u32(8 * i + 4)));
    std::printf("}");
}

// A record too short for its type's layout is shown as bytes.
void hfs_cat_record_print(const void* record, uint32_t length) {
    const Bytes b{static_cast<const uint8_t*>(record), length};
    const uint32_t type = uint32_t(b.u16(0));
    switch (type) {
    case 1:
        if (length >= 88) return print_plus_folder(b);
        break;
    case 2:
        if (length >= 248) return print_plus_file(b);
        break;
    case 3:
    case 4:
        if (length >= 10) {
            std::printf("%s {\n\treserved %d\n\tparentID %u\n\tnodeName \"%s\" }",
                        type == 3 ? "kHFSPlusFolderThreadRecord" : "kHFSPlusFileThreadRecord",
                        int(int16_t(b.u16(2))), unsigned(b.u32(4)), plus_name(b, 8).c_str());
            return;
        }
        break;
    case 0x0100:
        if (length >= 70) return print_hfs_folder(b);
        break;
    case 0x0200:
        if (length >= 102) return print_hfs_file(b);
        break;
    case 0x0300:
    case 0x0400:
        if (length >= 15) {
            std::printf("%s {\n\treserved { %08x %08x }\n\tparentID %u\n\tnodeName \"%s\" }",
                        type == 0x0300 ? "kHFSFolderThreadRecord" : "kHFSFileThreadRecord", unsigned(b.u32(2)),
                        unsigned(b.u32(6)), unsigned(b.u32(10)), hfs_name(b, 14).c_str());
            return;
        }
        break;
    default:
        break;
    }
    print_hex(b, type);
}
