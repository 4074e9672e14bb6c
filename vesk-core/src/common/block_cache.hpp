// BlockCache: a bounded, thread-safe cache of recently released large blocks, so repeated calls reuse warm pages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/fork_generation.hpp"

namespace vesk {

// A call that allocates its result and scratch blocks afresh each time pays for fresh pages each time: glibc
// maps blocks of 128 KiB and more and unmaps them on free, or trims the top of its heap, until its dynamic
// thresholds happen to rise. Blocks released here are kept (already faulted in) and handed out again to the
// next request of the same size class, so a loop of same-shape calls faults nothing in steady state.
//
// Blocks from kMinBlock bytes up to max_block are rounded up to a size class (four per power of two, so at
// most a quarter of a block is slack) and cached on release; smaller and larger blocks go straight to malloc
// and free. The cache holds at most max_held bytes: releasing past that returns the least recently released
// blocks to the system. The cost is that memory: up to max_held bytes stay mapped while nothing uses them.
//
// Under AddressSanitizer a cached block is poisoned whole, and a handed-out block stays poisoned past the
// requested size, so reads beyond a result or into a released block are still reported.
class BlockCache {
public:
    // Below this, malloc's own free lists already keep blocks warm.
    static constexpr std::size_t kMinBlock = std::size_t{16} << 10;
    // The largest block any cache keeps.
    static constexpr std::size_t kMaxBlock = std::size_t{16} << 20;
    // Blocks kept per size class; further releases of a class push out its oldest block.
    static constexpr std::size_t kBlocksPerClass = 32;

    // max_block is capped at kMaxBlock.
    BlockCache(std::size_t max_block, std::size_t max_held) noexcept;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    // Returns every held block to the system; no block handed out may be released after this.
    ~BlockCache();

    // At least `bytes` bytes aligned for any fundamental type; their contents are indeterminate. Throws
    // std::bad_alloc. Zero bytes gives a unique pointer as malloc does.
    void* allocate(std::size_t bytes);
    // Gives back a block from allocate() of this cache with the same `bytes`. Thread-safe; never throws.
    void release(void* p, std::size_t bytes) noexcept;

    // The size a block of `bytes` is rounded up to, or 0 when such blocks are not cached.
    std::size_t class_bytes(std::size_t bytes) const noexcept;
    std::size_t held_bytes() const noexcept;
    std::size_t held_blocks() const noexcept;

    // Holds the cache's lock across every later fork (vesk::hold_process_lock_across_forks), so a child never
    // inherits it taken: for a cache that lives until the process ends, called once.
    void hold_process_lock_across_forks() { vesk::hold_process_lock_across_forks(mu_); }

private:
    static constexpr std::size_t kClasses = 41;  // 16 KiB .. 16 MiB, four classes per power of two
    struct Entry {
        void* block;
        std::uint64_t stamp;  // release order: the smallest is the least recently released
    };
    // Entries ordered oldest first.
    struct Bin {
        std::array<Entry, kBlocksPerClass> entries;
        std::size_t count = 0;
    };

    static std::size_t class_index(std::size_t bytes) noexcept;
    static std::size_t index_bytes(std::size_t index) noexcept;
    // Removes the oldest block of bin `index` and returns it; the held totals drop with it.
    void* pop_oldest_locked(std::size_t index) noexcept;

    const std::size_t max_block_;
    const std::size_t max_held_;
    mutable std::mutex mu_;
    std::array<Bin, kClasses> bins_{};
    std::size_t held_ = 0;
    std::size_t held_count_ = 0;
    std::uint64_t clock_ = 0;
};

// The process-wide cache that UninitVector allocates from: blocks up to 16 MiB, 64 MiB held at most. It is
// made when the library loads and never destroyed, so result arrays released at interpreter exit, after
// static destructors, still return their blocks safely.
BlockCache& result_blocks() noexcept;

}  // namespace vesk
