// The block cache: size classes, least-recently-released eviction, and the process-wide instance.
#include "common/block_cache.hpp"

#include <bit>
#include <cstdlib>
#include <new>

#include "common/asan_poison.hpp"
#include "common/debug_assert.hpp"
#include "common/huge_pages.hpp"

namespace vesk {

namespace {
constexpr unsigned kMinShift = 14;  // log2(BlockCache::kMinBlock)
static_assert(BlockCache::kMinBlock == std::size_t{1} << kMinShift);
}  // namespace

BlockCache::BlockCache(std::size_t max_block, std::size_t max_held) noexcept
    : max_block_(max_block < kMaxBlock ? max_block : kMaxBlock), max_held_(max_held) {}

BlockCache::~BlockCache() {
    for (std::size_t i = 0; i < kClasses; ++i) {
        for (std::size_t j = 0; j < bins_[i].count; ++j) {
            VESK_UNPOISON(bins_[i].entries[j].block, index_bytes(i));
            std::free(bins_[i].entries[j].block);
        }
    }
}

// For kMinBlock <= bytes <= kMaxBlock: with c = bytes - 1 = 2^e + r, the class is the next multiple of
// 2^(e-2) above c, so q = c >> (e-2) runs over 4..7 within each power of two.
std::size_t BlockCache::class_index(std::size_t bytes) noexcept {
    const std::size_t c = bytes - 1;
    const unsigned e = static_cast<unsigned>(std::bit_width(c)) - 1;
    const std::size_t q = c >> (e - 2);
    return (e - (kMinShift - 1)) * 4 + q - 7;
}

std::size_t BlockCache::index_bytes(std::size_t index) noexcept {
    const std::size_t k = index + 7;
    const unsigned e = static_cast<unsigned>(k / 4 - 1) + (kMinShift - 1);
    const std::size_t q = k % 4 + 4;
    return (q + 1) << (e - 2);
}

std::size_t BlockCache::class_bytes(std::size_t bytes) const noexcept {
    if (bytes < kMinBlock || bytes > max_block_) return 0;
    const std::size_t size = index_bytes(class_index(bytes));
    return size <= max_block_ && size <= max_held_ ? size : 0;
}

void* BlockCache::allocate(std::size_t bytes) {
    const std::size_t size = class_bytes(bytes);
    if (size == 0) {
        void* p = std::malloc(bytes ? bytes : 1);
        if (!p) throw std::bad_alloc();
        advise_huge_pages(p, bytes);
        return p;
    }
    const std::size_t index = class_index(bytes);
    void* p = nullptr;
    {
        std::lock_guard lock(mu_);
        Bin& bin = bins_[index];
        if (bin.count > 0) {
            // The most recently released block: its pages are the likeliest to be in cache and TLB.
            p = bin.entries[--bin.count].block;
            held_ -= size;
            --held_count_;
        }
    }
    if (p) {
        VESK_UNPOISON(p, bytes);
        return p;
    }
    p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    advise_huge_pages(p, size);
    VESK_POISON(static_cast<char*>(p) + bytes, size - bytes);
    return p;
}

void BlockCache::release(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    const std::size_t size = class_bytes(bytes);
    if (size == 0) {
        std::free(p);
        return;
    }
    const std::size_t index = class_index(bytes);
    VESK_POISON(p, size);
    // Each round either keeps the block or pushes out one older block, freed without the lock held.
    for (;;) {
        std::size_t victim_index;
        void* victim;
        {
            std::lock_guard lock(mu_);
            Bin& bin = bins_[index];
            if (bin.count == kBlocksPerClass) {
                victim_index = index;
            } else if (held_ + size > max_held_) {
                // held_ > 0 here, since size <= max_held_: some bin has a block to give up.
                victim_index = 0;
                std::uint64_t oldest = UINT64_MAX;
                for (std::size_t i = 0; i < kClasses; ++i) {
                    if (bins_[i].count > 0 && bins_[i].entries[0].stamp < oldest) {
                        oldest = bins_[i].entries[0].stamp;
                        victim_index = i;
                    }
                }
            } else {
                bin.entries[bin.count++] = Entry{p, ++clock_};
                held_ += size;
                ++held_count_;
                VESK_DEBUG_ASSERT(held_ <= max_held_, "block cache holds more than its bound");
                return;
            }
            victim = pop_oldest_locked(victim_index);
        }
        VESK_UNPOISON(victim, index_bytes(victim_index));
        std::free(victim);
    }
}

void* BlockCache::pop_oldest_locked(std::size_t index) noexcept {
    Bin& bin = bins_[index];
    void* block = bin.entries[0].block;
    for (std::size_t i = 1; i < bin.count; ++i) bin.entries[i - 1] = bin.entries[i];
    --bin.count;
    held_ -= index_bytes(index);
    --held_count_;
    return block;
}

std::size_t BlockCache::held_bytes() const noexcept {
    std::lock_guard lock(mu_);
    return held_;
}

std::size_t BlockCache::held_blocks() const noexcept {
    std::lock_guard lock(mu_);
    return held_count_;
}

BlockCache& result_blocks() noexcept {
    // Built in static storage and never destroyed: blocks may come back from any thread until the process ends.
    alignas(BlockCache) static unsigned char storage[sizeof(BlockCache)];
    static BlockCache* const cache = [] {
        auto* c = new (storage) BlockCache(BlockCache::kMaxBlock, std::size_t{64} << 20);
        c->hold_process_lock_across_forks();
        return c;
    }();
    return *cache;
}

namespace {
// Made when the library loads: a fork can never find its construction half done.
[[maybe_unused]] BlockCache& made_at_load = result_blocks();
}  // namespace

}  // namespace vesk
