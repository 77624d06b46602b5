// The consistency check of an open volume: every MFT record's runs against
// $Bitmap, base references and folder index roots, the records $MFTMirr
// holds against $MFT, and the used-cluster count.
#pragma once

#include <cstdint>

struct ntfs_volume;

// 0 when consistent, -1 otherwise; recounts the volume's used clusters.
// With repair, what can be corrected is written back.
int ntfs_volume_check(ntfs_volume* vol, uint8_t repair);

struct ntfs_check_findings {
    // Everything found is what a cut resize can leave and repair mends:
    // clusters marked in $Bitmap that no file uses, filler bits, $MFTMirr's
    // copy of the records or the boot sector's idea of its place, $Bitmap
    // reaching past the end; no record damaged, none unreadable, and no
    // cluster a file uses marked free.
    bool mendable = false;
};
int ntfs_volume_check_findings(ntfs_volume* vol, uint8_t repair, ntfs_check_findings* findings);
// Prints one MFT record to standard output: header, attributes, runs,
// attribute-list entries, security descriptors and resident values.
void ntfs_record_dump(ntfs_volume* vol, uint64_t number);
// "S-%u-%llu" and "-%u" per sub-authority; the SID must be whole.
void ntfs_sid_print(const uint8_t* sid);
// Each ACE of an ACL whose size field is within its buffer.
void ntfs_acl_print(const uint8_t* acl);
