// An object stack; the top is the last element.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

template <class T>
class HVStack {
public:
    HVStack() = default;
    explicit HVStack(size_t capacity) { storage_.reserve(capacity); }

    void push(T object) { storage_.push_back(std::move(object)); }
    // The top, removed; none when empty.
    std::optional<T> pop() {
        if (storage_.empty()) return std::nullopt;
        std::optional<T> top(std::move(storage_.back()));
        storage_.pop_back();
        return top;
    }
    // The top, or nullptr when empty.
    const T* top() const { return storage_.empty() ? nullptr : &storage_.back(); }
    size_t depth() const { return storage_.size(); }
    void removeAllObjects() { storage_.clear(); }

private:
    std::vector<T> storage_;
};
