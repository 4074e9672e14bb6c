// Large scratch blocks kept between calls: a handful of slots, least recently released given back first.
#include "common/scratch_blocks.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "common/asan_poison.hpp"
#include "common/block_cache.hpp"
#include "common/fork_generation.hpp"
#include "common/huge_pages.hpp"

namespace vesk {

namespace {

// Large blocks are whole huge pages, aligned to one, so every page of them can be a huge page.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct Held {
    void* block = nullptr;
    std::size_t bytes = 0;    // a multiple of kHugePage; 0: the slot is empty
    std::uint64_t stamp = 0;  // release order
};

class Keeper {
public:
    // A held block of [bytes, bytes + bytes / 8] (its size in `size`), the most recently released such
    // one, or nullptr.
    void* take(std::size_t bytes, std::size_t& size) noexcept {
        std::lock_guard lock(mu_);
        Held* best = nullptr;
        for (Held& h : slots_) {
            if (h.bytes >= bytes && h.bytes - bytes <= bytes / 8 && (!best || h.stamp > best->stamp)) best = &h;
        }
        if (!best) return nullptr;
        void* p = std::exchange(best->block, nullptr);
        size = std::exchange(best->bytes, 0);
        held_ -= size;
        VESK_UNPOISON(p, bytes);
        return p;
    }

    // Keeps p, giving back the least recently released blocks until the bounds hold.
    void keep(void* p, std::size_t bytes) noexcept {
        if (bytes > ScratchBlock::kMaxHeldBytes) {
            std::free(p);
            return;
        }
        VESK_POISON(p, bytes);
        std::array<Held, kSlots> victims{};
        std::size_t n_victims = 0;
        {
            std::lock_guard lock(mu_);
            for (;;) {
                Held* empty = nullptr;
                Held* oldest = nullptr;
                for (Held& h : slots_) {
                    if (h.bytes == 0) {
                        empty = &h;
                    } else if (!oldest || h.stamp < oldest->stamp) {
                        oldest = &h;
                    }
                }
                if (empty && held_ + bytes <= ScratchBlock::kMaxHeldBytes) {
                    *empty = Held{p, bytes, ++clock_};
                    held_ += bytes;
                    break;
                }
                victims[n_victims++] = *oldest;
                held_ -= oldest->bytes;
                *oldest = Held{};
            }
        }
        for (std::size_t i = 0; i < n_victims; ++i) {
            VESK_UNPOISON(victims[i].block, victims[i].bytes);
            std::free(victims[i].block);
        }
    }

    std::size_t held_blocks() const noexcept {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const Held& h : slots_) n += h.bytes != 0;
        return n;
    }
    std::size_t held_bytes() const noexcept {
        std::lock_guard lock(mu_);
        return held_;
    }

    void release_all() noexcept {
        std::array<Held, kSlots> victims{};
        {
            std::lock_guard lock(mu_);
            victims = std::exchange(slots_, {});
            held_ = 0;
        }
        for (const Held& h : victims) {
            if (h.bytes == 0) continue;
            VESK_UNPOISON(h.block, h.bytes);
            std::free(h.block);
        }
    }

    // Holds the keeper's lock across every later fork (vesk::hold_process_lock_across_forks); called once.
    void hold_process_lock_across_forks() { vesk::hold_process_lock_across_forks(mu_); }

private:
    static constexpr std::size_t kSlots = 4;
    mutable std::mutex mu_;
    std::array<Held, kSlots> slots_{};
    std::size_t held_ = 0;
    std::uint64_t clock_ = 0;
};

Keeper& keeper() noexcept {
    // Never destroyed, like the block cache: blocks may come back from any thread until the process ends.
    alignas(Keeper) static unsigned char storage[sizeof(Keeper)];
    static Keeper* const k = [] {
        auto* made = new (storage) Keeper();
        made->hold_process_lock_across_forks();
        return made;
    }();
    return *k;
}

// Made when the library loads: a fork can never find its construction half done.
[[maybe_unused]] Keeper& made_at_load = keeper();

bool is_large(std::size_t bytes) noexcept { return bytes > BlockCache::kMaxBlock; }

std::size_t large_size(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

ScratchBlock::ScratchBlock(std::size_t bytes) : bytes_(bytes), block_bytes_(0) {
    if (!is_large(bytes)) {
        data_ = result_blocks().allocate(bytes);
        return;
    }
    data_ = keeper().take(large_size(bytes), block_bytes_);
    if (data_) return;
    block_bytes_ = large_size(bytes);
    data_ = std::aligned_alloc(kHugePage, block_bytes_);
    if (!data_) throw std::bad_alloc();
    advise_huge_pages(data_, block_bytes_);
}

ScratchBlock::~ScratchBlock() {
    if (!is_large(bytes_)) {
        result_blocks().release(data_, bytes_);
        return;
    }
    keeper().keep(data_, block_bytes_);
}

std::size_t held_scratch_blocks() noexcept { return keeper().held_blocks(); }
std::size_t held_scratch_bytes() noexcept { return keeper().held_bytes(); }
void release_held_scratch() noexcept { keeper().release_all(); }

}  // namespace vesk
