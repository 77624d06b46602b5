// Files of a volume: reference-counted handles opened by parent and name or
// by catalog node ID, byte reads and writes of either fork through the block
// cache, growth by clumps and truncation, write-back of fork data into the
// catalog record, closing and deletion with the hard-link bookkeeping.
//
// Every mapped extent is checked against the volume before a transfer: a
// damaged record never makes the engine touch bytes outside it.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "libhfs/hfs_volume.h"

inline hfs_fork* hfs_file_fork(hfs_file* file, int resourceFork) {
    return resourceFork ? &file->resourceFork : &file->dataFork;
}

// Mode "r" reads, "+" adds writing, "w" writes, creates a missing file and
// truncates an existing one, "?" keeps a missing file from being an error.
// "w" takes three more arguments: u32 file type, u32 creator, u16 (passed as
// unsigned) Finder flags.
hfs_file* hfs_file_open(hfs_volume* vol, uint32_t parent, const char* name, const char* mode, ...);
hfs_file* hfs_file_openv(hfs_volume* vol, uint32_t parent, const char* name, const char* mode, va_list args);
hfs_file* hfs_file_open_cnid(hfs_volume* vol, uint32_t cnid, const char* mode);
// A writable handle that no catalog record names and no open-file list
// holds, whose data fork lives in its in-record extents only (it never
// overflows): space for a structure the header alone will name. Its record
// is never written; it is released by hfs_file_unlisted_free, which gives its
// data fork's blocks back when asked. Null when out of memory (error 1).
hfs_file* hfs_file_unlisted(hfs_volume* vol, uint32_t fileID, const char* name);
int hfs_file_unlisted_free(hfs_file* file, bool giveBlocksBack);
// An open handle of the ID with its count raised, or null.
hfs_file* hfs_file_lookup(hfs_volume* vol, uint32_t cnid);
void hfs_file_hash_insert(hfs_file* file);
int hfs_file_close(hfs_file* file);
int hfs_file_release(hfs_file* file);

// Bytes read (0 at or past the end, cut at the logical size) or -1.
int64_t hfs_read(hfs_file* file, int resourceFork, uint64_t offset, void* buffer, uint32_t length);
// `length` or -1; a write past the end grows the fork first.
int64_t hfs_write(hfs_file* file, int resourceFork, uint64_t offset, const void* buffer, uint32_t length);
int hfs_set_length(hfs_file* file, int resourceFork, uint64_t length, int noOverflow);
// 1 when blocks beyond the logical sizes were released, else 0.
int hfs_trim_extra(hfs_file* file);
int hfs_flush_file_metadata(hfs_file* file);
int hfs_file_delete(hfs_volume* vol, uint32_t parent, const char* name);
int hfs_file_is_journal(const hfs_file* file);
