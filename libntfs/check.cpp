// Consistency check: one pass over the MFT rebuilding the cluster bitmap
// from the run lists (with the base references of extension records and
// the index roots of folders), then $Bitmap and $MFTMirr compared.
#include "libntfs/check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/text_conv.h"
#include "libntfs/attr.h"
#include "libntfs/edit.h"
#include "libntfs/file.h"
#include "libntfs/index.h"
#include "libntfs/runs.h"
#include "libntfs/volume.h"

namespace {

constexpr uint32_t kMaxMessages = 50;
constexpr uint32_t kPiece = 65536;
// The named system files, base records all; 12 to 15 may hold extensions of $MFT.
constexpr uint32_t kSystemRecords = 12;
constexpr uint32_t kMaxListBytes = 1u << 22;

struct Check {
    ntfs_volume* v;
    uint8_t repair;
    std::vector<uint8_t> bits;
    uint64_t records = 0;
    uint64_t used = 0;
    uint32_t messages = 0;
    int result = 0;
    // Damage beyond what repair mends, and records that could not be read
    // although they were written (their clusters may look unused).
    bool damaged = false;
    bool unreadable = false;
    uint64_t mirror_lcn = ~0ull;  // record 1's first run, where the boot sector names another place
    // Clusters of $Bitmap the volume's count needs: runs from here on that
    // reach past the end are a grow cut after $Bitmap took clusters behind
    // the old end, which repair drops first.
    uint64_t bitmap_vcns = 0;
    uint64_t middle = ~0ull;  // the middle cluster, where it is reserved

    void say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (++messages > kMaxMessages || !ntfs_debug_enabled(1)) return;
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
    }
    bool test_and_set(uint64_t c) {
        uint8_t& b = bits[c / 8];
        const uint8_t m = uint8_t(1u << (c % 8));
        const bool was = b & m;
        b |= m;
        return was;
    }
};

const char* type_name(uint32_t type) {
    switch (type) {
    case 0x10: return "Standard Info";
    case 0x20: return "Attribute List";
    case 0x30: return "Attribute File Name";
    case 0x40: return "Object ID";
    case 0x50: return "Security Descriptor";
    case 0x60: return "Volume Name";
    case 0x70: return "Volume Information";
    case 0x80: return "Data";
    case 0x90: return "Index Root";
    case 0xA0: return "Index Allocation";
    case 0xB0: return "Bitmap";
    case 0xC0: return "Reparse Point";
    case 0xD0: return "EA Information";
    case 0xE0: return "EA";
    case 0xF0: return "Property Set";
    case 0x100: return "Logged Utility Stream";
    default: return nullptr;
    }
}

void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}


// Bounded readers for the record print.
void print_hex(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n;) {
        uint32_t same = 1;
        while (i + same < n && p[i + same] == p[i]) ++same;
        if (same >= 16) {
            std::printf("%02x   (repeats for %u bytes)\n", p[i], same);
            i += same;
            continue;
        }
        std::printf("%02x ", p[i]);
        if (++i % 16 == 0 || i == n) std::printf("\n");
    }
}

uint32_t sid_length(const uint8_t* sid, uint32_t room) {
    if (room < 8) return 0;
    const uint32_t length = 8 + 4u * sid[1];
    return length <= room ? length : 0;
}

void print_acl(const uint8_t* acl, uint32_t room, const char* which) {
    if (room < 8) {
        std::printf("  bad length\n");
        return;
    }
    std::printf("  %s (rev: %u):\n", which, acl[0]);
    const uint32_t size = std::min<uint32_t>(ntfs_le16(acl + 2), room), count = ntfs_le16(acl + 4);
    uint32_t at = 8;
    for (uint32_t i = 0; i < count && at + 8 <= size; ++i) {
        const uint8_t* ace = acl + at;
        const uint32_t ace_size = ntfs_le16(ace + 2);
        if (ace_size < 8 || at + ace_size > size) break;
        std::printf("    type: %u, flags: %02x, mask: %08x%s, sid: ", ace[0], ace[1], ntfs_le32(ace + 4), "");
        if (sid_length(ace + 8, ace_size - 8)) ntfs_sid_print(ace + 8);
        std::printf("\n");
        at += ace_size;
    }
}

