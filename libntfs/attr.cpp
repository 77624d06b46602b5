// Attributes: bounded walk, lookups by type, name and VCN, $ATTRIBUTE_LIST.
#include "libntfs/attr.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text_conv.h"
#include "libfsutils/cache.h"
#include "libntfs/file.h"
#include "libntfs/runs.h"
#include "libntfs/volume.h"

namespace {

constexpr uint64_t kMaxVCN = 1ull << 62;
constexpr uint32_t kMaxListBytes = 1u << 22;
constexpr uint32_t kListEntryMin = 26;

uint32_t in_use(const ntfs_record* r) {
    return std::min(ntfs_le32(r->data + 24), r->volume->mft_record_size);
}

// The attribute at `off`, NULL at the end marker; *bad when malformed.
uint8_t* check_at(ntfs_record* r, uint64_t off, int* bad) {
    *bad = 0;
    const uint32_t end = in_use(r);
    uint8_t* a = r->data + off;
    if (off + 4 > end) return *bad = 1, nullptr;
    if (ntfs_le32(a) == kNTFSAttrEnd) return nullptr;
    if (off + 16 > end) return *bad = 1, nullptr;
    const uint32_t len = ntfs_le32(a + 4);
    if (len < 24 || (len & 7) || off + len > end) return *bad = 1, nullptr;
    const uint32_t name_units = a[9], name_off = ntfs_le16(a + 10);
    if (name_units && uint64_t(name_off) + 2ull * name_units > len) return *bad = 1, nullptr;
    if (a[8] == 0) {
        const uint32_t value_len = ntfs_le32(a + 16), value_off = ntfs_le16(a + 20);
        if (value_off < 24 || value_off > len || value_len > len - value_off) return *bad = 1, nullptr;
        return a;
    }
    if (len < 64) return *bad = 1, nullptr;
    const uint64_t first = ntfs_le64(a + 16), last = ntfs_le64(a + 24);
    const bool empty = first == 0 && last == ~0ull;
    if (!empty && (first >= kMaxVCN || last >= kMaxVCN || last < first)) return *bad = 1, nullptr;
    const uint32_t pairs = ntfs_le16(a + 32);
    if (pairs < 64 || pairs > len) return *bad = 1, nullptr;
    if (first == 0 && (ntfs_le64(a + 40) >= kMaxVCN || ntfs_le64(a + 48) >= kMaxVCN)) return *bad = 1, nullptr;
    return a;
}

bool name_matches(const uint8_t* units, uint32_t count, const uint16_t* name, uint32_t name_length) {
    if (count != name_length) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (ntfs_le16(units + 2 * i) != name[i]) return false;
    return true;
}

// The attribute of the type and name whose extent holds `vcn` in one
// record; *bad on a malformed record.
uint8_t* find_in(ntfs_record* r, uint32_t type, const uint16_t* name, uint32_t name_length, uint64_t vcn, int* bad) {
    const uint64_t cs = r->volume->cluster_size;
    for (uint8_t* a = ntfs_attr_first(r, bad); a; a = ntfs_attr_next(r, a, bad)) {
        const uint32_t t = ntfs_attr_type(a);
        if (t < type) continue;
        if (t > type) break;
        if (name) {
            uint32_t units = 0;
            const uint8_t* n = ntfs_attr_name(a, &units);
            if (!name_matches(n, units, name, name_length)) continue;
        }
        if (ntfs_attr_resident(a)) return a;
        const uint64_t first = ntfs_le64(a + 16), last = ntfs_le64(a + 24);
        if (first <= vcn && vcn <= last && last != ~0ull) return a;
        if (first == 0 && vcn >= ntfs_attr_allocated_size(a) / cs) return a;
    }
    return nullptr;
}

// The value of an attribute of the base record (resident, or one extent of
// runs), at most kMaxListBytes.
int read_value(ntfs_volume* v, const uint8_t* a, std::vector<uint8_t>* out) {
    if (ntfs_attr_resident(a)) {
        out->assign(ntfs_attr_value(a), ntfs_attr_value(a) + ntfs_attr_value_length(a));
        return 0;
    }
    const uint64_t size = ntfs_attr_data_size(a);
    if (size > kMaxListBytes || size > ntfs_attr_allocated_size(a) || ntfs_attr_first_vcn(a) != 0)
        return NTFS_ERROR(v, kNTFSErrorCorrupt);
    out->assign(size_t(size), 0);
    ntfs_runs* it = ntfs_runs_open_attr(v, a);
    if (!it) return -1;
    const uint64_t cs = v->cluster_size;
    uint64_t done = 0;
    int rc = 0;
    while (done < size) {
        const ntfs_run* run = ntfs_runs_next(it);
        if (!run) {
            rc = NTFS_ERROR(v, kNTFSErrorCorrupt);
            break;
        }
        const uint64_t n = std::min(size - done, run->count * cs);
        if (run->lcn != kNTFSSparseLCN &&
            cache_read(v->cache, v->offset + run->lcn * cs, out->data() + done, uint32_t(n)) != 0) {
            rc = NTFS_ERROR(v, kNTFSErrorIO);
            break;
        }
        done += n;
    }
    ntfs_runs_free(it);
    return rc;
}

}  // namespace

