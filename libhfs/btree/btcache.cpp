// The node buffer cache of a tree: hash chains, the LRU list of unreferenced
// nodes, the dirty list, spare elements, and node loading under the owner's
// volume lock.
#include <cstring>
#include <new>
#include <vector>

#include "libhfs/btree/btree.h"
#include "libhfs/btree/btree_bytes.h"
#include "libhfs/btree/btree_internal.h"
#include "libhfs/hfs_error.h"

namespace {

void lru_unlink(BTree* tree, bt_buffer* e) {
    if (e->lruNext == e) return;
    e->lruPrev->lruNext = e->lruNext;
    e->lruNext->lruPrev = e->lruPrev;
    e->lruNext = e->lruPrev = e;
    --tree->lruCount;
}

void lru_append(BTree* tree, bt_buffer* e) {
    if (e->lruNext != e) return;
    e->lruPrev = tree->lru.lruPrev;
    e->lruNext = &tree->lru;
    tree->lru.lruPrev->lruNext = e;
    tree->lru.lruPrev = e;
    ++tree->lruCount;
}

void dirty_unlink(bt_buffer* e) {
    if (!e->dirtyNext) return;
    e->dirtyPrev->dirtyNext = e->dirtyNext;
    e->dirtyNext->dirtyPrev = e->dirtyPrev;
    e->dirtyNext = e->dirtyPrev = nullptr;
}

void hash_unlink(bt_buffer* e) {
    if (!e->prevLink) return;
    *e->prevLink = e->next;
    if (e->next) e->next->prevLink = e->prevLink;
    e->next = nullptr;
    e->prevLink = nullptr;
}

bt_buffer* lookup(BTree* tree, uint32_t node) {
    for (bt_buffer* e = tree->hash[node & (BT_HASH_CHAINS - 1)]; e; e = e->next)
        if (e->node == node && !(e->flags & BTB_FREE)) return e;
    return nullptr;
}

void free_element(bt_buffer* e) {
    e->~bt_buffer();
    ::operator delete(e);
}

// Trims the unreferenced nodes to the cache limit. Dirty nodes are written
// only by the thread that opened the tree.
void trim(BTree* tree) {
    while (tree->lruCount > BT_CACHE_LIMIT) {
        bt_buffer* e = tree->lru.lruNext;
        if (e->refcnt) {
            lru_unlink(tree, e);
            continue;
        }
        if (e->dirtyNext) {
            // A node whose write failed stays cached and dirty for close,
            // out of the LRU list so that trimming goes on past it.
            if (e->flags & BTB_WRITE_FAILED) {
                lru_unlink(tree, e);
                continue;
            }
            if (std::this_thread::get_id() != tree->ownerThread) return;
            e->refcnt++;
            lru_unlink(tree, e);
            tree->cacheLock.unlock();
            bt_flush_buffer(tree, e->bytes());
            tree->cacheLock.lock();
            e->refcnt--;
            if (!e->refcnt && !(e->flags & BTB_WRITE_FAILED)) lru_append(tree, e);
            continue;
        }
        lru_unlink(tree, e);
        hash_unlink(e);
        if (tree->freeCount < BT_CACHE_LIMIT) {
            e->node = BT_NO_NODE;
            e->flags = BTB_FREE;
            std::memset(e->bytes(), 0, tree->header.nodeSize);
            e->next = tree->freeHead;
            tree->freeHead = e;
            ++tree->freeCount;
        } else {
            free_element(e);
        }
    }
}

}  // namespace