void print_security(const uint8_t* sd, uint32_t n) {
    if (n < 20) {
        std::printf("  bad length\n");
        return;
    }
    std::printf("  Control  : %04x\n", ntfs_le16(sd + 2));
    const uint32_t owner = ntfs_le32(sd + 4), group = ntfs_le32(sd + 8), sacl = ntfs_le32(sd + 12),
                   dacl = ntfs_le32(sd + 16);
    std::printf("  Owner    : ");
    if (owner && owner < n && sid_length(sd + owner, n - owner)) ntfs_sid_print(sd + owner);
    std::printf("\n  Group    : ");
    if (group && group < n && sid_length(sd + group, n - group)) ntfs_sid_print(sd + group);
    std::printf("\n");
    if (sacl && sacl < n) print_acl(sd + sacl, n - sacl, "SACL");
    if (dacl && dacl < n) print_acl(sd + dacl, n - dacl, "DACL");
}

void print_list(const uint8_t* list, uint32_t n) {
    for (uint32_t at = 0; at + 26 <= n;) {
        const uint8_t* e = list + at;
        const uint32_t length = ntfs_le16(e + 4);
        if (length < 26 || at + length > n) {
            std::printf("  bad length\n");
            return;
        }
        char name[512] = "";
        const uint32_t units = e[6], offset = e[7];
        if (units && offset + 2u * units <= length) {
            uint16_t u[255];
            std::memcpy(u, e + offset, 2u * units);
            utf16_to_utf8(u, units, name, sizeof name, 1);
        } else if (units) {
            std::snprintf(name, sizeof name, "%s", "(bad name)");
        }
        const uint32_t type = ntfs_le32(e);
        const char* tn = type_name(type);
        char other[16];
        std::snprintf(other, sizeof other, "0x%02x", type);
        std::printf("  type:%s name:%s vcn:%llu inode:%llx id:%u\n", tn ? tn : other, name,
                    static_cast<unsigned long long>(ntfs_le64(e + 8)),
                    static_cast<unsigned long long>(ntfs_le64(e + 16) & 0xFFFFFFFFFFFFull), ntfs_le16(e + 24));
        at += length;
    }
}

