// Directory indexes: lookups and in-order walks over $I30, bounded in depth
// and refusing any index block reached twice.
#include "libntfs/index.h"

#include <cstring>
#include <new>
#include <set>

#include "base/text_conv.h"
#include "libntfs/attr.h"
#include "libntfs/edit.h"
#include "libntfs/file.h"
#include "libntfs/volume.h"

namespace {

constexpr uint32_t kMaxNode = 0x20000;
constexpr int kMaxDepth = 32;
constexpr uint32_t kRootHeader = 16;
constexpr uint32_t kBlockHeader = 24;

struct Index {
    ntfs_volume* v = nullptr;
    ntfs_stream* root = nullptr;
    ntfs_stream* allocation = nullptr;
    uint32_t block_size = 0;
    uint32_t vcn_unit = 0;
    std::set<uint64_t> visited;

    ~Index() {
        ntfs_stream_close(allocation);
        ntfs_stream_close(root);
    }
};

// One node as read: its bytes, and the range its entries occupy.
struct Node {
    std::vector<uint8_t> bytes;
    uint64_t offset = 0;   // of an index block in the allocation stream
    bool is_root = true;
    uint32_t begin = 0, end = 0;
};

struct Entry {
    uint32_t at, length, key_length;
    uint8_t flags;
    uint64_t child;
    const uint8_t* key;
};

int corrupt(ntfs_volume* v) { return NTFS_ERROR(v, kNTFSErrorCorrupt); }

// Checks the node header at `header`; sets the entry range.
int set_range(Index& ix, Node& n, uint32_t header) {
    const uint8_t* h = n.bytes.data() + header;
    const uint32_t first = ntfs_le32(h), used = ntfs_le32(h + 4);
    if (used > kMaxNode || used < first || first < 16 || uint64_t(header) + used > n.bytes.size())
        return corrupt(ix.v);
    n.begin = header + first;
    n.end = header + used;
    return 0;
}

int open_root(Index& ix, ntfs_volume* v, uint64_t directory, Node& n) {
    ix.v = v;
    ix.root = ntfs_stream_open(v, ntfs_ref_lo(directory), ntfs_ref_hi(directory), kNTFSAttrIndexRoot, "$I30");
    if (!ix.root) return -1;
    const uint64_t size = ntfs_stream_size(ix.root);
    if (size < 32 || size > kMaxNode) return corrupt(v);
    n.bytes.resize(size_t(size));
    if (ntfs_stream_read(ix.root, 0, n.bytes.data(), uint32_t(size)) != int32_t(size)) return corrupt(v);
    const uint8_t* r = n.bytes.data();
    ix.block_size = ntfs_le32(r + 8);
    if (ntfs_le32(r) != kNTFSAttrFileName || ntfs_le32(r + 4) != 1 || ix.block_size > kMaxNode) return corrupt(v);
    ix.vcn_unit = ix.block_size >= v->cluster_size ? v->cluster_size : 512;
    return set_range(ix, n, kRootHeader);
}

int read_block(Index& ix, uint64_t vcn, Node& n) {
    ntfs_volume* v = ix.v;
    if (!ix.visited.insert(vcn).second) return corrupt(v);  // a cycle, or two parents
    if (ix.block_size < 512 || (ix.block_size & (ix.block_size - 1))) return corrupt(v);
    if (!ix.allocation) {
        ix.allocation = ntfs_stream_open(v, uint32_t(ix.root->number), int32_t(uint32_t(ix.root->number >> 32)),
                                         kNTFSAttrIndexAllocation, "$I30");
        if (!ix.allocation) return corrupt(v);
    }
    if (vcn > (~0ull >> 1) / ix.vcn_unit) return corrupt(v);
    n.is_root = false;
    n.offset = vcn * ix.vcn_unit;
    n.bytes.assign(ix.block_size, 0);
    if (ntfs_stream_read_record(ix.allocation, n.offset, n.bytes.data(), ix.block_size, kNTFSMagicIndx) < 0) {
        if (v->last_error == kNTFSErrorBadMagic || v->last_error == kNTFSErrorShortRead) corrupt(v);
        return -1;
    }
    if (ntfs_le64(n.bytes.data() + 16) != vcn) return corrupt(v);
    return set_range(ix, n, kBlockHeader);
}

// The entry at `at` of a node, checked against the node and its key.
int entry_at(Index& ix, const Node& n, uint32_t at, Entry* e) {
    if (uint64_t(at) + 16 > n.end) return corrupt(ix.v);
    const uint8_t* p = n.bytes.data() + at;
    e->at = at;
    e->length = ntfs_le16(p + 8);
    e->key_length = ntfs_le16(p + 10);
    e->flags = p[12];
    if (e->length < 16 || (e->length & 7) || uint64_t(at) + e->length > n.end) return corrupt(ix.v);
    const uint32_t tail = (e->flags & 1) ? 8 : 0;
    if (e->length < 16 + tail || e->key_length > e->length - 16 - tail) return corrupt(ix.v);
    e->child = tail ? ntfs_le64(p + e->length - 8) : 0;
    e->key = p + 16;
    if (!(e->flags & 2) && (e->key_length < 66 || 66u + 2u * e->key[64] > e->key_length)) return corrupt(ix.v);
    return 0;
}

int compare_key(const ntfs_volume* v, const uint16_t* name, uint32_t length, const uint8_t* key) {
    const uint32_t units = key[64];
    uint16_t other[255];
    for (uint32_t i = 0; i < units; ++i) other[i] = ntfs_le16(key + 66 + 2 * i);
    return ntfs_collate_names(v, name, length, other, units);
}

int walk(Index& ix, Node& n, int depth, ntfs_index_fn fn, void* data, bool* stop) {
    if (depth > kMaxDepth) return corrupt(ix.v);
    for (uint32_t at = n.begin;;) {
        Entry e{};
        if (entry_at(ix, n, at, &e) != 0) return -1;
        if (e.flags & 1) {
            Node child;
            if (read_block(ix, e.child, child) != 0) return -1;
            if (walk(ix, child, depth + 1, fn, data, stop) != 0) return -1;
            if (*stop) return 0;
        }
        if (e.flags & 2) return 0;
        if (fn(data, ntfs_le64(n.bytes.data() + at), e.key, e.key_length)) {
            *stop = true;
            return 0;
        }
        at += e.length;
    }
}

}  // namespace

