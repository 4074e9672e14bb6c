// Appending to growable columns so that a failed allocation leaves every column as it was.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vesk::buffer {

// Makes room for `extra` more elements, growing geometrically. May throw std::bad_alloc, in
// which case the vector is unchanged. After it returns, appending up to `extra` elements cannot
// reallocate and so cannot throw: callers reserve every column first, then append to all.
template <class T>
void reserve_for_append(std::vector<T>& v, std::size_t extra) {
    const std::size_t need = v.size() + extra;
    if (need <= v.capacity()) return;
    std::size_t grown = v.capacity() * 2;
    v.reserve(grown > need ? grown : need);
}

// Appends a block that reserve_for_append has made room for.
template <class T>
void append_reserved(std::vector<T>& v, std::span<const T> values) {
    v.insert(v.end(), values.begin(), values.end());
}

}  // namespace vesk::buffer