// The runs of one non-resident attribute; marks the record bad on damage.
void check_runs(Check& c, ntfs_record& r, uint8_t* a, bool* bad, bool* write) {
    ntfs_volume* v = c.v;
    uint32_t room = 0;
    const uint8_t* pairs = ntfs_attr_mapping_pairs(a, &room);
    const uint64_t first_vcn = ntfs_attr_first_vcn(a);
    uint64_t vcn = first_vcn, lcn = 0;
    bool sparse = false, first = true;
    const bool unnamed_data = ntfs_attr_type(a) == kNTFSAttrData && a[9] == 0 && first_vcn == 0;
    for (uint32_t pos = 0;;) {
        ntfs_run run{};
        const int n = ntfs_run_decode(pairs + pos, room - pos, &run);
        if (n < 0) {
            c.say("ntfs: MFT record %llu has invalid attribute\n", static_cast<unsigned long long>(r.number));
            *bad = true;
            return;
        }
        if (n == 0) break;
        pos += uint32_t(n);
        if (run.lcn == kNTFSSparseLCN) {
            sparse = true;
        } else {
            lcn += run.lcn;
            if (first && unnamed_data && r.number == 0 && lcn != ntfs_le64(v->boot + 48)) {
                c.say("ntfs: MFT inconsistent with boot file\n");
                *bad = true;
            }
            if (first && unnamed_data && r.number == 1) {
                // A resize cut between moving the mirror and writing the
                // boot sector leaves this; repair points the boot sector
                // at the mirror the record names.
                if (lcn != ntfs_le64(v->boot + 56)) {
                    c.say("ntfs: MFT inconsistent with boot file for mirror MFT%s\n", c.repair ? " (fixed)" : "");
                    c.mirror_lcn = lcn;
                    c.result = -1;
                }
                if (run.count * v->cluster_size < uint64_t(v->mirror_records) * v->mft_record_size) {
                    c.say("ntfs: MFT mirror file fragmented\n");
                    *bad = true;
                }
            }
            const bool past_end = int64_t(lcn) < 0 || lcn >= v->num_clusters || run.count > v->num_clusters - lcn;
            if (past_end && r.number == 6 && unnamed_data && vcn >= c.bitmap_vcns) {
                c.say("ntfs: bitmap reaches past the end of the volume\n");
                c.result = -1;
            } else if (past_end) {
                c.say("ntfs: data beyond end of disk\n");
                *bad = true;
            } else {
                c.used += run.count;
                bool overlap = false;
                for (uint64_t k = 0; k < run.count; ++k) overlap |= c.test_and_set(lcn + k);
                if (overlap) {
                    c.say("ntfs: overlapping extent\n");
                    *bad = true;
                }
            }
            first = false;
        }
        vcn += run.count;
    }
    const uint64_t last = ntfs_attr_last_vcn(a);
    if (vcn > first_vcn || last != ~0ull) {
        if (last + 1 != vcn) {
            c.say("ntfs: attribute end vcn inconsistent, should be %llu (is %llu)%s\n",
                  static_cast<unsigned long long>(vcn - 1), static_cast<unsigned long long>(last),
                  c.repair ? " (fixed)" : "");
            if (c.repair) {
                put64(a + 24, vcn - 1);
                *write = true;
            } else {
                *bad = true;
            }
        }
    }
    if (first_vcn == 0) {
        if (ntfs_attr_data_size(a) > ntfs_attr_allocated_size(a)) {
            c.say("ntfs: attribute real size bigger than allocated (%x)\n", ntfs_attr_type(a));
            *bad = true;
        }
        if (ntfs_attr_initialized_size(a) > ntfs_attr_data_size(a)) {
            c.say("ntfs: attribute initialised size bigger than real size (%x)\n", ntfs_attr_type(a));
            *bad = true;
        }
    }
    if (sparse && !(ntfs_attr_flags(a) & (kAttrSparse | kAttrCompressed)) && r.number != 8)
        c.say("ntfs: attribute %x of %llu has sparse runs but not marked as sparse or compressed\n",
              ntfs_attr_type(a), static_cast<unsigned long long>(r.number));
}

// An extension record must name an in-use base record whose attribute list
// names it back; it is never one of the named system files.
bool base_reference_holds(Check& c, uint64_t number, const uint8_t* data) {
    ntfs_volume* v = c.v;
    const uint64_t base = ntfs_le64(data + 32);
    if (base == 0) return true;
    const uint64_t base_number = base & 0xFFFFFFFFFFFFull;
    const uint16_t base_sequence = uint16_t(base >> 48);
    if (number < kSystemRecords || base_number >= c.records || base_number == number) return false;
    const int32_t hi = int32_t(uint32_t(ntfs_ref_hi(base_number)) | (uint32_t(base_sequence) << 16));
    ntfs_stream* list = ntfs_stream_open(v, ntfs_ref_lo(base_number), hi, kNTFSAttrAttributeList, nullptr);
    if (!list) return false;
    bool named = false;
    const uint64_t size = ntfs_stream_size(list);
    if (ntfs_le64(list->record->data + 32) == 0 && size <= kMaxListBytes) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (ntfs_stream_read(list, 0, bytes.data(), uint32_t(size)) == int32_t(size))
            for (uint64_t at = 0; at + 26 <= size && !named;) {
                const uint32_t length = ntfs_le16(bytes.data() + at + 4);
                if (length < 26 || at + length > size) break;
                const uint64_t ref = ntfs_le64(bytes.data() + at + 16);
                named = (ref & 0xFFFFFFFFFFFFull) == number &&
                        (uint16_t(ref >> 48) == 0 || uint16_t(ref >> 48) == ntfs_le16(data + 16));
                at += length;
            }
    }
    ntfs_stream_close(list);
    return named;
}

