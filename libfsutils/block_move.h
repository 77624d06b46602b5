// Block mover: copies block ranges on one device straight through its raw
// device handle (not through the block cache), in pieces of up to 16 MiB,
// in the direction that never overwrites an overlapping source before it is
// read, with retries, a bad-block policy, optional read-back verification,
// extent walks and undo of a failed overlapping move.
#pragma once

#include <cstdint>

struct hv_fd;

enum {
    BMF_VERIFY = 0x1,
    BMF_UNDO_ON_FAILURE = 0x2,
    BMF_SKIP_BAD_BLOCKS = 0x4,
    BMF_ASK_BAD_BLOCKS = 0x8,
    BMF_NO_SYNC = 0x10,  // leave durability to the caller (who syncs once for many moves)
};

// Bad-block policy answers (0 counts as BMB_FAIL).
enum {
    BMB_SKIP = 1,   // skip bad blocks from now on (in this operation)
    BMB_FAIL = 2,
    BMB_RETRY = 3,
};

// Extent enumerator commands. The enumerator keeps a cursor between
// extents: NEXT_UP yields the extent above the cursor and steps over it,
// NEXT_DOWN the one below. An overlapping move to a higher address walks
// downward (START_DOWN, then NEXT_DOWN), any other move upward. When a move
// with BMF_UNDO_ON_FAILURE fails in an extent, the walk reverses: one step in
// the new direction passes the failed extent, and every extent moved before
// it is moved back.
enum {
    BME_NEXT_UP = 0,     // next extent upward
    BME_NEXT_DOWN = 1,   // next extent downward
    BME_START_UP = 2,    // position before the first extent (yields nothing)
    BME_START_DOWN = 3,  // position after the last extent (yields nothing)
};

// An extent in blocks from the start of the range; length 0 ends the walk,
// a length of all ones reaches to the end of the range.
struct block_move_extent {
    uint64_t start;
    uint64_t length;
};

typedef void (*block_move_extent_fn)(block_move_extent* extent, int command, void* user_data);
typedef void (*block_move_progress_fn)(uint64_t total_blocks, uint64_t blocks_done, void* user_data);
typedef int (*block_move_bad_block_fn)(void* user_data);

struct block_move_params {
    hv_fd* fd;
    uint32_t block_size;
    int flags;
    block_move_extent_fn extent_fn;
    void* extent_fn_user_data;
    block_move_progress_fn progress_fn;
    void* progress_fn_user_data;
    block_move_bad_block_fn bad_block_fn;
    void* bad_block_fn_user_data;
};

// Largest piece of one copy step.
inline constexpr uint32_t BLOCK_MOVE_MAX_PIECE = 16u * 1024 * 1024;

// Read or write `count` blocks at a byte offset. Answer the number of blocks
// moved (all of them, counting skipped bad blocks), a smaller count when the
// device ended (errno EIO for reads, ENOSPC for writes), or -1 with errno.
// The policy answer "skip" is recorded in params->flags.
int64_t block_read(block_move_params* params, void* buf, uint64_t count, uint64_t offset);
int64_t block_write(block_move_params* params, const void* buf, uint64_t count, uint64_t offset);

// Copies `count` blocks from byte offset `source` to byte offset
// `destination` (only the yielded extents when params has an extent
// function), then makes the result durable (fdatasync, unless BMF_NO_SYNC).
// 0, or -1 with errno.
int block_move(block_move_params* params, uint64_t source, uint64_t destination, uint64_t count);

// block_move with a parameter record made of these arguments and no
// bad-block function.
int block_move_simple(hv_fd* fd, uint32_t block_size, uint64_t source, uint64_t destination,
                      uint64_t count, int flags, block_move_extent_fn extent_fn,
                      void* extent_data, block_move_progress_fn progress_fn, void* progress_data);
