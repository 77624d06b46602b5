// Attributes of MFT records: a bounded walk over a record's attributes, and
// finding one by type, name and VCN, following $ATTRIBUTE_LIST into
// extension records.
#pragma once

#include <cstdint>

struct ntfs_record;
struct ntfs_volume;

enum : uint32_t {
    kNTFSAttrStandardInformation = 0x10,
    kNTFSAttrAttributeList = 0x20,
    kNTFSAttrFileName = 0x30,
    kNTFSAttrVolumeName = 0x60,
    kNTFSAttrVolumeInformation = 0x70,
    kNTFSAttrData = 0x80,
    kNTFSAttrIndexRoot = 0x90,
    kNTFSAttrIndexAllocation = 0xA0,
    kNTFSAttrBitmap = 0xB0,
    kNTFSAttrEnd = 0xFFFFFFFF,
};

enum : uint16_t {
    kAttrCompressed = 0x0001,
    kAttrSparse = 0x8000,
};

// Record header fields.
inline uint16_t ntfs_record_flags(const uint8_t* rec) { return uint16_t(rec[22] | (rec[23] << 8)); }

// The first and following attribute of a record (never the end marker), or
// NULL at the end; *bad is set when the record's attributes are malformed
// (an attribute outside the bytes in use, a name or value outside its
// attribute, mapping pairs outside the attribute, impossible VCNs).
uint8_t* ntfs_attr_first(ntfs_record* record, int* bad);
uint8_t* ntfs_attr_next(ntfs_record* record, uint8_t* attr, int* bad);

// Finds the attribute of `type` (name: NULL any, length 0 unnamed) whose
// extent holds `vcn`, in the record or through its attribute list. Answers
// the attribute and, in *found, the record that holds it; NULL with the
// volume's last error set (13 not found through the list, 9 malformed).
uint8_t* ntfs_attr_find(ntfs_record* record, uint32_t type, const uint16_t* name, uint32_t name_length,
                        uint64_t vcn, ntfs_record** found);
uint8_t* ntfs_attr_find_utf8(ntfs_record* record, uint32_t type, const char* name, uint64_t vcn);

// Header fields of an attribute already checked by the walk.
inline uint32_t ntfs_attr_type(const uint8_t* a) { return uint32_t(a[0]) | (uint32_t(a[1]) << 8) | (uint32_t(a[2]) << 16) | (uint32_t(a[3]) << 24); }
inline uint32_t ntfs_attr_length(const uint8_t* a) { return uint32_t(a[4]) | (uint32_t(a[5]) << 8) | (uint32_t(a[6]) << 16) | (uint32_t(a[7]) << 24); }
inline bool ntfs_attr_resident(const uint8_t* a) { return a[8] == 0; }
inline uint16_t ntfs_attr_flags(const uint8_t* a) { return uint16_t(a[12] | (a[13] << 8)); }
inline uint16_t ntfs_attr_instance(const uint8_t* a) { return uint16_t(a[14] | (a[15] << 8)); }
uint32_t ntfs_attr_value_length(const uint8_t* a);
const uint8_t* ntfs_attr_value(const uint8_t* a);
uint64_t ntfs_attr_first_vcn(const uint8_t* a);
uint64_t ntfs_attr_last_vcn(const uint8_t* a);
uint64_t ntfs_attr_allocated_size(const uint8_t* a);
uint64_t ntfs_attr_data_size(const uint8_t* a);
uint64_t ntfs_attr_initialized_size(const uint8_t* a);
uint8_t ntfs_attr_compression_unit(const uint8_t* a);
// The mapping pairs of a non-resident attribute and the bytes they may use.
const uint8_t* ntfs_attr_mapping_pairs(const uint8_t* a, uint32_t* room);
// The attribute's name.
const uint8_t* ntfs_attr_name(const uint8_t* a, uint32_t* units);