// The $I30 index root of a folder: the header and the entries of the root
// node must lie within the value, and children need an index allocation.
bool index_root_holds(ntfs_record& r) {
    static const uint16_t kI30[] = {'$', 'I', '3', '0'};
    int malformed = 0;
    const uint8_t* root = nullptr;
    bool allocation = false, list = false;
    for (uint8_t* a = ntfs_attr_first(&r, &malformed); a; a = ntfs_attr_next(&r, a, &malformed)) {
        const uint32_t type = ntfs_attr_type(a);
        if (type == kNTFSAttrAttributeList) list = true;
        if (type != kNTFSAttrIndexRoot && type != kNTFSAttrIndexAllocation) continue;
        uint32_t units = 0;
        const uint8_t* name = ntfs_attr_name(a, &units);
        if (units != 4 || std::memcmp(name, kI30, 8) != 0) continue;
        if (type == kNTFSAttrIndexAllocation) allocation = !ntfs_attr_resident(a);
        else if (ntfs_attr_resident(a)) root = a;
    }
    if (malformed) return true;  // reported as an invalid attribute
    if (!root) return list;      // may live in an extension record
    const uint8_t* value = ntfs_attr_value(root);
    const uint32_t length = ntfs_attr_value_length(root);
    if (length < 32) return false;
    const uint32_t block = ntfs_le32(value + 8);
    if (ntfs_le32(value) != kNTFSAttrFileName || ntfs_le32(value + 4) != 1 || block < 512 || block > 0x20000 ||
        (block & (block - 1)))
        return false;
    const uint8_t* node = value + 16;
    const uint32_t first = ntfs_le32(node), used = ntfs_le32(node + 4), room = ntfs_le32(node + 8);
    if (first < 16 || (first & 7) || used < first + 16 || used > room || uint64_t(room) + 16 > length) return false;
    bool children = false;
    for (uint32_t at = first;;) {
        if (at + 16 > used) return false;
        const uint8_t* e = node + at;
        const uint32_t size = ntfs_le16(e + 8), key = ntfs_le16(e + 10), flags = e[12];
        const uint32_t tail = (flags & 1) ? 8 : 0;
        if (size < 16 + tail || (size & 7) || at + size > used || 16u + key + tail > size) return false;
        if (!(flags & 2) && key < 66) return false;
        children |= (flags & 1) != 0;
        if (flags & 2) break;
        at += size;
    }
    return !children || allocation || list;
}

void check_record(Check& c, uint64_t number, uint8_t* data) {
    ntfs_volume* v = c.v;
    ntfs_record r;
    r.volume = v;
    r.number = number;
    r.data = data;
    bool bad = false, write = false;
    const uint16_t sequence = ntfs_le16(data + 16);
    if ((number == 0 && sequence != 1) || (number >= 1 && number <= 23 && sequence != number))
        c.say("ntfs: unexpected sequence number (%u) for %llu\n", unsigned(sequence),
              static_cast<unsigned long long>(number));
    const uint32_t in_use = ntfs_le32(data + 24), allocated = ntfs_le32(data + 28);
    if (in_use % 8) {
        c.say("ntfs: MFT file record not multiple of 8\n");
        bad = true;
    }
    if (allocated != v->mft_record_size) {
        c.say("ntfs: MFT file record allocated size is unexpected: %u (expected %u)\n", allocated, v->mft_record_size);
        bad = true;
    }
    if (in_use > allocated) {
        c.say("ntfs: MFT file record real size is > allocated (%u > %u)\n", in_use, allocated);
        bad = true;
    }
    int malformed = 0;
    uint8_t* last = nullptr;
    for (uint8_t* a = ntfs_attr_first(&r, &malformed); a; a = ntfs_attr_next(&r, a, &malformed)) {
        last = a;
        if (!ntfs_attr_resident(a)) check_runs(c, r, a, &bad, &write);
    }
    if (malformed) {
        c.say("ntfs: MFT record %llu has invalid attribute\n", static_cast<unsigned long long>(number));
        bad = true;
    } else {
        const uint32_t end = last ? uint32_t(last - data) + ntfs_attr_length(last) : ntfs_le16(data + 20);
        if (end + 8 != in_use || ntfs_le32(data + end) != kNTFSAttrEnd) {
            c.say("ntfs: MFT record size incorrect (%llu)\n", static_cast<unsigned long long>(number));
            bad = true;
        }
    }
    if (!base_reference_holds(c, number, data)) {
        c.say("ntfs: MFT record %llu has a bad base reference\n", static_cast<unsigned long long>(number));
        bad = true;
    }
    if (!bad && (ntfs_record_flags(data) & 2) && ntfs_le64(data + 32) == 0 && !index_root_holds(r)) {
        c.say("ntfs: folder %llu has a damaged index root\n", static_cast<unsigned long long>(number));
        bad = true;
    }
    if (bad) {
        if (c.messages <= kMaxMessages && ntfs_debug_enabled(1)) ntfs_record_dump(v, number);
        c.result = -1;
        c.damaged = true;
    }
    if (write && ntfs_record_write(v, uint32_t(number), int32_t(uint32_t(number >> 32)), data) != 0)
        ntfs_message("ntfs: failed to write fixed MFT record back\n");
}