uint8_t* bt_get_empty_buffer(BTree* tree, uint32_t node) {
    std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
    if (bt_buffer* e = lookup(tree, node)) {
        BT_ASSERT(node != ~0u);
        if (!e->refcnt++) lru_unlink(tree, e);
        return e->bytes();
    }
    bt_buffer* e = tree->freeHead;
    if (e) {
        tree->freeHead = e->next;
        --tree->freeCount;
        e->next = nullptr;
    } else {
        void* memory = ::operator new(sizeof(bt_buffer) + tree->header.nodeSize, std::nothrow);
        if (!memory) return nullptr;
        e = new (memory) bt_buffer();
        std::memset(e->bytes(), 0, tree->header.nodeSize);
    }
    e->node = node;
    e->flags = 0;
    e->refcnt = 1;
    e->iterators = nullptr;
    e->lruNext = e->lruPrev = e;
    e->dirtyNext = e->dirtyPrev = nullptr;
    bt_buffer** head = &tree->hash[node & (BT_HASH_CHAINS - 1)];
    e->next = *head;
    if (*head) (*head)->prevLink = &e->next;
    e->prevLink = head;
    *head = e;
    bt_mark_buffer_dirty(tree, e->bytes());
    return e->bytes();
}

uint8_t* bt_get_buffer(BTree* tree, uint32_t node) {
    // A node past the tree is refused: a link or child number from disk
    // (~0 among them, so that the assertion below stays out of its reach).
    if (node >= tree->header.totalNodes) {
        tree->error = BT_ERR_READ;
        BT_LOG(tree, "node %u lies past the tree's %u nodes\n", node, tree->header.totalNodes);
        return nullptr;
    }
    BT_ASSERT(node != ~0u);
    tree->cacheLock.lock();
    bt_buffer* e = lookup(tree, node);
    bool volumeLocked = false;
    if (!e) {
        if (hfs_btree_trylock(tree->owner)) {
            volumeLocked = true;
        } else {
            tree->cacheLock.unlock();
            hfs_btree_lock(tree->owner);
            volumeLocked = true;
            tree->cacheLock.lock();
        }
        e = lookup(tree, node);
    }
    if (e) {
        if (!e->refcnt++) lru_unlink(tree, e);
        tree->cacheLock.unlock();
        if (volumeLocked) hfs_btree_unlock(tree->owner);
        {
            std::unique_lock<std::mutex> lk(tree->loadLock);
            tree->loadCond.wait(lk, [&] { return !(e->flags & BTB_LOADING) || (e->flags & BTB_LOAD_FAILED); });
        }
        // Another thread's load of this node failed: a read failure here too.
        if (e->flags & BTB_LOAD_FAILED) {
            tree->error = BT_ERR_READ;
            bt_release_buffer(tree, e->bytes());
            return nullptr;
        }
        return e->bytes();
    }
    uint8_t* bytes = bt_get_empty_buffer(tree, node);
    if (!bytes) {
        tree->cacheLock.unlock();
        hfs_btree_unlock(tree->owner);
        tree->error = BT_ERR_READ;
        return nullptr;
    }
    e = bt_buffer::of(bytes);
    bt_clear_buffer_dirty(tree, bytes);
    {
        std::lock_guard<std::mutex> lk(tree->loadLock);
        e->flags |= BTB_LOADING;
    }
    tree->cacheLock.unlock();
    const uint32_t size = tree->header.nodeSize;
    bool ok = hfs_btree_read(uint64_t(node) * size, bytes, size, tree->owner) == int64_t(size);
    if (!ok) {
        tree->error = BT_ERR_READ;
    } else if (bt_check_node_internal(tree, bytes, node) < 0) {
        tree->error = BT_ERR_CHECK;
        ok = false;
    }
    {
        std::lock_guard<std::mutex> lk(tree->loadLock);
        e->flags &= ~BTB_LOADING;
        if (!ok) e->flags |= BTB_LOAD_FAILED;
    }
    hfs_btree_unlock(tree->owner);
    tree->loadCond.notify_all();
    if (!ok) {
        // Out of the hash at once, so that the next read tries again.
        {
            std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
            hash_unlink(e);
            e->node = BT_NO_NODE;
        }
        bt_release_buffer(tree, bytes);
        return nullptr;
    }
    return bytes;
}

