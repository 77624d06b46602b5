// PriorityQueue against a sorted copy: random pushes, pops and extractions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/PriorityQueue.h"

namespace {

struct Item : PriorityQueueElement {
    explicit Item(int k) : key(k) {}
    int key;
    bool higherPriorityThan(const PriorityQueueElement& other) const override {
        return key > static_cast<const Item&>(other).key;
    }
};

int keyOf(const PriorityQueue::Element& e) { return static_cast<Item&>(*e).key; }

TEST(PriorityQueue, PopsAnElementNoOtherIsHigherThan) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; round++) {
        PriorityQueue q;
        std::vector<std::shared_ptr<Item>> items;
        std::vector<int> expected;
        const int n = 1 + static_cast<int>(rng() % 200);
        for (int i = 0; i < n; i++) {
            items.push_back(std::make_shared<Item>(static_cast<int>(rng() % 50)));
            q.pushObject(items.back());
        }
        // Take out a few from the middle of the heap.
        std::shuffle(items.begin(), items.end(), rng);
        const size_t extracted = items.size() / 3;
        for (size_t i = 0; i < extracted; i++) EXPECT_EQ(q.extractObjectIdenticalTo(items[i].get()), items[i]);
        EXPECT_EQ(q.extractObjectIdenticalTo(items[0].get()), nullptr);
        for (size_t i = extracted; i < items.size(); i++) expected.push_back(items[i]->key);
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(q.count(), expected.size());
        std::vector<int> popped;
        while (auto e = q.popObject()) popped.push_back(keyOf(e));
        EXPECT_EQ(popped, expected) << "round " << round;
        EXPECT_EQ(q.count(), 0u);
    }
}

TEST(PriorityQueue, AnExtractionCanMoveTheLastElementUp) {
    // These pushes make the heap [3, 15, 5, 16, 18, 14, 7]: taking 16 puts 7
    // below 15, where it belongs higher up.
    PriorityQueue q;
    std::vector<std::shared_ptr<Item>> items;
    for (int k : {16, 7, 14, 15, 18, 5, 3}) {
        items.push_back(std::make_shared<Item>(k));
        q.pushObject(items.back());
    }
    q.extractObjectIdenticalTo(items[0].get());
    std::vector<int> popped;
    while (auto e = q.popObject()) popped.push_back(keyOf(e));
    EXPECT_EQ(popped, (std::vector<int>{3, 5, 7, 14, 15, 18}));
}

}  // namespace
