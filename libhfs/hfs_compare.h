// Key orders of the catalog and extents overflow trees of HFS, HFS+ and
// HFSX, the tables they use, and the key and record printers attached to
// each tree for the B-tree library's dumps.
//
// Keys are passed without their key length field, with the key's length in
// bytes, and are read big-endian. Nothing is read beyond that length: a name
// length is clamped to the key that holds it (31 bytes on HFS, 255 units on
// HFS+), and missing fixed fields read as 0.
#pragma once

#include <cstdint>

// (search key, its length, record key, its length, owner) -> <0, 0, >0.
typedef int (*hfs_key_compare_fn)(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB,
                                  void* context);
// (bytes, length): writes to standard output without a newline.
typedef void (*hfs_print_fn)(const void* bytes, uint32_t length);

// Key compare types of an HFSX catalog header.
inline constexpr uint8_t HFS_KEY_CASE_FOLDING = 0xCF;
inline constexpr uint8_t HFS_KEY_BINARY_COMPARE = 0xBC;

// Longest names a key can hold.
inline constexpr uint32_t HFS_MAX_NAME_BYTES = 31;
inline constexpr uint32_t HFSPLUS_MAX_NAME_UNITS = 255;

extern const uint16_t hfs_macroman_order[256];
extern const uint16_t hfs_fold_table_latin[256];
extern const uint16_t hfs_fold_table[];
extern const uint32_t hfs_fold_table_size;

int hfs_cat_key_compare_hfs(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB, void* context);
int hfs_cat_key_compare_hfsplus(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB,
                                void* context);
int hfs_cat_key_compare_hfsx(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB, void* context);
int hfs_ext_key_compare_hfs(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB, void* context);
int hfs_ext_key_compare_hfsplus(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB,
                                void* context);

// Case-insensitive order of two names of UTF-16 units stored big-endian
// (as in keys); a null name counts as empty.
int hfs_unicode_compare(const uint16_t* a, uint32_t lengthA, const uint16_t* b, uint32_t lengthB);
// HFS name order by MacRoman weights.
int hfs_macroman_compare(const uint8_t* a, uint32_t lengthA, const uint8_t* b, uint32_t lengthB);

void hfs_cat_key_print_hfs(const void* key, uint32_t length);
void hfs_cat_key_print_hfsplus(const void* key, uint32_t length);
void hfs_ext_key_print_hfs(const void* key, uint32_t length);
void hfs_ext_key_print_hfsplus(const void* key, uint32_t length);
void hfs_ext_record_print_hfs(const void* record, uint32_t length);
void hfs_ext_record_print_hfsplus(const void* record, uint32_t length);
void hfs_cat_record_print(const void* record, uint32_t length);
