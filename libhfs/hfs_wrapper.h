// The HFS wrapper around an HFS+ volume: a small HFS volume whose bad-block
// file holds the embedded volume, with a ReadMe for systems that cannot
// read HFS+. Its geometry for a wrapper size or for a wanted embedded size,
// and the writing of a new wrapper around space kept for the embedded volume.
#pragma once

#include <cstdint>

#include "libhfs/hfs_volume.h"

struct cache;

struct hfs_wrapper_layout {
    uint16_t wrapperBlocks;      // blocks of the wrapper's own files; the embedded volume's first block
    uint16_t embeddedBlocks;     // the embedded extent's length in wrapper blocks
    uint16_t firstBlockSector;   // 512-byte sector of the wrapper's allocation block 0
    uint16_t totalBlocks;        // allocation blocks of the wrapper
    uint32_t blockSize;          // wrapper allocation block size
    uint32_t embeddedBlockSize;  // allocation block size of the embedded volume
};

// The largest wrapper written without HFSOF_ALLOW_LARGE_WRAPPER, and the
// embedded size beyond which the size limits apply that cap.
inline constexpr uint64_t HFS_WRAPPER_MAX_BYTES = 274877644800ull;          // 256 GiB - 256 KiB
inline constexpr uint64_t HFS_WRAPPER_MAX_EMBEDDED_BYTES = 274856652800ull;

// The ReadMe of a new wrapper: MacRoman, carriage returns, two zero bytes after.
inline constexpr uint32_t HFS_WRAPPER_README_TEXT_BYTES = 584;
inline constexpr uint32_t HFS_WRAPPER_README_BYTES = 586;
extern const char* const hfs_wrapper_readme;

// The file whose bytes become the resource fork of the wrapper's "System"
// file. Unset, it is the program's "hfsbootdata" resource. Setting a path
// makes the next layout look at it again.
void hfs_set_boot_data_path(const char* path);

// first block sector x 512 + 1024 + total blocks x block size.
uint64_t hfs_wrapper_size(const hfs_wrapper_layout* layout);
// The layout of a wrapper of `bytes`. 0 / -1 (error 43 when the boot data
// cannot be found; a size too small for any wrapper records nothing).
int hfs_wrapper_compute_layout(uint64_t bytes, uint32_t embeddedBlockSize, uint32_t partitionBlockSize,
                               hfs_wrapper_layout* out);
// The smallest layout whose embedded extent holds `embeddedBytes`: one of
// exactly that length when there is one. 0 / -1 (error 41).
int hfs_wrapper_layout_for_embedded_size(uint64_t embeddedBytes, uint32_t embeddedBlockSize,
                                         uint32_t partitionBlockSize, hfs_wrapper_layout* out);
// Writes a wrapper of `bytes` at byte `offset` of the cache, its embedded
// extent left as it is, and answers it opened for writing, or null.
hfs_volume* hfs_wrapper_create(cache* c, uint64_t offset, uint64_t bytes, const char* volumeName,
                               uint32_t embeddedBlockSize, uint32_t partitionBlockSize);
// A wrapper whose own structures fail their check, written again in place
// around its embedded volume: when a wrapper of `bytes` at `offset` (for the
// embedded volume's block size and a partition block size from 512 to 4096
// bytes) puts the embedded volume where the header says it lies, with room
// for all of it. Only the wrapper's own placeholder files are written; the
// embedded volume is not touched. 0 / -1 (nothing written).
int hfs_wrapper_repair(cache* c, uint64_t offset, uint64_t bytes);
// Whether the wrapper at `offset` of `bytes` is one hfs_wrapper_repair
// writes again and needs it: its own structures do not open or fail the
// check a writable open runs, while its embedded volume opens and passes
// that check. Reads only. 1 / 0.
int hfs_wrapper_torn(cache* c, uint64_t offset, uint64_t bytes);
// The key order of the "Desktop DB" tree: every key compares equal.
int hfs_wrapper_desktop_compare(const void* a, uint32_t lengthA, const void* b, uint32_t lengthB, void* owner);
