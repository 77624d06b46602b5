// A binary heap of shared elements ordered by the elements' own
// higherPriorityThan(other): no parent is higherPriorityThan its children,
// so popObject answers an element that is higherPriorityThan no other.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

class PriorityQueueElement {
public:
    virtual ~PriorityQueueElement() = default;
    virtual bool higherPriorityThan(const PriorityQueueElement& other) const = 0;
};

class PriorityQueue {
public:
    using Element = std::shared_ptr<PriorityQueueElement>;

    static std::shared_ptr<PriorityQueue> priorityQueue() { return std::make_shared<PriorityQueue>(); }
    void pushObject(Element e);
    // None when empty.
    Element popObject();
    // The element itself (by identity) taken out; none when absent.
    Element extractObjectIdenticalTo(const PriorityQueueElement* e);
    size_t count() const { return heap_.size(); }

private:
    bool higher(size_t a, size_t b) const { return heap_[a]->higherPriorityThan(*heap_[b]); }
    void rise(size_t i);
    void sink(size_t i);
    std::vector<Element> heap_;
};