uint32_t ntfs_attr_value_length(const uint8_t* a) { return ntfs_le32(a + 16); }
const uint8_t* ntfs_attr_value(const uint8_t* a) { return a + ntfs_le16(a + 20); }
uint64_t ntfs_attr_first_vcn(const uint8_t* a) { return ntfs_le64(a + 16); }
uint64_t ntfs_attr_last_vcn(const uint8_t* a) { return ntfs_le64(a + 24); }
uint64_t ntfs_attr_allocated_size(const uint8_t* a) { return ntfs_le64(a + 40); }
uint64_t ntfs_attr_data_size(const uint8_t* a) { return ntfs_le64(a + 48); }
uint64_t ntfs_attr_initialized_size(const uint8_t* a) { return ntfs_le64(a + 56); }
uint8_t ntfs_attr_compression_unit(const uint8_t* a) { return a[34]; }

const uint8_t* ntfs_attr_mapping_pairs(const uint8_t* a, uint32_t* room) {
    const uint32_t at = ntfs_le16(a + 32);
    *room = ntfs_attr_length(a) - at;
    return a + at;
}

const uint8_t* ntfs_attr_name(const uint8_t* a, uint32_t* units) {
    *units = a[9];
    return a + ntfs_le16(a + 10);
}

uint8_t* ntfs_attr_first(ntfs_record* r, int* bad) {
    const uint32_t end = ntfs_le32(r->data + 24);
    const uint32_t first = ntfs_le16(r->data + 20);
    if (end > r->volume->mft_record_size || first < 24 || first >= end) {
        *bad = 1;
        return nullptr;
    }
    return check_at(r, first, bad);
}

uint8_t* ntfs_attr_next(ntfs_record* r, uint8_t* a, int* bad) {
    return check_at(r, uint64_t(a - r->data) + ntfs_attr_length(a), bad);
}

uint8_t* ntfs_attr_find(ntfs_record* r, uint32_t type, const uint16_t* name, uint32_t name_length, uint64_t vcn,
                        ntfs_record** found) {
    ntfs_volume* v = r->volume;
    int bad = 0;
    if (uint8_t* a = find_in(r, type, name, name_length, vcn, &bad)) {
        if (found) *found = r;
        return a;
    }
    if (bad) {
        NTFS_ERROR(v, kNTFSErrorCorrupt);
        return nullptr;
    }
    if (type == kNTFSAttrAttributeList) {
        NTFS_QUIET_ERROR(v, kNTFSErrorNoAttribute);
        return nullptr;
    }
    const uint8_t* list_attr = find_in(r, kNTFSAttrAttributeList, nullptr, 0, 0, &bad);
    if (!list_attr) {
        ntfs_error(1, v, bad ? kNTFSErrorCorrupt : kNTFSErrorNoAttribute, __LINE__, __FILE__, nullptr);
        return nullptr;
    }
    std::vector<uint8_t> list;
    if (read_value(v, list_attr, &list) != 0) {
        ntfs_message("ntfs: problem reading attribute list stream\n");
        return nullptr;
    }
    // The last entry of the type and name starting at or below the VCN;
    // entries of one attribute must have strictly increasing VCNs.
    const uint8_t* pick = nullptr;
    uint64_t previous_vcn = 0;
    bool seen = false;
    for (size_t at = 0; at + kListEntryMin <= list.size();) {
        const uint8_t* e = list.data() + at;
        const uint32_t len = ntfs_le16(e + 4);
        if (len < kListEntryMin || at + len > list.size()) {
            NTFS_ERROR(v, kNTFSErrorCorrupt);
            return nullptr;
        }
        const uint32_t units = e[6], name_off = e[7];
        if (units && name_off + 2u * units > len) {
            NTFS_ERROR(v, kNTFSErrorCorrupt);
            return nullptr;
        }
        at += len;
        if (ntfs_le32(e) != type || (name && !name_matches(e + name_off, units, name, name_length))) continue;
        const uint64_t first = ntfs_le64(e + 8);
        if (name && seen && first <= previous_vcn) {
            NTFS_ERROR(v, kNTFSErrorCorrupt);
            return nullptr;
        }
        seen = true;
        previous_vcn = first;
        if (first <= vcn) pick = e;
    }
    if (!pick) {
        NTFS_QUIET_ERROR(v, kNTFSErrorNoAttribute);
        return nullptr;
    }
    const uint64_t ref = ntfs_le64(pick + 16);
    if ((ref & 0xFFFFFFFFFFFFull) == r->number) {
        NTFS_QUIET_ERROR(v, kNTFSErrorNoAttribute);
        return nullptr;
    }
    ntfs_record* e = ntfs_record_get_extension(r, ntfs_ref_lo(ref), ntfs_ref_hi(ref));
    if (!e) return nullptr;
    if ((ntfs_le64(e->data + 32) & 0xFFFFFFFFFFFFull) != r->number) {
        NTFS_ERROR(v, kNTFSErrorCorrupt);
        return nullptr;
    }
    uint8_t* a = find_in(e, type, name, name_length, vcn, &bad);
    if (!a) {
        ntfs_error(1, v, bad ? kNTFSErrorCorrupt : kNTFSErrorNoAttribute, __LINE__, __FILE__, nullptr);
        return nullptr;
    }
    if (found) *found = e;
    return a;
}

uint8_t* ntfs_attr_find_utf8(ntfs_record* r, uint32_t type, const char* name, uint64_t vcn) {
    if (!name) return ntfs_attr_find(r, type, nullptr, 0, vcn, nullptr);
    const size_t bytes = std::strlen(name);
    std::vector<uint16_t> units(bytes + 1);
    const uint32_t n = utf8_to_utf16(reinterpret_cast<const uint8_t*>(name), uint32_t(bytes), units.data(),
                                     uint32_t(units.size()), 1);
    return ntfs_attr_find(r, type, units.data(), n, vcn, nullptr);
}
