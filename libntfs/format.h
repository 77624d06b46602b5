// Writing a new, empty NTFS 3.1 volume over a partition: 4096-byte
// clusters, 1024-byte MFT records (4096 on disks of 4096-byte sectors),
// 4096-byte index blocks.
#pragma once

#include <cstdint>

struct cache;
struct ntfs_volume;

// Formats and leaves the volume open for writing (the caller closes it).
// The name is kept to 128 UTF-16 units, never half a surrogate pair. The
// partition must hold at least 8 MiB and at most 2^32 - 1 clusters.
// 0, or -1 with the last error.
int ntfs_volume_format(ntfs_volume* vol, struct cache* cache, uint64_t offset, uint64_t size, const char* name);

// Parses "S-1-5-32-544" into a binary SID; its length in bytes, 0 when the
// text is not a SID.
uint32_t ntfs_sid_parse(uint8_t* buffer, const char* text);

// The upper-case table of new volumes: 65536 entries, entry c the upper
// case of UTF-16 code unit c.
void ntfs_upcase_generate(uint16_t* table);
// The $LogFile size of a new volume of `bytes` bytes.
uint64_t ntfs_format_log_size(uint64_t bytes);
