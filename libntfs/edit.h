// Writing MFT records and editing attributes inside them, and the run-list
// builder. The records $MFTMirr holds are written there as well.
#pragma once

#include <cstdint>
#include <vector>

#include "libntfs/runs.h"

struct ntfs_record;
struct ntfs_stream;
struct ntfs_volume;

int ntfs_record_write(ntfs_volume* vol, uint32_t lo, int32_t hi, uint8_t* buffer);
int ntfs_record_write_back(ntfs_record* record);
// A multi-sector record written with its fix-ups applied (the caller's
// buffer is left as it was). Bytes written, or -1.
int32_t ntfs_stream_write_record(ntfs_stream* stream, uint64_t offset, const uint8_t* buffer, uint32_t length);

// Replaces the attribute's bytes from `offset` on by `length` bytes of data
// (zeros when data is NULL); the attribute's length becomes offset + length
// raised to a multiple of 8 and the rest of the record moves. -1 without room.
int ntfs_attr_replace_tail(ntfs_record* record, uint8_t* attr, uint32_t offset, const uint8_t* data, uint32_t length);
int ntfs_attr_check_room(ntfs_record* record, uint8_t* attr, uint32_t pairs_length);
int ntfs_attr_set_mapping_pairs(ntfs_record* record, uint8_t* attr, const uint8_t* data, uint32_t length);
// A resident value of a new length, its old bytes kept (or `data`), new bytes zero.
int ntfs_attr_resize_value(ntfs_record* record, uint8_t* attr, const uint8_t* data, uint32_t length);

// Mapping pairs of absolute runs, adjacent runs merged, with the end marker.
int ntfs_runs_encode_all(const std::vector<ntfs_run>& runs, std::vector<uint8_t>* out);

struct ntfs_runlist;
ntfs_runlist* ntfs_runlist_create(ntfs_volume* vol);
int ntfs_runlist_add(ntfs_runlist* builder, const ntfs_run* run);
int ntfs_runlist_finish(ntfs_runlist* builder, ntfs_record* record, uint8_t* attr);
int ntfs_runlist_store(ntfs_runlist* builder, ntfs_record* record, uint8_t* attr);

// Building records (the format): the first attribute of a type above `type`
// (or the end marker), NULL when the record is malformed.
uint8_t* ntfs_attr_insert_point(ntfs_record* record, uint32_t type);
// A resident attribute behind those of its type; 0, or -1 (14) without room.
int ntfs_attr_add_resident(ntfs_record* record, uint32_t type, const char* name, const void* value,
                           uint32_t length, uint8_t indexed);
// Fill markers of ntfs_attr_add_nonresident beside data and NULL (zeros).
extern const uint8_t* const kNTFSFillOnes;
extern const uint8_t* const kNTFSNoFill;
// A non-resident attribute of `size` bytes over `run` (NULL: one sparse
// run, flagged sparse outside record 8). With $Bitmap open a real run
// keeps its place when free, else takes another below its end, and is
// marked used once filled. 0, or -1 (14 no room, 10 no clusters, 5).
int ntfs_attr_add_nonresident(ntfs_record* record, uint32_t type, const char* name, const ntfs_run* run,
                              uint64_t size, const uint8_t* fill);
// Sets the record's bit in the $BITMAP of $MFT; 0, or -1 (9).
int ntfs_mft_bitmap_set(ntfs_volume* vol, uint32_t record);
