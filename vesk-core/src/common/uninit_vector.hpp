// UninitVector: a std::vector whose resize leaves new elements uninitialised, for outputs that are fully written.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/block_cache.hpp"

namespace vesk {

// Default-initialises instead of value-initialising, so `resize(n)` / `UninitVector<T>(n)` of a trivial T
// neither zero-fills nor touches the pages: the writer touches them first. Elements created this way hold
// indeterminate values until written; everything else (push_back, insert, assign) behaves as std::vector.
// Storage comes from the process-wide block cache, so a same-shape result or scratch vector allocated call
// after call reuses warm pages; the vector's destructor (wherever and whenever it runs) gives the block back.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    static_assert(alignof(T) <= alignof(std::max_align_t), "the block cache aligns for fundamental types only");
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(result_blocks().allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { result_blocks().release(p, n * sizeof(T)); }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

// An UninitVector of n elements; beyond the vector's size range std::bad_alloc, never std::length_error.
template <class T>
UninitVector<T> uninit_vector(std::size_t n) {
    UninitVector<T> v;
    if (n > v.max_size()) throw std::bad_alloc();
    v.resize(n);
    return v;
}

}  // namespace vesk