// The root folder's index: a walk over all its entries, and the system
// files found in it by name, as drivers find $Secure and $Extend at mount.
void check_root_index(Check& c) {
    ntfs_volume* v = c.v;
    static const char* const kNames[] = {"$MFT",   "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", nullptr,
                                         "$Bitmap", "$Boot",   "$BadClus", "$Secure", "$UpCase",  "$Extend"};
    uint8_t info[12] = {};
    // Before version 3.0 records 9 and up held other files.
    const uint32_t count = ntfs_volume_read_information(v, info) == 0 && info[8] >= 3 ? 12 : 9;
    bool sound = ntfs_index_walk(v, 5, [](void*, uint64_t, const uint8_t*, uint32_t) { return 0; }, nullptr) == 0;
    for (uint32_t k = 0; k < count && sound; ++k) {
        if (!kNames[k]) continue;
        const int64_t ref = ntfs_dir_lookup(v, 5, 0, kNames[k]);
        sound = ref >= 0 && (uint64_t(ref) & 0xFFFFFFFFFFFFull) == k;
    }
    if (sound) return;
    c.say("ntfs: the root folder's index is damaged\n");
    c.result = -1;
    c.damaged = true;
}

// Whether $Bitmap has runs past the end at VCNs from `vcns` on, which the
// volume's count does not need: a grow cut after $Bitmap took clusters
// behind the old end. With `cut`, they are dropped (their bits are filler
// bits) and the stream ends with the clusters the count needs.
bool bitmap_overhang(ntfs_volume* v, uint64_t vcns, bool cut) {
    ntfs_record* holder = nullptr;
    uint8_t* a = ntfs_attr_find(v->bitmap->record, kNTFSAttrData, nullptr, 0, 0, &holder);
    // The runs may name clusters past the volume: they are read, not used.
    const uint64_t limit = v->run_limit;
    v->run_limit = 1ull << 48;
    ntfs_runs* it = a && !ntfs_attr_resident(a) && ntfs_attr_first_vcn(a) == 0 ? ntfs_runs_open_attr(v, a) : nullptr;
    std::vector<ntfs_run> kept;
    uint64_t vcn = 0;
    bool past = false;
    while (const ntfs_run* r = it ? ntfs_runs_next(it) : nullptr) {
        if (vcn < vcns) kept.push_back({r->lcn, std::min(r->count, vcns - vcn)});
        else past |= r->lcn != kNTFSSparseLCN && r->lcn + r->count > v->num_clusters;
        vcn += r->count;
    }
    v->run_limit = limit;
    if (!it) return false;
    const int error = it->error;
    ntfs_runs_free(it);
    if (error || !past || !cut) return past && !error;
    std::vector<uint8_t> pairs;
    const uint64_t bytes = std::min(ntfs_attr_data_size(a), vcns * v->cluster_size);
    if (ntfs_runs_encode_all(kept, &pairs) != 0 || ntfs_attr_set_mapping_pairs(holder, a, pairs.data(), uint32_t(pairs.size())) != 0) {
        ntfs_message("ntfs: couldn't cut the bitmap back\n");
        return true;
    }
    put64(a + 24, vcns - 1);
    put64(a + 40, vcns * v->cluster_size);
    put64(a + 48, bytes);
    put64(a + 56, std::min(ntfs_attr_initialized_size(a), bytes));
    if (ntfs_record_write_back(holder) != 0) ntfs_message("ntfs: couldn't cut the bitmap back\n");
    else ntfs_message("ntfs: bitmap reached past the end of the volume (fixed)\n");
    return true;
}