int ntfs_collate_names(const ntfs_volume* v, const uint16_t* a, uint32_t an, const uint16_t* b, uint32_t bn) {
    const uint32_t n = an < bn ? an : bn;
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t x = a[i], y = b[i];
        if (x < v->upcase_length) x = v->upcase[x];
        if (y < v->upcase_length) y = v->upcase[y];
        if (x != y) return x < y ? -1 : 1;
    }
    return an == bn ? 0 : an < bn ? -1 : 1;
}

namespace {

// Descends to the node that holds the name or would hold it: *at is the
// entry found, or the first entry sorting after the name in a leaf.
int locate(Index& ix, Node& n, const uint16_t* name, uint32_t length, uint32_t* at, bool* found) {
    ntfs_volume* v = ix.v;
    *found = false;
    for (int depth = 0;; ++depth) {
        if (depth > kMaxDepth) return corrupt(v);
        Entry e{};
        bool descend = false;
        for (uint32_t pos = n.begin;; pos += e.length) {
            if (entry_at(ix, n, pos, &e) != 0) return -1;
            const int c = (e.flags & 2) ? -1 : compare_key(v, name, length, e.key);
            if (c <= 0) {
                *at = pos;
                *found = c == 0;
                descend = c < 0 && (e.flags & 1);
                break;
            }
        }
        if (!descend) return 0;
        Node child;
        if (read_block(ix, e.child, child) != 0) return -1;
        n = std::move(child);
    }
}

ntfs_index_context* make_context(Index& ix, Node& n, uint32_t at) {
    auto* ctx = new (std::nothrow) ntfs_index_context();
    if (!ctx) {
        NTFS_ERROR(ix.v, kNTFSErrorNoMemory);
        return nullptr;
    }
    ctx->volume = ix.v;
    ctx->node = std::move(n.bytes);
    ctx->node_offset = n.offset;
    ctx->entry = at;
    ctx->reference = ntfs_le64(ctx->node.data() + at);
    ctx->key = ctx->node.data() + at + 16;
    ctx->key_length = ntfs_le16(ctx->node.data() + at + 10);
    ctx->stream = n.is_root ? ix.root : ix.allocation;
    ctx->root = ix.root;
    ctx->allocation = ix.allocation;
    ix.root = ix.allocation = nullptr;
    return ctx;
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

ntfs_index_context* ntfs_index_lookup(ntfs_volume* v, uint64_t directory, const uint16_t* name, uint32_t length) {
    Index ix;
    Node n;
    if (open_root(ix, v, directory, n) != 0) return nullptr;
    uint32_t at = 0;
    bool found = false;
    if (locate(ix, n, name, length, &at, &found) != 0 || !found) return nullptr;
    return make_context(ix, n, at);
}

int ntfs_index_node_insert(ntfs_volume* v, uint8_t* header, const uint8_t* room_end, uint64_t reference,
                           const uint8_t* key) {
    const uint32_t key_length = 66u + 2u * key[64];
    const uint32_t size = 16 + ((key_length + 7) & ~7u);
    uint8_t* begin = header + ntfs_le32(header);
    uint8_t* end = header + ntfs_le32(header + 4);
    if (end > room_end || begin >= end || size_t(room_end - end) < size) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    uint16_t name[255];
    for (uint32_t i = 0; i < key[64]; ++i) name[i] = ntfs_le16(key + 66 + 2 * i);
    uint8_t* p = begin;
    while (p + 16 <= end) {
        const uint32_t length = ntfs_le16(p + 8);
        if (p[12] & 2) break;
        if (length < 16 || p + length > end || ntfs_le16(p + 10) < 66) return NTFS_ERROR(v, kNTFSErrorCorrupt);
        uint16_t other[255];
        const uint8_t* k = p + 16;
        if (66u + 2u * k[64] > ntfs_le16(p + 10)) return NTFS_ERROR(v, kNTFSErrorCorrupt);
        for (uint32_t i = 0; i < k[64]; ++i) other[i] = ntfs_le16(k + 66 + 2 * i);
        if (ntfs_collate_names(v, name, key[64], other, k[64]) < 0) break;
        p += length;
    }
    if (p + 16 > end) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    std::memmove(p + size, p, size_t(end - p));
    std::memset(p, 0, size);
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(reference >> (8 * i));
    p[8] = uint8_t(size);
    p[9] = uint8_t(size >> 8);
    p[10] = uint8_t(key_length);
    p[11] = uint8_t(key_length >> 8);
    std::memcpy(p + 16, key, key_length);
    put32(header + 4, ntfs_le32(header + 4) + size);
    return 0;
}

int ntfs_index_add(ntfs_volume* v, uint64_t directory, uint64_t reference, const uint8_t* key, uint32_t key_length) {
    if (key_length < 66 || 66u + 2u * key[64] > key_length || key[64] == 0) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    if (v->log_state == kNTFSLogDirty) return NTFS_ERROR(v, kNTFSErrorDirty);
    Index ix;
    Node n;
    if (open_root(ix, v, directory, n) != 0) return -1;
    uint16_t name[255];
    for (uint32_t i = 0; i < key[64]; ++i) name[i] = ntfs_le16(key + 66 + 2 * i);
    uint32_t at = 0;
    bool found = false;
    if (locate(ix, n, name, key[64], &at, &found) != 0) return -1;
    if (found) return NTFS_ERROR(v, kNTFSErrorCorrupt);
    const uint32_t size = 16 + ((66u + 2u * key[64] + 7) & ~7u);
    if (n.is_root) {
        // The root grows by the entry inside its record.
        std::vector<uint8_t> value = n.bytes;
        value.resize(value.size() + size);
        if (ntfs_index_node_insert(v, value.data() + kRootHeader, value.data() + value.size(), reference, key) != 0)
            return -1;
        put32(value.data() + kRootHeader + 8, ntfs_le32(value.data() + kRootHeader + 4));
        ntfs_record* holder = nullptr;
        static const uint16_t kI30[] = {'$', 'I', '3', '0'};
        uint8_t* a = ntfs_attr_find(ix.root->record, kNTFSAttrIndexRoot, kI30, 4, 0, &holder);
        if (!a || !ntfs_attr_resident(a)) return corrupt(v);
        if (ntfs_attr_resize_value(holder, a, value.data(), uint32_t(value.size())) != 0) return corrupt(v);
        return ntfs_record_write_back(holder);
    }
    uint8_t* header = n.bytes.data() + kBlockHeader;
    const uint64_t room = uint64_t(kBlockHeader) + ntfs_le32(header + 8);
    if (room > n.bytes.size()) return corrupt(v);
    if (ntfs_index_node_insert(v, header, n.bytes.data() + room, reference, key) != 0) return -1;
    ntfs_index_context* ctx = make_context(ix, n, at);
    return ctx ? ntfs_index_context_free(ctx, 1) : -1;
}

namespace {

// Writes the context's node back: the root's value into its record, or the
// index block with its fix-ups into the allocation.
int write_node(ntfs_index_context* ctx) {
    ntfs_volume* v = ctx->volume;
    if (ctx->stream == ctx->root) {
        ntfs_record* holder = nullptr;
        static const uint16_t kI30[] = {'$', 'I', '3', '0'};
        uint8_t* a = ntfs_attr_find(ctx->root->record, kNTFSAttrIndexRoot, kI30, 4, 0, &holder);
        if (!a || !ntfs_attr_resident(a) || ntfs_attr_value_length(a) != ctx->node.size())
            return NTFS_ERROR(v, kNTFSErrorCorrupt);
        std::memcpy(a + ntfs_le16(a + 20), ctx->node.data(), ctx->node.size());
        return ntfs_record_write_back(holder);
    }
    const int32_t n = ntfs_stream_write_record(ctx->stream, ctx->node_offset, ctx->node.data(),
                                               uint32_t(ctx->node.size()));
    return n == int32_t(ctx->node.size()) ? 0 : (n < 0 ? -1 : NTFS_ERROR(v, kNTFSErrorShortRead));
}

}  // namespace

int ntfs_index_context_free(ntfs_index_context* ctx, int write) {
    if (!ctx) return 0;
    const int rc = write ? write_node(ctx) : 0;
    ntfs_stream_close(ctx->allocation);
    ntfs_stream_close(ctx->root);
    delete ctx;
    return rc;
}


int64_t ntfs_dir_lookup(ntfs_volume* v, uint32_t lo, int32_t hi, const char* name) {
    v->last_error = 0;
    uint16_t units[256];
    const size_t bytes = std::strlen(name);
    const uint32_t n = utf8_to_utf16(reinterpret_cast<const uint8_t*>(name), uint32_t(bytes), units, 256, 1);
    if (n == 0 || n > 255) return -1;
    const uint64_t directory = ntfs_ref_number(lo, hi) | (uint64_t(ntfs_ref_sequence(hi)) << 48);
    ntfs_index_context* ctx = ntfs_index_lookup(v, directory, units, n);
    if (!ctx) return -1;
    const int64_t ref = int64_t(ctx->reference);
    ntfs_index_context_free(ctx, 0);
    return ref;
}

int ntfs_index_walk(ntfs_volume* v, uint64_t directory, ntfs_index_fn fn, void* data) {
    Index ix;
    Node n;
    if (open_root(ix, v, directory, n) != 0) return -1;
    bool stop = false;
    return walk(ix, n, 0, fn, data, &stop);
}
