// Run lists: decoding and encoding mapping pairs, and iterating the runs of
// one attribute extent or of a whole stream across its extents.
#pragma once

#include <cstdint>

struct ntfs_stream;
struct ntfs_record;
struct ntfs_volume;

constexpr uint64_t kNTFSSparseLCN = 0x7FFFFFFFFFFFFFFFull;

struct ntfs_run {
    uint64_t lcn;    // kNTFSSparseLCN for a sparse run
    uint64_t count;
};

// One mapping pair from `pairs`, using at most `room` bytes. Answers the
// bytes used, 0 at the end of the list (a 0 header or a count of 0), -1 when
// the pair runs past `room` or its header is impossible. The run's lcn holds
// the signed LCN change, or kNTFSSparseLCN.
int ntfs_run_decode(const uint8_t* pairs, uint32_t room, ntfs_run* run);
// Bytes written, 0 or -1 without room.
int ntfs_run_encode(const ntfs_run* run, uint8_t* buffer, uint32_t room, uint64_t previous_lcn);

struct ntfs_runs {
    ntfs_volume* volume = nullptr;
    ntfs_stream* stream = nullptr;    // none: one extent only
    const uint8_t* pairs = nullptr;
    uint32_t room = 0;
    uint32_t pos = 0;
    uint64_t vcn = 0;                 // first VCN of `run`
    uint64_t next_vcn = 0;            // VCN after `run`
    uint64_t extent_end = 0;          // last VCN + 1 of the current extent
    uint64_t total_clusters = 0;      // allocated clusters of the stream
    uint64_t lcn = 0;                 // running LCN
    ntfs_run run{};
    int error = 0;                    // set when the iteration ended on damage
};

// Iterators; NULL when the attribute is resident or malformed. The stream
// iterator starts at the first VCN of the extent that holds `vcn`.
ntfs_runs* ntfs_runs_open_attr(ntfs_volume* vol, const uint8_t* attr);
ntfs_runs* ntfs_runs_open(ntfs_stream* stream, uint64_t vcn);
// The next run, or NULL at the end (runs->error tells damage apart). Runs
// are bounded by their extent and by the volume; extents must follow each
// other with strictly increasing VCNs.
const ntfs_run* ntfs_runs_next(ntfs_runs* runs);
uint64_t ntfs_runs_vcn(const ntfs_runs* runs);
ntfs_runs* ntfs_runs_copy(const ntfs_runs* runs);
void ntfs_runs_free(ntfs_runs* runs);
