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

// The MFT reference of `name` in the directory, or -1 when absent (the
// volume's last error tells damage apart: 0 when the name is just absent).
int64_t ntfs_dir_lookup(ntfs_volume* vol, uint32_t lo, int32_t hi, const char* name);

// Calls `fn` for every entry of the directory in index order with the
// entry's reference and its $FILE_NAME key (key_length bytes, checked to
// hold its name); a nonzero answer stops the walk. 0, or -1 on damage.
using ntfs_index_fn = int (*)(void* data, uint64_t reference, const uint8_t* key, uint32_t key_length);
int ntfs_index_walk(ntfs_volume* vol, uint64_t directory, ntfs_index_fn fn, void* data);
