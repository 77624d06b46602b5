// The process-wide partition-ID counter and the ID cache keyed by
// {base, size, device}, which keeps a disk's partition numbering across
// re-reads. Both are safe to use from several threads.
#include <atomic>
#include <climits>
#include <map>
#include <mutex>

#include "base/HVException.h"
#include "shared/model/PartitionMap.h"

namespace {

std::atomic<int32_t> gNextPartitionID{0};

struct IDCache {
    std::mutex lock;
    std::map<PartitionIDKey, int32_t> keyToID;
    std::map<int32_t, PartitionIDKey> idToKey;
};

IDCache& idCache() {
    static IDCache cache;
    return cache;
}

// Records key -> id and id -> key, dropping the key the ID had before and
// the ID the key had before. Caller holds the lock.
void storeLocked(IDCache& c, int32_t id, const PartitionIDKey& key) {
    if (auto old = c.idToKey.find(id); old != c.idToKey.end()) {
        auto k = c.keyToID.find(old->second);
        if (k != c.keyToID.end() && k->second == id) c.keyToID.erase(k);
        c.idToKey.erase(old);
    }
    if (auto prev = c.keyToID.find(key); prev != c.keyToID.end()) {
        auto i = c.idToKey.find(prev->second);
        if (i != c.idToKey.end() && i->second == key) c.idToKey.erase(i);
    }
    c.keyToID[key] = id;
    c.idToKey[id] = key;
}

}  // namespace

int32_t PartitionMap::getAndIncrementNextPartitionID() {
    int32_t current = gNextPartitionID.load();
    do {
        QV_MODEL_ASSERT(current != INT32_MAX, "nextPartID OOR");
    } while (!gNextPartitionID.compare_exchange_weak(current, current + 1));
    return current;
}

int32_t PartitionMap::setNextPartitionID(int32_t next) { return gNextPartitionID.exchange(next); }

int32_t PartitionMap::nextPartitionID() { return gNextPartitionID.load(); }

void PartitionMap::raiseNextPartitionIDAbove(int32_t id) {
    int32_t want = id == INT32_MAX ? INT32_MAX : id + 1;
    int32_t current = gNextPartitionID.load();
    while (current < want && !gNextPartitionID.compare_exchange_weak(current, want)) {
    }
}

PartitionIDKey PartitionMap::keyFromBase(uint64_t base, uint64_t size) const {
    return PartitionIDKey{base, size, device_ ? device_->identity() : std::string()};
}

void PartitionMap::cachePartitionID(int32_t partitionID, const PartitionIDKey& key) {
    IDCache& c = idCache();
    std::lock_guard<std::mutex> guard(c.lock);
    storeLocked(c, partitionID, key);
}

int32_t PartitionMap::partitionIDForKey(const PartitionIDKey& key) {
    IDCache& c = idCache();
    std::lock_guard<std::mutex> guard(c.lock);
    if (auto it = c.keyToID.find(key); it != c.keyToID.end()) return it->second;
    // Taken and stored under the lock, so two threads asking for the same
    // key get the same ID.
    int32_t id = getAndIncrementNextPartitionID();
    storeLocked(c, id, key);
    return id;
}
