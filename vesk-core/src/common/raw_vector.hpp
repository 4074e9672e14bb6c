// RawVector<T>: a std::vector whose sizing constructor and resize leave elements uninitialised.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vesk {

// Value-initialisation (the zero fill of std::vector<T>(n)) becomes default-initialisation, which for
// arithmetic T writes nothing. Large outputs that are written in full anyway then touch each page
// once, by the thread that writes it, instead of first by a serial zero fill.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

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