int bt_release_buffer(BTree* tree, uint8_t* bytes) {
    bt_buffer* e = bt_buffer::of(bytes);
    BT_ASSERT(e->refcnt);
    std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
    if (e->flags & BTB_FREE) {
        tree->error = BT_ERR_RELEASE;
        return -1;
    }
    if (--e->refcnt) return 0;
    if (!e->prevLink) {
        // Not in the hash (a failed load): nothing to keep.
        dirty_unlink(e);
        free_element(e);
        return 0;
    }
    lru_append(tree, e);
    trim(tree);
    return 0;
}

void bt_mark_buffer_dirty(BTree* tree, uint8_t* bytes) {
    if (tree->readOnly) return;
    bt_buffer* e = bt_buffer::of(bytes);
    std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
    if (e->dirtyNext) return;
    e->dirtyPrev = tree->dirty.dirtyPrev;
    e->dirtyNext = &tree->dirty;
    tree->dirty.dirtyPrev->dirtyNext = e;
    tree->dirty.dirtyPrev = e;
}

void bt_clear_buffer_dirty(BTree* tree, uint8_t* bytes) {
    std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
    dirty_unlink(bt_buffer::of(bytes));
}

int bt_flush_buffer(BTree* tree, uint8_t* bytes) {
    bt_buffer* e = bt_buffer::of(bytes);
    {
        std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
        if (!e->dirtyNext) return 0;
    }
    const uint32_t size = tree->header.nodeSize;
    if (e->node < tree->header.totalNodes) {
        if (btbytes::get16(bytes + 10)) BT_ASSERT(bt_check_node_internal(tree, bytes, e->node) >= 0);
        if (hfs_btree_write(uint64_t(e->node) * size, bytes, size, tree->owner) != int64_t(size)) {
            // The node keeps its bytes and its dirty mark; the tree
            // remembers the failure for close.
            std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
            e->flags |= BTB_WRITE_FAILED;
            tree->writeFailed = true;
            tree->error = BT_ERR_WRITE;
            return -1;
        }
    }
    std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
    e->flags &= ~BTB_WRITE_FAILED;
    dirty_unlink(e);
    return 0;
}

int bt_flush_all(BTree* tree) {
    // One pass over the nodes dirty now, each held referenced while it is
    // written: a node whose write fails stays dirty and is not tried again
    // in this pass.
    std::vector<uint8_t*> nodes;
    {
        std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
        for (bt_buffer* e = tree->dirty.dirtyNext; e != &tree->dirty; e = e->dirtyNext) {
            if (!e->refcnt++) lru_unlink(tree, e);
            nodes.push_back(e->bytes());
        }
    }
    int result = 0;
    for (uint8_t* bytes : nodes)
        if (bt_flush_buffer(tree, bytes) < 0) result = -1;
    for (uint8_t* bytes : nodes) bt_release_buffer(tree, bytes);
    return tree->writeFailed ? -1 : result;
}

int bt_flush_header(BTree* tree) { return bt_flush_buffer(tree, tree->headerNode); }

// Frees every cached element at close; answers 0.
void bt_cache_release_all(BTree* tree) {
    for (bt_buffer*& head : tree->hash) {
        while (bt_buffer* e = head) {
            hash_unlink(e);
            lru_unlink(tree, e);
            dirty_unlink(e);
            free_element(e);
        }
    }
    while (bt_buffer* e = tree->freeHead) {
        tree->freeHead = e->next;
        free_element(e);
    }
    tree->freeCount = 0;
}

bool bt_cached_node(BTree* tree, uint32_t node, uint8_t* out) {
    std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
    bt_buffer* e = lookup(tree, node);
    if (!e || (e->flags & (BTB_LOADING | BTB_LOAD_FAILED))) return false;
    std::memcpy(out, e->bytes(), tree->header.nodeSize);
    return true;
}

void bt_report_leaks(BTree* tree) {
    std::lock_guard<std::recursive_mutex> g(tree->cacheLock);
    for (bt_buffer* head : tree->hash)
        for (bt_buffer* e = head; e; e = e->next)
            if (e->refcnt) BT_LOG(tree, "buffer %p leaked (node %u)\n", static_cast<void*>(e->bytes()), e->node);
}
