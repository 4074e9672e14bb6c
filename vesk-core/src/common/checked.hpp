// Overflow-checked size arithmetic for sizes computed from caller input.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace vesk {

inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b, std::size_t c) {
    auto ab = checked_mul(a, b);
    if (!ab) return std::nullopt;
    return checked_mul(*ab, c);
}

inline std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// A float as an unsigned 64-bit count, saturating: NaN and values <= 0 give 0, values at or beyond 2^64
// the largest count, the rest their truncation.
inline std::uint64_t saturating_u64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

}  // namespace vesk
