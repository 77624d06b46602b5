// Opening, creating, closing and growing trees; the header record; the
// check every node passes when it is read or written.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "libhfs/btree/btree.h"
#include "libhfs/btree/btree_bytes.h"
#include "libhfs/btree/btree_internal.h"
#include "libhfs/hfs_error.h"

using namespace btbytes;

// Decodes the 14 bytes at the start of a node. The kind is cast to signed because HFS Plus gives
// leaf nodes the value -1, and the range check in bt_check_node_internal relies on that order.
BTNodeDescriptor bt_node_descriptor(const uint8_t* b) {
    return {get32(b), get32(b + 4), int8_t(b[8]), b[9], get16(b + 10), get16(b + 12)};
}

// The offset table grows backwards from the node's end: with 4096-byte nodes, record 0's offset
// sits at 4094 and record 1's at 4092. An index equal to numRecords gives the start of free space.
// The index is not checked here.
uint16_t bt_record_offset(const BTree* tree, const uint8_t* bytes, uint32_t index) {
    return get16(bytes + tree->header.nodeSize - 2 * (index + 1));
}

namespace {

// The fields sit at fixed byte offsets with no padding, so they are picked out one by one. The
// record spans 106 bytes, from 14 up to 120 in the node.
void parse_header(BTreeHeader* h, const uint8_t* node) {
    const uint8_t* r = node + BT_NODE_DESCRIPTOR_SIZE;
    h->treeDepth = get16(r);
    h->rootNode = get32(r + 2);
    h->leafRecords = get32(r + 6);
    h->firstLeafNode = get32(r + 10);
    h->lastLeafNode = get32(r + 14);
    h->nodeSize = get16(r + 18);
    h->maxKeyLength = get16(r + 20);
    h->totalNodes = get32(r + 22);
    h->freeNodes = get32(r + 26);
    h->reserved1 = get16(r + 30);
    h->clumpSize = get32(r + 32);
    h->btreeType = r[36];
    h->keyCompareType = r[37];
    h->attributes = get32(r + 38);
    for (int i = 0; i < 16; ++i) h->reserved3[i] = get32(r + 42 + 4 * i);
}

// Must mirror parse_header offset for offset. It leaves the node descriptor and the later records
// alone, so it can be run over a live header node without losing its forward link or its map bits.
void encode_header(const BTreeHeader* h, uint8_t* node) {
    uint8_t* r = node + BT_NODE_DESCRIPTOR_SIZE;
    put16(r, h->treeDepth);
    put32(r + 2, h->rootNode);
    put32(r + 6, h->leafRecords);
    put32(r + 10, h->firstLeafNode);
    put32(r + 14, h->lastLeafNode);
    put16(r + 18, h->nodeSize);
    put16(r + 20, h->maxKeyLength);
    put32(r + 22, h->totalNodes);
    put32(r + 26, h->freeNodes);
    put16(r + 30, h->reserved1);
    put32(r + 32, h->clumpSize);
    r[36] = h->btreeType;
    r[37] = h->keyCompareType;
    put32(r + 38, h->attributes);
    for (int i = 0; i < 16; ++i) put32(r + 42 + 4 * i, h->reserved3[i]);
}

// What a header record read from disk must hold before the tree is used.
// A tree written to must hold two keys of the largest length in a node (a
// split needs them); one only read needs a key to fit.
bool header_sound(const BTreeHeader& h, bool writable) {
    const uint32_t n = h.nodeSize;
    // n & (n - 1) is zero just for powers of two, since subtracting one flips the lowest set bit
    // and those below it.
    if (n < BT_MIN_NODE_SIZE || n > BT_MAX_NODE_SIZE || (n & (n - 1))) return false;
    // For 4096-byte nodes the limit is (4096 - 14) / 2 - 8 = 2033 for a writable tree and 4096 -
    // 14 - 8 = 4074 for a read-only one.
    const uint32_t keyLimit = writable ? (n - BT_NODE_DESCRIPTOR_SIZE) / 2 - 8 : n - BT_NODE_DESCRIPTOR_SIZE - 8;
    if (h.maxKeyLength == 0 || h.maxKeyLength > keyLimit) return false;
    if (h.totalNodes == 0) return false;
    // Zero passes for these three links, so a tree with no root or leaves yet, as bt_create writes
    // it, is accepted.
    if (h.rootNode >= h.totalNodes || h.firstLeafNode >= h.totalNodes || h.lastLeafNode >= h.totalNodes)
        return false;
    return h.treeDepth <= 32;
}

void log_header(BTree* tree, const BTreeHeader& h) {
    BT_LOG(tree,
           "bad BTree header record { nodeSize = %u, maxKeyLength = %u, totalNodes = %u, rootNode = %u, "
           "firstLeafNode = %u, lastLeafNode = %u, treeDepth = %u }\n",
           unsigned(h.nodeSize), unsigned(h.maxKeyLength), h.totalNodes, h.rootNode, h.firstLeafNode,
           h.lastLeafNode, unsigned(h.treeDepth));
}

}  // namespace

