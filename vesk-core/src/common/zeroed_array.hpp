// ZeroedArray: a fixed-length array of trivial values that reads as zeros, allocated with calloc.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace vesk {

// calloc hands out fresh pages already zeroed by the kernel, so a large store costs nothing until it is
// written and untouched slots still read as zeros. The length never changes after construction.
template <class T>
class ZeroedArray {
    static_assert(std::is_trivial_v<T>, "ZeroedArray holds trivial values only");

public:
    ZeroedArray() = default;
    // Throws std::bad_alloc when n elements cannot be allocated (calloc checks n * sizeof(T) itself).
    explicit ZeroedArray(std::size_t n) : n_(n) {
        if (n == 0) return;
        p_.reset(static_cast<T*>(std::calloc(n, sizeof(T))));
        if (!p_) throw std::bad_alloc();
    }

    std::size_t size() const { return n_; }
    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    std::span<T> span() { return {p_.get(), n_}; }
    std::span<const T> span() const { return {p_.get(), n_}; }

private:
    struct Free {
        void operator()(T* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<T[], Free> p_;
    std::size_t n_ = 0;
};

}  // namespace vesk
