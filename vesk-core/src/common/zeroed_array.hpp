// ZeroedArray: a fixed-length array of trivial values that reads as zeros, allocated lazily zeroed.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace vesk {

namespace detail {
// Memory for `bytes` bytes that reads as zeros and costs nothing until written: calloc for small blocks;
// from 2 MiB on, a private anonymous mapping aligned to 2 MiB with transparent-huge-page advice, so the
// random access of large buffers and trees misses the TLB far less often. Throws std::bad_alloc.
void* zeroed_alloc(std::size_t bytes);
void zeroed_free(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// Fresh pages come from the kernel already zeroed, so a large store costs nothing until it is written
// and untouched slots still read as zeros. The length never changes after construction.
template <class T>
class ZeroedArray {
    static_assert(std::is_trivial_v<T>, "ZeroedArray holds trivial values only");

public:
    ZeroedArray() = default;
    // Throws std::bad_alloc when n elements cannot be allocated.
    explicit ZeroedArray(std::size_t n) : p_(nullptr, Free{0}), n_(n) {
        if (n == 0) return;
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        p_ = std::unique_ptr<T[], Free>(static_cast<T*>(detail::zeroed_alloc(bytes)), Free{bytes});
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
        std::size_t bytes = 0;
        void operator()(T* p) const noexcept { detail::zeroed_free(p, bytes); }
    };
    std::unique_ptr<T[], Free> p_;
    std::size_t n_ = 0;
};

}  // namespace vesk