void compare_bitmap(Check& c) {
    ntfs_volume* v = c.v;
    std::vector<uint8_t> disk(kPiece);
    uint32_t wrong = 0;
    for (uint64_t at = 0; at < c.bits.size();) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kPiece, c.bits.size() - at));
        if (ntfs_stream_read(v->bitmap, at, disk.data(), n) != int32_t(n)) {
            c.result = -1;
            return;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (disk[i] == c.bits[at + i]) continue;
            c.result = -1;
            // A cluster a file uses marked free is damage no cut resize
            // leaves; clusters marked that no file uses, filler bits and
            // the middle cluster it gives back are not.
            if (const uint8_t missing = uint8_t(c.bits[at + i] & ~disk[i]))
                for (uint32_t b = 0; b < 8; ++b) {
                    const uint64_t cluster = (at + i) * 8 + b;
                    if ((missing >> b) & 1 && cluster < v->num_clusters && cluster != c.middle) c.damaged = true;
                }
            if (++wrong <= kMaxMessages)
                ntfs_message("ntfs: bitmap inconsistent at offset %llu, is %02x, should be %02x\n",
                             static_cast<unsigned long long>(at + i), disk[i], c.bits[at + i]);
            if (wrong == kMaxMessages) ntfs_message("ntfs: more bitmap errors follow\n");
            if (c.repair && ntfs_stream_write(v->bitmap, at + i, &c.bits[at + i], 1) != 1)
                ntfs_message("ntfs: warning: failed to write fix to bitmap\n");
        }
        at += n;
    }
}

void compare_mirror(Check& c) {
    ntfs_volume* v = c.v;
    ntfs_stream* mirror = ntfs_stream_open(v, 1, 0, kNTFSAttrData, "");
    if (!mirror) {
        ntfs_message("ntfs: failed to open mirror MFT\n");
        c.result = -1;
        c.damaged = true;
        return;
    }
    const uint32_t bytes = v->mirror_records * v->mft_record_size;
    if (ntfs_stream_size(mirror) < bytes) {
        ntfs_message("ntfs: MFT mirror file too small\n");
        c.result = -1;
        c.damaged = true;
    } else {
        std::vector<uint8_t> a(bytes), b(bytes);
        if (ntfs_stream_read(v->mft, 0, a.data(), bytes) != int32_t(bytes) ||
            ntfs_stream_read(mirror, 0, b.data(), bytes) != int32_t(bytes)) {
            ntfs_message("ntfs: failed to read MFT or MFT mirror for comparison\n");
            c.result = -1;
            c.damaged = true;
        } else if (a != b) {
            ntfs_message("ntfs: MFT mirror inconsistent\n");
            c.result = -1;
            if (c.repair && ntfs_stream_write(mirror, 0, a.data(), bytes) != int32_t(bytes))
                ntfs_message("ntfs: couldn't fix MFT mirror (%d)\n", v->last_error);
        }
    }
    ntfs_stream_close(mirror);
}

}  // namespace

int ntfs_volume_check(ntfs_volume* v, uint8_t repair) { return ntfs_volume_check_findings(v, repair, nullptr); }