uint32_t bt_error(const BTree* tree) { return tree->error; }
void bt_set_error(BTree* tree, uint32_t code) { tree->error = code; }

void bt_set_printers(BTree* tree, bt_print_fn keyPrinter, bt_print_fn dataPrinter) {
    tree->keyPrinter = keyPrinter;
    tree->dataPrinter = dataPrinter;
}

int bt_check_node_internal(BTree* tree, const uint8_t* b, uint32_t node) {
    const BTNodeDescriptor d = bt_node_descriptor(b);
    const uint32_t size = tree->header.nodeSize;
    const uint32_t total = tree->header.totalNodes;
    if (d.kind < BT_LEAF_NODE || d.kind > BT_MAP_NODE) {
        BT_LOG(tree, "ERROR: Unknown node type %d in node %u.\n", int(d.kind), node);
        return -1;
    }
    // With the strictly increasing offsets checked below, this keeps records from overlapping the
    // descriptor.
    if (get16(b + size - 2) != BT_NODE_DESCRIPTOR_SIZE) {
        BT_LOG(tree, "ERROR: First record pointer %u != 14 in node %u.\n", unsigned(get16(b + size - 2)), node);
        return -1;
    }
    // Node numbers run from 0 to totalNodes - 1; 0 means no link.
    if (d.fLink >= total) {
        BT_LOG(tree, "ERROR: Node %u's fLink is out of range (%u, max node index %u).\n", node, d.fLink, total);
        return -1;
    }
    if (d.bLink >= total) {
        BT_LOG(tree, "ERROR: Node %u's bLink is out of range (%u, max node index %u).\n", node, d.bLink, total);
        return -1;
    }
    if (d.reserved) {
        BT_LOG(tree, "ERROR: Node %u's reserved field is set to %08x (non-zero).\n", node, unsigned(d.reserved));
        return -1;
    }
    const bool heightOk = d.kind == BT_LEAF_NODE    ? d.height == 1
                          : d.kind == BT_INDEX_NODE ? d.height >= 2
                                                    : d.height == 0;
    if (!heightOk) {
        BT_LOG(tree, "ERROR: Node %u of type %d has height %u.\n", node, int(d.kind), unsigned(d.height));
        return -1;
    }
    // The offset table and the records: offsets from 14 strictly increasing,
    // the free-space offset at most the table's start.
    const uint64_t tableStart = uint64_t(size) - 2ull * (uint64_t(d.numRecords) + 1);
    // Leaves room for the descriptor and numRecords + 1 table entries, at most 2040 records in
    // 4096 bytes. It must come before the loop: a larger count would make tableStart wrap and the
    // table reads run off the front of the node.
    if (uint64_t(d.numRecords) * 2 + 2 + BT_NODE_DESCRIPTOR_SIZE > size) {
        BT_LOG(tree, "ERROR: Node %u is damaged.  Run a repair utility.\n", node);
        return -1;
    }
    uint32_t previous = 0;
    // Runs one past the last record, because entry numRecords is the free-space offset. Strict
    // increase also means the length subtraction further down cannot wrap.
    for (uint32_t i = 0; i <= d.numRecords; ++i) {
        const uint32_t off = get16(b + size - 2 * (i + 1));
        if (off > tableStart || (i > 0 && off <= previous)) {
            BT_LOG(tree, "ERROR: Node %u is damaged.  Run a repair utility.\n", node);
            return -1;
        }
        previous = off;
    }
    // A map node holds one record that runs from 14 to size - 6. In 4096 bytes that is 4076 bytes,
    // or 32608 bits, the perMap figure bt_extend_tree counts with.
    if (d.kind == BT_MAP_NODE && (d.numRecords != 1 || get16(b + size - 4) != size - 6)) {
        BT_LOG(tree, "ERROR: Map node %u is invalid.  Run a repair utility.\n", node);
        return -1;
    }
    // Header and map nodes hold no keyed records, so the key checks below do not apply to them.
    if (d.kind != BT_LEAF_NODE && d.kind != BT_INDEX_NODE) return 0;
    const bool big = tree->header.attributes & BT_BIG_KEYS;
    const uint32_t field = big ? 2 : 1;
    for (uint32_t i = 0; i < d.numRecords; ++i) {
        const uint32_t off = get16(b + size - 2 * (i + 1));
        const uint32_t length = get16(b + size - 2 * (i + 2)) - off;
        // The length prefix is read just when the record is long enough to contain it; a shorter
        // record gets 0 here and fails the first test in ok.
        const uint32_t keyLen = length < field ? 0 : big ? get16(b + off) : b[off];
        // Data starts at the next even offset after the key. With a 2-byte prefix, a key of 7
        // gives 10 and a key of 6 gives 8. An index record needs 4 more bytes there for its child
        // node number.
        const uint32_t dataAt = (field + keyLen + 1) & ~1u;
        const bool ok = length >= field && field + keyLen <= length && keyLen <= tree->header.maxKeyLength &&
                        (d.kind == BT_LEAF_NODE || dataAt + 4 <= length);
        if (!ok) {
            BT_LOG(tree, "ERROR: Record %u of node %u is damaged (length %u, key length %u).\n", i, node, length,
                   keyLen);
            return -1;
        }
    }
    return 0;
}

