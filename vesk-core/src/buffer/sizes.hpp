// Element counts of buffers sized from caller input, checked before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/checked.hpp"

namespace vesk::buffer {

// a * b * c, when that many elements of `elem_size` bytes fit in one allocation (at most
// PTRDIFF_MAX bytes, the limit of std::vector); nothing otherwise.
inline std::optional<std::size_t> checked_elems(std::size_t a, std::size_t b, std::size_t c,
                                                std::size_t elem_size) {
    auto n = checked_mul(a, b, c);
    if (!n) return std::nullopt;
    auto bytes = checked_mul(*n, elem_size);
    if (!bytes || *bytes > static_cast<std::size_t>(PTRDIFF_MAX)) return std::nullopt;
    return n;
}

}  // namespace vesk::buffer