int ntfs_volume_check_findings(ntfs_volume* v, uint8_t repair, ntfs_check_findings* findings) {
    if (findings) *findings = ntfs_check_findings{};
    // Repairs reach the disk in order, each record and boot sector alone.
    struct Ordered {
        ntfs_volume* v;
        uint8_t was;
        ~Ordered() { v->ordered = was; }
    } ordered{v, v->ordered};
    if (repair) v->ordered = 1;
    const uint64_t bitmap_vcns = ((((v->num_clusters + 7) / 8 + 7) & ~7ull) + v->cluster_size - 1) / v->cluster_size;
    const bool overhang = bitmap_overhang(v, bitmap_vcns, repair);
    const uint64_t size = ntfs_stream_size(v->bitmap);
    if (size == ~0ull || size < (v->num_clusters + 7) / 8) {
        ntfs_message("ntfs: bitmap too small\n");
        return -1;
    }
    if (size % 8) {
        ntfs_message("ntfs: bitmap not multiple of 8 bytes\n");
        return -1;
    }
    // A $Bitmap far beyond what the partition could need is damage, and
    // would make the walk below as long as it is. One sized for a larger
    // count than the boot sector's is what a shrink cut after its boot
    // sector leaves, or a grow cut before it.
    const uint64_t clusters = std::max<uint64_t>(v->num_clusters, v->size / v->cluster_size);
    const uint64_t need = ((clusters + 7) / 8 + 7) & ~7ull;
    if (size > need + std::max<uint64_t>(v->cluster_size, 65536)) {
        ntfs_message("ntfs: bitmap too large\n");
        if (findings) findings->mendable = overhang && !repair;
        return -1;
    }
    Check c{v, repair, std::vector<uint8_t>(size_t(size), 0)};
    c.bitmap_vcns = bitmap_vcns;
    v->used_clusters = 0;
    const uint32_t rs = v->mft_record_size;
    std::vector<uint8_t> record(std::max<uint32_t>(rs, 65536));
    // Records as far as $MFT holds initialised data, and never more than
    // the volume could hold.
    uint64_t records = ntfs_stream_size(v->mft);
    {
        ntfs_record* holder = nullptr;
        const uint8_t* a = ntfs_attr_find(v->mft->record, kNTFSAttrData, nullptr, 0, 0, &holder);
        if (a && !ntfs_attr_resident(a)) records = std::min(records, ntfs_attr_initialized_size(a));
    }
    records = std::min(records, v->num_clusters * v->cluster_size) / rs;
    c.records = records;
    for (uint64_t number = 0; number < records; ++number) {
        if (ntfs_stream_read_record(v->mft, number * rs, record.data(), rs, kNTFSMagicFile) < 0) {
            const int e = v->last_error;
            if (e == kNTFSErrorFixup || e == kNTFSErrorBadMagic) {
                // A record never written reads as zeros; any other may
                // have named clusters.
                if (e == kNTFSErrorFixup || ntfs_le32(record.data()) != 0) c.unreadable = true;
                continue;
            }
            if (e == kNTFSErrorShortRead) break;
            return -1;
        }
        if (!(ntfs_le16(record.data() + 22) & 1)) continue;
        check_record(c, number, record.data());
    }
    if (c.messages > kMaxMessages && ntfs_debug_enabled(1))
        std::fprintf(stderr, "ntfs: there were an additional %u messages that have not been reported\n",
                     c.messages - kMaxMessages);
    for (uint64_t bit = v->num_clusters; bit < size * 8 && bit % 8; ++bit) c.test_and_set(bit);
    if (v->num_clusters < size * 8)
        std::memset(c.bits.data() + (v->num_clusters + 7) / 8, 0xFF, size_t(size - (v->num_clusters + 7) / 8));
    if (v->size <= v->total_sectors * v->sector_size) {
        c.middle = v->num_clusters / 2;
        if (c.test_and_set(v->num_clusters / 2)) {
            ntfs_message("ntfs: middle cluster in use by file\n");
            c.result = -1;
            c.damaged = true;
        } else {
            ++c.used;
        }
    }
    if (c.repair && c.mirror_lcn != ~0ull && !c.damaged) {
        put64(v->boot + 56, c.mirror_lcn);
        if (ntfs_volume_write_boot(v) != 0) ntfs_message("ntfs: couldn't fix the boot sector's mirror place\n");
    }
    check_root_index(c);
    compare_bitmap(c);
    compare_mirror(c);
    v->used_clusters = c.used;
    if (findings) findings->mendable = c.result != 0 && !c.damaged && !c.unreadable;
    return c.result;
}

uint64_t ntfs_volume_used_clusters(ntfs_volume* v) {
    if (v->used_clusters == 0 && ntfs_volume_check(v, 0) != 0) return 0;
    return v->used_clusters;
}

