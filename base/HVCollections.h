// Helpers over std::vector: deep copy, binary search by a comparison
// function, and sorted insert (the partition map keeps its ordered zones so).
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace hv_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

}  // namespace hv_detail

template <class T>
std::vector<T> hv_deep_copy(const std::vector<T>& array);

// One element's copy: nested arrays are deep-copied, objects held by
// shared_ptr are copied with their own deepCopy() or copy() when they have
// one, else by their copy constructor; plain values are copied.
template <class T>
T hv_deep_copy_element(const T& element) {
    if constexpr (hv_detail::IsVector<T>::value) {
        return hv_deep_copy(element);
    } else if constexpr (hv_detail::IsSharedPtr<T>::value) {
        using E = typename T::element_type;
        if (!element) return element;
        if constexpr (requires(const E& e) { { e.deepCopy() } -> std::convertible_to<T>; }) {
            return element->deepCopy();
        } else if constexpr (requires(const E& e) { { e.copy() } -> std::convertible_to<T>; }) {
            return element->copy();
        } else {
            return std::make_shared<std::remove_const_t<E>>(*element);
        }
    } else {
        return element;
    }
}

template <class T>
std::vector<T> hv_deep_copy(const std::vector<T>& array) {
    std::vector<T> out;
    out.reserve(array.size());
    for (const T& e : array) out.push_back(hv_deep_copy_element(e));
    return out;
}

// Binary search of an array sorted by f. f(element, object) answers -1 (the
// element sorts before the object), 0 (equal) or 1 (after). Answers true with
// the index of an equal element (whichever the search meets first), or false
// with the index where the object would be inserted.
template <class T, class O, class F>
bool hv_find(const std::vector<T>& array, const O& object, F&& f, size_t* index) {
    size_t lo = 0, hi = array.size();
    while (lo != hi) {
        size_t mid = lo + (hi - lo) / 2;
        int r = f(array[mid], object);
        if (r == 0) {
            if (index) *index = mid;
            return true;
        }
        if (r > 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (index) *index = lo;
    return false;
}

// Inserts the object where hv_find places it; answers that index.
template <class T, class F>
size_t hv_insert_sorted(std::vector<T>& array, T object, F&& f) {
    size_t index = 0;
    hv_find(array, object, f, &index);
    array.insert(array.begin() + static_cast<std::ptrdiff_t>(index), std::move(object));
    return index;
}
