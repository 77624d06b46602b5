// Trees of test records for the B-tree's write paths: keys that carry their
// own length (so zero padding of fixed-length index keys never changes their
// order), data made from the key and a version, and the model they are
// compared with.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HfsSyntheticVolume.h"
#include "base/engine_log.h"
#include "libhfs/hfs.h"

namespace hfstest {

// Key bytes: a big-endian 2-byte length L, then L payload bytes; ordered by
// payload.
inline uint32_t payload_length(const uint8_t* k, uint32_t length) {
    return length < 2 ? 0 : std::min<uint32_t>(uint32_t(k[0] << 8 | k[1]), length - 2);
}
inline int model_key_compare(const void* a, uint32_t la, const void* b, uint32_t lb, void*) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    const uint32_t nx = payload_length(x, la);
    const uint32_t ny = payload_length(y, lb);
    const int c = std::memcmp(x + 2, y + 2, std::min(nx, ny));
    if (c) return c;
    return nx < ny ? -1 : nx > ny ? 1 : 0;
}

using Key = std::string;   // the payload
using Data = std::string;

inline std::vector<uint8_t> key_bytes(const Key& k) {
    std::vector<uint8_t> out{uint8_t(k.size() >> 8), uint8_t(k.size())};
    out.insert(out.end(), k.begin(), k.end());
    return out;
}

struct LogLines {
    std::vector<std::string> lines;
    LogLines() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [this](const std::string& line) { lines.push_back(line); };
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
    }
    ~LogLines() { hv_set_engine_log_hooks({}); }
    bool holds(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::string s;
        for (const std::string& l : lines) s += l + "\n";
        return s;
    }
};

// The records of a tree in iterator order, with the walk's end.
inline std::map<Key, Data> tree_records(BTree* tree, uint32_t* error = nullptr) {
    std::map<Key, Data> out;
    BTreeIterator* it = bt_iterator(tree);
    hfs_btree_lock(tree->owner);
    uint32_t e = 0;
    std::string last;
    bool first = true;
    if (bti_goto_first_record_unsafe(it) == 0) {
        do {
            uint32_t kl = 0, dl = 0;
            const uint8_t* k = bti_key(it, &kl);
            const uint8_t* d = bti_data(it, &dl);
            if (!k) break;
            const Key key(reinterpret_cast<const char*>(k) + 2, payload_length(k, kl));
            if (!first && !(last < key)) ADD_FAILURE() << "keys out of order at " << key;
            first = false;
            last = key;
            out[key] = Data(reinterpret_cast<const char*>(d), dl);
        } while (bti_next_unsafe(it) == 0);
        e = bti_error(it);
    } else {
        e = bti_error(it);
    }
    hfs_btree_unlock(tree->owner);
    bti_release(it);
    if (error) *error = e;
    return out;
}

// Data as stored: padded to an even length with a zero byte.
inline Data stored_data(const Data& d) { return d.size() % 2 ? d + std::string(1, '\0') : d; }

inline int insert(BTree* tree, const Key& k, const Data& d) {
    const std::vector<uint8_t> kb = key_bytes(k);
    hfs_btree_lock(tree->owner);
    const int r = bt_insert_record_unsafe(tree, kb.data(), uint32_t(kb.size()), d.data(), uint32_t(d.size()));
    hfs_btree_unlock(tree->owner);
    return r;
}

// Finds and deletes a key: 0, 1 when it is not there, -1 on failure.
inline int remove(BTree* tree, const Key& k, uint32_t* error = nullptr) {
    const std::vector<uint8_t> kb = key_bytes(k);
    BTreeIterator* it = bt_iterator(tree);
    BTreePathEntry path[BT_MAX_PATH] = {};
    hfs_btree_lock(tree->owner);
    int r = 1;
    if (bti_find_key(it, kb.data(), uint32_t(kb.size()), path) == 0) {
        uint32_t kl = 0;
        const uint8_t* found = bti_key(it, &kl);
        if (found && model_key_compare(kb.data(), uint32_t(kb.size()), found, kl, nullptr) == 0)
            r = bti_delete_record_unsafe(it, path);
    }
    if (error) *error = bti_error(it);
    hfs_btree_unlock(tree->owner);
    bti_release(it);
    return r;
}

inline Key random_key(std::mt19937& rng, uint32_t space, uint32_t minLength, uint32_t maxLength) {
    const uint32_t n = std::uniform_int_distribution<uint32_t>(0, space - 1)(rng);
    // The length follows from the number, so that one key always has one length.
    std::mt19937 shape(n * 2654435761u);
    const uint32_t length = std::uniform_int_distribution<uint32_t>(minLength, maxLength)(shape);
    char head[16];
    std::snprintf(head, sizeof head, "%08u", n);
    Key k(head);
    while (k.size() < length) k += char('a' + k.size() % 26);
    k.resize(length);
    return k;
}

}  // namespace hfstest
