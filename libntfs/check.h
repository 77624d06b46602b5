// The consistency check of an open volume: every MFT record's runs against
// $Bitmap, the first records against $MFTMirr, and the used-cluster count.
#pragma once

#include <cstdint>

struct ntfs_volume;

// 0 when consistent, -1 otherwise; recounts the volume's used clusters.
// With repair, what can be corrected is written back.
int ntfs_volume_check(ntfs_volume* vol, uint8_t repair);
// Prints one MFT record to standard output.
void ntfs_record_dump(ntfs_volume* vol, uint64_t number);
