#include "base/PriorityQueue.h"

void PriorityQueue::rise(size_t i) {
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!higher(parent, i)) break;
        std::swap(heap_[i], heap_[parent]);
        i = parent;
    }
}

void PriorityQueue::sink(size_t i) {
    for (;;) {
        const size_t l = 2 * i + 1, r = l + 1;
        if (l >= heap_.size()) return;
        const size_t child = (r < heap_.size() && higher(l, r)) ? r : l;
        if (!higher(i, child)) return;
        std::swap(heap_[i], heap_[child]);
        i = child;
    }
}

void PriorityQueue::pushObject(Element e) {
    if (!e) return;
    heap_.push_back(std::move(e));
    rise(heap_.size() - 1);
}

PriorityQueue::Element PriorityQueue::popObject() {
    if (heap_.empty()) return nullptr;
    Element top = std::move(heap_.front());
    heap_.front() = std::move(heap_.back());
    heap_.pop_back();
    if (!heap_.empty()) sink(0);
    return top;
}

PriorityQueue::Element PriorityQueue::extractObjectIdenticalTo(const PriorityQueueElement* e) {
    for (size_t i = 0; i < heap_.size(); i++) {
        if (heap_[i].get() != e) continue;
        Element found = std::move(heap_[i]);
        heap_[i] = std::move(heap_.back());
        heap_.pop_back();
        // The moved element may belong higher or lower than its new place.
        if (i < heap_.size()) {
            rise(i);
            sink(i);
        }
        return found;
    }
    return nullptr;
}