// Opens in two passes, since the node size is not known until the header is read: a fixed-size
// read finds it, then node 0 is fetched again through the cache. On success the tree keeps a
// reference to the header node until bt_close. Failure returns null with errno set.
BTree* bt_open(void* owner, bt_key_compare_fn compare) {
    uint8_t node0[BT_NODE0_SIZE];
    if (hfs_btree_read(0, node0, BT_NODE0_SIZE, owner) != BT_NODE0_SIZE) {
        // A short read need not set errno, so EIO stands in when it is zero.
        if (!errno) errno = EIO;
        return nullptr;
    }
    const BTNodeDescriptor d = bt_node_descriptor(node0);
    if (d.kind != BT_HEADER_NODE || d.height != 0 || d.numRecords <= 2) {
        // There is no tree yet for BT_LOG to use, so this logs through the owner directly.
        hfs_btree_log(owner, __FILE__, __LINE__, __builtin_return_address(0),
                      "bad BTree header node { fLink = %u, bLink = %u, kind = %d, height = %u, numRecords = %u, "
                      "reserved = %u }\n",
                      d.fLink, d.bLink, int(d.kind), unsigned(d.height), unsigned(d.numRecords), unsigned(d.reserved));
        errno = EBADF;
        return nullptr;
    }
    BTreeHeader h{};
    parse_header(&h, node0);
    BTree* tree = new (std::nothrow) BTree();
    if (!tree) {
        errno = ENOMEM;
        return nullptr;
    }
    tree->owner = owner;
    tree->compare = compare;
    tree->header = h;
    // Must be set before header_sound, which applies the stricter key limit to writable trees.
    tree->readOnly = !hfs_btree_writable(owner);
    if (!header_sound(h, !tree->readOnly)) {
        log_header(tree, h);
        delete tree;
        errno = EBADF;
        return nullptr;
    }
    // The trailing parentheses zero the array. Its size comes from the first header read, which is
    // why a later change of node size is refused.
    tree->zeroNode = new (std::nothrow) uint8_t[h.nodeSize]();
    if (!tree->zeroNode) {
        delete tree;
        errno = ENOMEM;
        return nullptr;
    }
    // Both lists are circular, and an empty one is a head that points to itself. They are linked
    // before the first buffer is requested.
    tree->lru.lruNext = tree->lru.lruPrev = &tree->lru;
    tree->dirty.dirtyNext = tree->dirty.dirtyPrev = &tree->dirty;
    tree->ownerThread = std::this_thread::get_id();
    tree->headerNode = bt_get_buffer(tree, 0);
    if (!tree->headerNode) {
        bt_destroy(tree);
        errno = EBADF;
        return nullptr;
    }
    // The cached copy is the one the tree works from, so its header replaces the first reading and
    // is checked again.
    parse_header(&tree->header, tree->headerNode);
    if (!header_sound(tree->header, !tree->readOnly) || tree->header.nodeSize != h.nodeSize) {
        log_header(tree, tree->header);
        bt_release_buffer(tree, tree->headerNode);
        bt_destroy(tree);
        errno = EBADF;
        return nullptr;
    }
    uint8_t* spare = bt_get_empty_buffer(tree, BT_NO_NODE);
    if (!spare) {
        bt_release_buffer(tree, tree->headerNode);
        bt_destroy(tree);
        errno = ENOMEM;
        return nullptr;
    }
    // The spare buffer belongs to no node, so it must not stay marked for writing.
    bt_clear_buffer_dirty(tree, spare);
    tree->spare = bt_buffer::of(spare);
    return tree;
}

