// Directory indexes ($I30): finding a name through the index root and its
// index blocks under the volume's $UpCase collation, and a bounded in-order
// walk over a directory's entries.
#pragma once

#include <cstdint>
#include <vector>

struct ntfs_stream;
struct ntfs_volume;

struct ntfs_index_context {
    ntfs_volume* volume = nullptr;
    ntfs_stream* stream = nullptr;     // the index root or index allocation holding the node
    uint64_t node_offset = 0;          // byte offset of the node's record in the stream
    std::vector<uint8_t> node;         // the node's bytes as read (root value or index block)
    uint32_t entry = 0;                // offset of the entry in `node`
    uint64_t reference = 0;            // the entry's MFT reference
    const uint8_t* key = nullptr;      // the entry's $FILE_NAME key, inside `node`
    uint32_t key_length = 0;
    ntfs_stream* root = nullptr;
    ntfs_stream* allocation = nullptr;
};

// Name order: units mapped through $UpCase, shorter prefix first.
int ntfs_collate_names(const ntfs_volume* vol, const uint16_t* a, uint32_t a_length, const uint16_t* b,
                       uint32_t b_length);

ntfs_index_context* ntfs_index_lookup(ntfs_volume* vol, uint64_t directory, const uint16_t* name,
                                      uint32_t length);
// The write flag is accepted for the write side; reading never writes.
int ntfs_index_context_free(ntfs_index_context* context, int write);

// Inserts an entry for `key` (a $FILE_NAME value) before the first entry
// that sorts after it, in a node whose header is at `header` and whose room
// ends at `room_end`. 0, or -1 (9) without room.
int ntfs_index_node_insert(ntfs_volume* vol, uint8_t* header, const uint8_t* room_end, uint64_t reference,
                           const uint8_t* key);
// Adds an entry to the directory's index: to the root while it has no
// blocks (the root grows in its record), else to the block the lookup
// leads to. Nodes are never split: a full one fails with error 9.
int ntfs_index_add(ntfs_volume* vol, uint64_t directory, uint64_t reference, const uint8_t* key,
                   uint32_t key_length);

// The MFT reference of `name` in the directory, or -1 when absent (the
// volume's last error tells damage apart: 0 when the name is just absent).
int64_t ntfs_dir_lookup(ntfs_volume* vol, uint32_t lo, int32_t hi, const char* name);

// Calls `fn` for every entry of the directory in index order with the
// entry's reference and its $FILE_NAME key (key_length bytes, checked to
// hold its name); a nonzero answer stops the walk. 0, or -1 on damage.
using ntfs_index_fn = int (*)(void* data, uint64_t reference, const uint8_t* key, uint32_t key_length);
int ntfs_index_walk(ntfs_volume* vol, uint64_t directory, ntfs_index_fn fn, void* data);
