// Copying a large caller array into an owned one on the pool.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "common/pool.hpp"
#include "common/raw_vector.hpp"

namespace vesk {

// An owned copy of `src`. Large inputs are copied in blocks on the pool, so that the fresh pages are
// faulted in and filled by several threads; the caller may hold a lock the workers never take (the
// workers touch only the two buffers).
template <class T>
RawVector<T> parallel_copy(std::span<const T> src) {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr std::size_t kBlock = std::max<std::size_t>(1, (std::size_t{256} << 10) / sizeof(T));
    RawVector<T> dst(src.size());
    const std::size_t n = src.size();
    pool::parallel_for((n + kBlock - 1) / kBlock, 1, [&](std::size_t begin, std::size_t end) {
        const std::size_t lo = begin * kBlock, hi = std::min(n, end * kBlock);
        std::memcpy(dst.data() + lo, src.data() + lo, (hi - lo) * sizeof(T));
    });
    return dst;
}

}  // namespace vesk
