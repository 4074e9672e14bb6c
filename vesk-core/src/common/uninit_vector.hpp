// UninitVector: a std::vector whose resize leaves new elements uninitialised, for outputs that are fully written.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/huge_pages.hpp"

namespace vesk {

// Default-initialises instead of value-initialising, so `resize(n)` / `UninitVector<T>(n)` of a trivial T
// neither zero-fills nor touches the pages: the writer touches them first. Elements created this way hold
// indeterminate values until written; everything else (push_back, insert, assign) behaves as std::vector.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    // Large blocks are advised for huge pages: they are fresh memory that the writer faults in.
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>::allocate(n);
        advise_huge_pages(p, n * sizeof(T));
        return p;
    }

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
