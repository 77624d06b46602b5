// Copying a tree's leaf records into another tree through the caller's
// filter, rekey and insert callbacks, and the node count to give the copy.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libhfs/btree/btiter.h"
#include "libhfs/btree/btree.h"
#include "libhfs/btree/btree_internal.h"
#include "libhfs/hfs_error.h"

namespace {

struct Iter {
    BTreeIterator* it;
    explicit Iter(BTree* tree) : it(bt_iterator(tree)) {}
    ~Iter() { bti_release(it); }
};

struct KeyBuffer {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    ~KeyBuffer() { std::free(bytes); }
};

void both(BTree* a, BTree* b, uint32_t code) { a->error = b->error = code; }

// Searches and inserts one record, rekeying while the key exists. 0, or -1
// with the destination iterator's error.
int insert_one(BTree* destination, BTreeIterator* at, void* context, bt_clone_rekey_fn rekey,
               bt_clone_insert_fn insert, const uint8_t* key, uint32_t keyLength, const uint8_t* data,
               uint32_t dataLength) {
    KeyBuffer buffer;
    for (;;) {
        if (keyLength == 0 || keyLength > destination->header.maxKeyLength) {
            at->error = BTI_ERR_SPACE;
            return -1;
        }
        BTreePathEntry path[BT_MAX_PATH] = {};
        if (bti_find_key(at, key, keyLength, path) != 0 && bti_error(at) != BTI_ERR_EMPTY) return -1;
        static const uint8_t none = 0;
        if (bti_insert_record_unsafe(at, path, key, keyLength, dataLength ? data : &none, dataLength) == 0) break;
        if (bti_error(at) != BTI_ERR_EXISTS || !rekey) return -1;
        if (!buffer.bytes) {
            buffer.size = keyLength + 32;
            buffer.bytes = static_cast<uint8_t*>(std::malloc(buffer.size));
            if (!buffer.bytes) return -1;
            std::memcpy(buffer.bytes, key, keyLength);
        }
        keyLength = rekey(context, &buffer.bytes, &buffer.size);
        if (keyLength == 0 || !buffer.bytes || keyLength > buffer.size) {
            at->error = BTI_ERR_EXISTS;
            return -1;
        }
        key = buffer.bytes;
    }
    if (insert && insert(context, at, key, keyLength, data, dataLength) < 0) return -1;
    return 0;
}

}  // namespace

int bt_clone(BTree* source, BTree* destination, void* context, bt_clone_filter_fn filter, bt_clone_rekey_fn rekey,
             bt_clone_insert_fn insert, bt_clone_progress_fn progress, int checkCounts) {
    Iter from(source), to(destination);
    if (!from.it || !to.it) {
        both(source, destination, BT_ERR_CLONE_BASE);
        return -1;
    }
    std::memcpy(destination->headerNode + 120, source->headerNode + 120, 128);
    bt_write_header(destination);
    const uint32_t estimate = bt_clone_estimate_nodes(source);
    if (estimate > destination->header.totalNodes && bt_extend_tree(destination, estimate) != 0) return -1;

    BTreeIterator* it = from.it;
    if (bti_goto_first_record_unsafe(it) != 0) {
        if (bti_error(it) == BTI_ERR_EMPTY) return 0;
        source->error = BT_ERR_CLONE_BASE + bti_error(it);
        destination->error = BT_ERR_CLONE_BASE;
        return -1;
    }
    const uint32_t leafRecords = source->header.leafRecords;
    for (uint32_t count = 0;; ++count) {
        if (bti_node_type(it) != BT_LEAF_NODE) {
            BT_LOG(source, "Node %u is in the leaf node chain but has type %d.\n", it->node, bti_node_type(it));
            both(source, destination, BT_ERR_CHAIN_KIND);
            return -1;
        }
        uint32_t keyLength = 0, dataLength = 0;
        const uint8_t* key = bti_key(it, &keyLength);
        const uint8_t* data = bti_data(it, &dataLength);
        if (!key || !data) {
            BT_LOG(source, "Unable to read record %u from node %u during clone.\n", it->record, it->node);
            return -1;
        }
        if (count >= leafRecords) {
            BT_LOG(source, "Leaf record chain contains more records than indicated in the B-Tree header.\n");
            both(source, destination, BT_ERR_CHAIN_LONGER);
            return -1;
        }
        if (progress && !progress(context, leafRecords, count)) {
            both(source, destination, BT_ERR_STOPPED);
            return -1;
        }
        if (!filter || filter(context, destination, source, key, keyLength, data, dataLength)) {
            if (insert_one(destination, to.it, context, rekey, insert, key, keyLength, data, dataLength) != 0) {
                source->error = BT_ERR_CLONE_BASE;
                destination->error = BT_ERR_CLONE_BASE + bti_error(to.it);
                return -1;
            }
        }
        if (bti_next_unsafe(it) != 0) break;
    }
    if (bti_error(it) != BTI_ERR_NO_NEXT) {
        source->error = BT_ERR_CLONE_BASE + bti_error(it);
        destination->error = BT_ERR_CLONE_BASE;
        return -1;
    }
    if (checkCounts && source->header.leafRecords != destination->header.leafRecords) {
        BT_LOG(source, "Leaf record count differs after clone (from = %u, to = %u).\n", source->header.leafRecords,
               destination->header.leafRecords);
        both(source, destination, BT_ERR_COUNT_DIFFERS);
        return -1;
    }
    return 0;
}

uint32_t bt_clone_estimate_nodes(BTree* source) {
    const BTreeHeader& h = source->header;
    const uint32_t count = h.freeNodes < h.totalNodes ? h.totalNodes - h.freeNodes : h.totalNodes;
    const uint32_t size = h.nodeSize;
    const uint64_t headerMap = size * 8 - 2048, perMap = size * 8 - 160;
    const uint64_t needed = count <= headerMap ? 0 : (count - headerMap + perMap - 1) / perMap;
    Iter map(source);
    if (!map.it) return h.totalNodes;
    std::vector<uint32_t> mapNodes;
    const int r = bt_map_walk(map.it, [&](uint8_t*, uint32_t, uint64_t) {
        if (map.it->node) mapNodes.push_back(map.it->node);
        return false;
    });
    if (r < 0) return h.totalNodes;
    if (mapNodes.size() < needed) return count;
    // Map nodes past the coverage the count needs would not be copied.
    uint32_t spare = 0;
    for (size_t i = needed; i < mapNodes.size(); ++i)
        if (mapNodes[i] < count) ++spare;
    return count - spare;
}
