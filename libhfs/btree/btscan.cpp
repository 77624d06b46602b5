// The bulk scan: every leaf record in file order, the tree file read by a
// thread of its own in large pieces through two buffers, so that reading
// overlaps the caller's work; optionally a check that the map and the index
// records name every node exactly once.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "libhfs/btree/btiter.h"
#include "libhfs/btree/btree.h"
#include "libhfs/btree/btree_bytes.h"
#include "libhfs/btree/btree_internal.h"
#include "libhfs/hfs_error.h"

using namespace btbytes;

uint32_t bt_scan_piece_limit = 16u << 20;

namespace {

struct Piece {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    bool full = false;
};

struct Shared {
    std::mutex lock;
    std::condition_variable cond;
    Piece piece[2];
    bool stop = false;
    bool finished = false;
    bool failed = false;
    uint32_t failure[2] = {0, 0};
};

void reader(Shared* s, void* owner, uint64_t total, uint32_t pieceSize) {
    uint64_t at = 0;
    for (uint32_t turn = 0; at < total; turn ^= 1) {
        Piece& p = s->piece[turn];
        {
            std::unique_lock<std::mutex> g(s->lock);
            s->cond.wait(g, [&] { return !p.full || s->stop; });
            if (s->stop) break;
        }
        const uint32_t length = uint32_t(std::min<uint64_t>(pieceSize, total - at));
        const int64_t got = hfs_btree_read(at, p.bytes, length, owner);
        std::lock_guard<std::mutex> g(s->lock);
        if (got != int64_t(length)) {
            const uint64_t last = hfs_btree_last_error();
            s->failure[0] = uint32_t(last);
            s->failure[1] = uint32_t(last >> 32);
            s->failed = true;
            break;
        }
        p.length = length;
        p.full = true;
        at += length;
        s->cond.notify_all();
    }
    std::lock_guard<std::mutex> g(s->lock);
    s->finished = true;
    s->cond.notify_all();
}

bool bit(const std::vector<uint8_t>& map, uint32_t n) { return map[n / 8] & (0x80 >> (n % 8)); }
void set_bit(std::vector<uint8_t>& map, uint32_t n) { map[n / 8] |= uint8_t(0x80 >> (n % 8)); }

}  // namespace

int bt_scan_leaf_records(BTree* tree, bt_scan_fn callback, void* context, uint32_t failure[2],
                         int skipStructureCheck) {
    const uint32_t total = tree->header.totalNodes;
    const uint32_t size = tree->header.nodeSize;
    if (bt_flush_all(tree) != 0) return -1;
    std::vector<uint8_t> inMap((uint64_t(total) + 7) / 8, 0), referenced(inMap.size(), 0);
    {
        BTreeIterator* map = bt_iterator(tree);
        if (!map) return -1;
        uint64_t at = 0;
        const int r = bt_map_walk(map, [&](uint8_t* record, uint32_t length, uint64_t) {
            set_bit(referenced, map->node);
            if (at < inMap.size()) std::memcpy(inMap.data() + at, record, std::min<uint64_t>(length, inMap.size() - at));
            at += length;
            return false;
        });
        bti_release(map);
        if (r < 0) return -1;
    }
    if (tree->header.rootNode < total) set_bit(referenced, tree->header.rootNode);
    // Bits past the last node are no nodes.
    if (total % 8) inMap.back() &= uint8_t(0xFF00 >> (total % 8));

    const uint32_t pieceSize = std::max(size, bt_scan_piece_limit / size * size);
    Shared s;
    for (Piece& p : s.piece) {
        p.bytes = static_cast<uint8_t*>(std::aligned_alloc(4096, (pieceSize + 4095) / 4096 * 4096));
        if (!p.bytes) {
            std::free(s.piece[0].bytes);
            return -1;
        }
    }
    std::thread thread(reader, &s, tree->owner, uint64_t(total) * size, pieceSize);
    int result = 0;
    const uint32_t field = (tree->header.attributes & BT_BIG_KEYS) ? 2 : 1;
    uint32_t node = 0;
    for (uint32_t turn = 0; node < total && result == 0; turn ^= 1) {
        Piece& p = s.piece[turn];
        {
            std::unique_lock<std::mutex> g(s.lock);
            s.cond.wait(g, [&] { return p.full || s.failed || s.finished; });
            if (!p.full) {
                tree->error = BT_ERR_SCAN_READ;
                if (failure) {
                    failure[0] = s.failure[0];
                    failure[1] = s.failure[1];
                }
                result = -1;
                break;
            }
        }
        for (uint32_t off = 0; off + size <= p.length && result == 0; off += size, ++node) {
            if (!bit(inMap, node)) continue;
            const uint8_t* b = p.bytes + off;
            const int8_t kind = int8_t(b[8]);
            if ((kind != BT_LEAF_NODE && kind != BT_INDEX_NODE) || get16(b + 10) == 0) continue;
            if (bt_check_node_internal(tree, b, node) != 0) {
                tree->error = BT_ERR_CHECK;
                result = -1;
                break;
            }
            const uint32_t n = get16(b + 10);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t at = get16(b + size - 2 * (i + 1));
                const uint32_t length = get16(b + size - 2 * (i + 2)) - at;
                const uint8_t* r = b + at;
                const uint32_t keyLength = field == 2 ? get16(r) : r[0];
                const uint32_t dataAt = (field + keyLength + 1) & ~1u;
                const uint32_t dataLength = dataAt <= length ? length - dataAt : 0;
                if (kind == BT_LEAF_NODE) {
                    if (callback(r + field, keyLength, r + std::min(dataAt, length), dataLength, context) != 0) {
                        tree->error = BT_ERR_STOPPED;
                        result = -1;
                        break;
                    }
                } else if (!skipStructureCheck) {
                    const uint32_t child = get32(r + dataAt);
                    if (child >= total || bit(referenced, child)) {
                        BT_LOG(tree, "index node %u names node %u, %s\n", node, child,
                               child >= total ? "past the tree" : "already named");
                        tree->error = BT_ERR_SCAN_STRUCTURE;
                        result = -1;
                        break;
                    }
                    set_bit(referenced, child);
                }
            }
        }
        std::lock_guard<std::mutex> g(s.lock);
        p.full = false;
        s.cond.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.stop = true;
        s.cond.notify_all();
    }
    thread.join();
    for (Piece& p : s.piece) std::free(p.bytes);
    if (result == 0 && !skipStructureCheck && inMap != referenced) {
        BT_LOG(tree, "the nodes in the map and the nodes the tree names differ\n");
        tree->error = BT_ERR_SCAN_STRUCTURE;
        result = -1;
    }
    return result;
}
