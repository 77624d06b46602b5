// Bringing a volume from the disk into a handle and back: open (header,
// journal, special files and trees, the check of a volume left in use, the
// in-use mark), the embedded volume of a wrapper, the header flush and close.
#pragma once

#include <cstdint>

#include "libhfs/hfs_volume.h"

// Opens the volume of `size` bytes at byte `offset` of the cache.
// `containerOffset` is the byte offset of the partition that holds it (the
// wrapper's offset for an embedded volume). `mode` is "r", "w" or "r+"; a
// "+" after the first letter also makes the handle writable. Null on
// failure, with nothing on disk changed but what a journal replay wrote.
hfs_volume* hfs_open(cache* c, uint64_t offset, uint64_t containerOffset, uint64_t size, const char* mode);
// The HFS+ volume inside an HFS wrapper, on the wrapper's cache; the wrapper
// stays open. Null with error 30 when `wrapper` is not a wrapper.
hfs_volume* hfs_open_embedded(hfs_volume* wrapper, const char* mode);
// Releases everything and, when writable, marks the volume cleanly
// unmounted. 0, or -1 when anything failed to reach the disk (the error is
// recorded; the handle is released either way). Null is ignored.
int hfs_close(hfs_volume* vol);
// While one lives, writable opens of this thread skip the checks of a
// volume's trees and extents (when `skip`): for a copy of a volume whose own
// writable open has made them.
class hfs_open_checks_skipped {
public:
    explicit hfs_open_checks_skipped(bool skip);
    ~hfs_open_checks_skipped();
    hfs_open_checks_skipped(const hfs_open_checks_skipped&) = delete;
    hfs_open_checks_skipped& operator=(const hfs_open_checks_skipped&) = delete;

private:
    bool previous_;
};
// Whether a writable open of the volume as its header stands would first
// run the consistency check (a volume left in use that its journal, if any,
// does not cover).
bool hfs_open_needs_check(const hfs_volume* vol);
// Whether the volume fails the check a writable open would run on it (the
// whole check for one left in use, its trees' for one marked clean). On any
// handle; nothing is written.
bool hfs_open_check_fails(hfs_volume* vol);
// The ordering point before a header write that changes the volume's size or
// where its catalog lies: every open file's catalog record, every dirty node
// of the trees and every cached write reach the disk and are synchronised,
// so that the header never names a state the disk does not yet hold. A
// read-only handle: nothing, 0. 0, or -1 with the error recorded.
int hfs_commit_barrier(hfs_volume* vol);