// Updates the cached header node and marks it dirty; reaching the disk takes a later flush.
// Changes to tree->header are not in the node until this runs.
void bt_write_header(BTree* tree) {
    if (tree->readOnly) return;
    encode_header(&tree->header, tree->headerNode);
    bt_mark_buffer_dirty(tree, tree->headerNode);
}

// Builds the first nodes in plain memory and writes them through the owner, as there is no cache
// yet. It finishes with bt_open, so a new tree passes the same checks as an existing one.
BTree* bt_create(void* owner, bt_key_compare_fn compare, uint32_t nodeSize, uint32_t maxKeyLength,
                 uint32_t attributes, uint32_t nodeCount) {
    BT_ASSERT(maxKeyLength && compare && nodeSize > BT_NODE0_SIZE + 6);
    if (nodeCount == 0) nodeCount = 1;
    std::unique_ptr<uint8_t[]> node(new (std::nothrow) uint8_t[nodeSize]());
    if (!node) return nullptr;
    uint8_t* b = node.get();
    b[8] = uint8_t(BT_HEADER_NODE);
    put16(b + 10, 3);
    BTreeHeader h{};
    h.nodeSize = uint16_t(nodeSize);
    h.maxKeyLength = uint16_t(maxKeyLength);
    h.totalNodes = nodeCount;
    h.freeNodes = nodeCount - 1;
    h.attributes = attributes | (maxKeyLength > 40 ? BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS : 0);
    // The header node's map record runs from 248 to nodeSize - 8, which makes (nodeSize - 256) * 8
    // bits: 30720 for 4096-byte nodes.
    const uint32_t headerMap = nodeSize * 8 - 2048;
    uint32_t mapNodes = 0;
    if (nodeCount > headerMap) {
        const uint32_t perMap = ((nodeSize - 20) / 4) * 32;
        // Rounds up. With 4096-byte nodes and 70000 nodes, 39280 lie beyond the header's map, and
        // at 32608 per map node that takes 2, leaving 69997 free.
        mapNodes = (nodeCount - headerMap + perMap - 1) / perMap;
        put32(b, 1);
        h.freeNodes = nodeCount - mapNodes - 1;
    }
    encode_header(&h, b);
    b[248] = 0x80;
    // Map nodes take numbers 1 to mapNodes, and their bits follow node 0's from the top of the
    // byte. Two map nodes make the first byte 0xE0.
    for (uint32_t i = 1; i <= mapNodes; ++i) b[248 + i / 8] |= uint8_t(0x80 >> (i % 8));
    put16(b + nodeSize - 2, 14);
    put16(b + nodeSize - 4, 120);
    put16(b + nodeSize - 6, 248);
    // The fourth entry is the free-space offset. It equals the table's start, so the node is full.
    put16(b + nodeSize - 8, nodeSize - 8);
    uint32_t nodes = nodeCount;
    if (hfs_btree_extend(&nodes, nodeSize, owner) != 0) return nullptr;
    if (hfs_btree_write(0, b, nodeSize, owner) != int64_t(nodeSize)) return nullptr;
    for (uint32_t i = 1; i <= mapNodes; ++i) {
        std::memset(b, 0, nodeSize);
        // Each map node links to the next one and the last holds 0, which ends the chain.
        put32(b, i == mapNodes ? 0 : i + 1);
        b[8] = uint8_t(BT_MAP_NODE);
        put16(b + 10, 1);
        put16(b + nodeSize - 2, 14);
        put16(b + nodeSize - 4, nodeSize - 6);
        if (hfs_btree_write(uint64_t(i) * nodeSize, b, nodeSize, owner) != int64_t(nodeSize)) return nullptr;
    }
    return bt_open(owner, compare);
}