void ntfs_sid_print(const uint8_t* sid) {
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
    std::printf("S-%u-%llu", sid[0], static_cast<unsigned long long>(authority));
    for (uint32_t i = 0; i < sid[1]; ++i) std::printf("-%u", ntfs_le32(sid + 8 + 4 * i));
}

void ntfs_acl_print(const uint8_t* acl) { print_acl(acl, ntfs_le16(acl + 2), "ACL"); }

void ntfs_record_dump(ntfs_volume* v, uint64_t number) {
    std::vector<uint8_t> data(v->mft_record_size);
    if (ntfs_stream_read_record(v->mft, number * v->mft_record_size, data.data(), v->mft_record_size,
                                kNTFSMagicFile) < 0) {
        ntfs_message("ntfs: failed to read MFT record\n");
        return;
    }
    const uint8_t* d = data.data();
    std::printf("MFT record %llu\n", static_cast<unsigned long long>(number));
    std::printf("Update Sequence Offset   : %u\n", ntfs_le16(d + 4));
    std::printf("Update Sequence Size     : %u\n", ntfs_le16(d + 6));
    std::printf("Log File Sequence Number : %llu\n", static_cast<unsigned long long>(ntfs_le64(d + 8)));
    std::printf("Sequence Number          : %u\n", ntfs_le16(d + 16));
    std::printf("Hard Link Count          : %u\n", ntfs_le16(d + 18));
    std::printf("Attribute Offset         : %u\n", ntfs_le16(d + 20));
    std::printf("Flags                    : %04x\n", ntfs_le16(d + 22));
    std::printf("-- Attributes --\n");
    ntfs_record r;
    r.volume = v;
    r.number = number;
    r.data = data.data();
    int bad = 0;
    for (uint8_t* a = ntfs_attr_first(&r, &bad); a; a = ntfs_attr_next(&r, a, &bad)) {
        const uint32_t type = ntfs_attr_type(a);
        const char* name = type_name(type);
        char other[16];
        std::snprintf(other, sizeof other, "0x%02x", type);
        std::printf("%04u: %s (%u)%s\n", unsigned(a - data.data()), name ? name : other, type,
                    ntfs_attr_resident(a) ? (a[22] ? " (indexed)" : "") : "  Non resident!");
        if (ntfs_attr_resident(a)) {
            const uint8_t* value = ntfs_attr_value(a);
            const uint32_t n = ntfs_attr_value_length(a);
            if (type == kNTFSAttrAttributeList) print_list(value, n);
            else if (type == 0x50) print_security(value, n);
            else print_hex(value, n);
            continue;
        }
        std::printf("  Real: %llu, Allocated: %llu, Initialised: %llu\n",
                    static_cast<unsigned long long>(ntfs_attr_data_size(a)),
                    static_cast<unsigned long long>(ntfs_attr_allocated_size(a)),
                    static_cast<unsigned long long>(ntfs_attr_initialized_size(a)));
        std::printf("  Start VCN: %llu, End VCN: %llu\n", static_cast<unsigned long long>(ntfs_attr_first_vcn(a)),
                    static_cast<unsigned long long>(ntfs_attr_last_vcn(a)));
        uint32_t room = 0;
        const uint8_t* pairs = ntfs_attr_mapping_pairs(a, &room);
        uint64_t lcn = 0;
        for (uint32_t pos = 0, k = 0; k < 4096; ++k) {
            ntfs_run run{};
            const int n = ntfs_run_decode(pairs + pos, room - pos, &run);
            if (n <= 0) break;
            pos += uint32_t(n);
            if (run.lcn != kNTFSSparseLCN) lcn += run.lcn;
            const uint64_t shown = run.lcn == kNTFSSparseLCN ? ~0ull : lcn;
            std::printf("  %llu - %llu (%llu)\n", static_cast<unsigned long long>(shown),
                        static_cast<unsigned long long>(shown + run.count - 1),
                        static_cast<unsigned long long>(run.count));
        }
    }
    if (bad) std::printf("  bad length\n");
}
