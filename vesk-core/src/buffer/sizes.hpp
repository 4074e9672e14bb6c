// Element counts of buffers sized from caller input, checked before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

#include "common/checked.hpp"

namespace vesk::buffer {

// a * b * c, when that many elements of `elem_size` bytes fit in one allocation (at most
// PTRDIFF_MAX bytes, the limit of std::vector); nothing otherwise.
inline std::optional<std::size_t> checked_elems(std::size_t a, std::size_t b, std::size_t c, std::size_t elem_size) {
    auto n = checked_mul(a, b, c);
    if (!n) return std::nullopt;
    auto bytes = checked_mul(*n, elem_size);
    if (!bytes || *bytes > static_cast<std::size_t>(PTRDIFF_MAX)) return std::nullopt;
    return n;
}

// a * b * c for an allocation that must happen: a product that overflows cannot be allocated either,
// so it is std::bad_alloc (MemoryError at the binding boundary).
inline std::size_t product_or_bad_alloc(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
    auto n = checked_mul(a, b, c);
    if (!n) throw std::bad_alloc();
    return *n;
}

}  // namespace vesk::buffer
