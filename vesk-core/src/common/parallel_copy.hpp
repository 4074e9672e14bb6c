// Copies of large blocks split across the data-parallel pool.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

#include "common/uninit_vector.hpp"

namespace vesk {

// memcpy of `bytes` bytes; blocks of a few MiB and more are split into chunks copied on the pool, which
// also spreads the first-touch page faults of a fresh destination over the workers. Small blocks are
// copied inline with no pool dispatch. The ranges must not overlap.
void parallel_copy_bytes(void* dst, const void* src, std::size_t bytes);

template <class T>
void parallel_copy(T* dst, const T* src, std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T>);
    parallel_copy_bytes(dst, src, n * sizeof(T));
}

// An owned copy of `src`, allocated without zero-fill and filled by parallel_copy.
template <class T>
UninitVector<T> parallel_copy_to_vector(std::span<const T> src) {
    UninitVector<T> out(src.size());
    parallel_copy(out.data(), src.data(), src.size());
    return out;
}

}  // namespace vesk
