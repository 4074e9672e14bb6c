// RawVector<T>: a std::vector whose sizing constructor and resize leave elements uninitialised, and
// whose large blocks are backed by huge pages where the system allows.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk {

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with huge pages. Fresh
// memory is faulted in a page at a time; for blocks of many megabytes the 4 KiB faults cost more
// than the work done on the data. A hint only: nothing changes if the system declines.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Value-initialisation (the zero fill of std::vector<T>(n)) becomes default-initialisation, which for
// arithmetic T writes nothing. Large outputs that are written in full anyway then touch each page
// once, by the thread that writes it, instead of first by a serial zero fill.
template <class T>
struct DefaultInitAllocator {
    using value_type = T;
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        T* p = std::allocator<T>{}.allocate(n);
        advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const DefaultInitAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using RawVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace vesk