// Grows the file, then adds map nodes if the present ones cannot cover the new count. Returns 0,
// or -1 when extending, getting a buffer or flushing fails.
int bt_extend_tree(BTree* tree, uint32_t nodes) {
    BT_ASSERT(nodes >= tree->header.totalNodes);
    const uint32_t size = tree->header.nodeSize;
    const uint32_t perMap = size * 8 - 160;
    // Becomes the first node number the present map chain does not cover. For 4096-byte nodes the
    // steps are 30720, 63328, 95936.
    uint64_t boundary = size * 8 - 2048;
    while (boundary < tree->header.totalNodes) boundary += perMap;
    uint32_t count = nodes;
    if (hfs_btree_extend(&count, size, tree->owner) != 0) {
        tree->error = BT_ERR_EXTEND;
        return -1;
    }
    const uint32_t old = tree->header.totalNodes;
    // Uses count as the extend call left it, not the requested number. It is raised before new map
    // nodes are linked, because bt_check_node_internal rejects links at or above totalNodes.
    tree->header.totalNodes = count;
    if (count <= boundary) {
        tree->header.freeNodes += count - old;
        bt_write_header(tree);
        return bt_flush_header(tree);
    }
    // New map nodes at the boundary and every perMap nodes below the count.
    uint32_t added = 0, firstNode = 0;
    uint8_t* previous = nullptr;
    // Growing from 1000 to 70000 nodes of 4096 bytes adds map nodes at 30720 and 63328, so added
    // is 2 and freeNodes rises by 68998.
    for (uint64_t at = boundary; at < count; at += perMap) {
        uint8_t* m = bt_get_empty_buffer(tree, uint32_t(at));
        if (!m) {
            if (previous) bt_release_buffer(tree, previous);
            tree->error = BT_ERR_EXTEND;
            return -1;
        }
        std::memset(m, 0, size);
        m[8] = uint8_t(BT_MAP_NODE);
        put16(m + 10, 1);
        // A new map node is the first node its own map covers, so its top bit marks itself as
        // used.
        m[14] = 0x80;
        put16(m + size - 2, 14);
        put16(m + size - 4, size - 6);
        bt_mark_buffer_dirty(tree, m);
        // The previous map node stays referenced until its successor's number is known and can be
        // stored as its forward link.
        if (previous) {
            put32(previous, uint32_t(at));
            bt_release_buffer(tree, previous);
        } else {
            firstNode = uint32_t(at);
        }
        previous = m;
        ++added;
    }
    if (previous) bt_release_buffer(tree, previous);
    // The end of the existing map chain, bounded by the old node count.
    uint8_t* last = tree->headerNode;
    bool lastIsHeader = true;
    uint32_t link = get32(last);
    // The step limit ends the walk even if the links form a loop.
    for (uint32_t steps = 0; link && steps < old; ++steps) {
        uint8_t* next = bt_get_buffer(tree, link);
        if (!next) break;
        // The header node's reference belongs to the tree and is dropped in bt_close, so the walk
        // releases just the map nodes it fetched itself.
        if (!lastIsHeader) bt_release_buffer(tree, last);
        last = next;
        lastIsHeader = false;
        link = get32(last);
    }
    tree->header.freeNodes += count - old - added;
    bt_write_header(tree);
    int r = bt_flush_header(tree);
    // The chain is joined after the header with the larger node count has been flushed. If last is
    // the header node, the link survives later bt_write_header calls, which do not touch the
    // descriptor.
    put32(last, firstNode);
    bt_mark_buffer_dirty(tree, last);
    if (bt_flush_buffer(tree, last) != 0) r = -1;
    if (!lastIsHeader) bt_release_buffer(tree, last);
    return r;
}

// Frees the tree without flushing it or closing the owner; bt_close does both around this call.
void bt_destroy(BTree* tree) {
    bt_cache_release_all(tree);
    delete[] tree->zeroNode;
    delete tree;
}

// The tree's own references to the spare and header buffers go first, so that the leak report does
// not count them. The tree is freed and the owner closed even if the flush fails, so the pointer
// is dead whatever the result. Null counts as closed.
int bt_close(BTree* tree) {
    if (!tree) return 0;
    // Saved because the tree is gone by the time the owner is closed.
    void* owner = tree->owner;
    bt_detach_iterators_at_close(tree);
    if (tree->spare) bt_release_buffer(tree, tree->spare->bytes());
    tree->spare = nullptr;
    bt_release_buffer(tree, tree->headerNode);
    const int flushed = bt_flush_all(tree);
    bt_report_leaks(tree);
    bt_destroy(tree);
    const int closed = hfs_btree_close(owner);
    return flushed != 0 ? -1 : closed;
}
