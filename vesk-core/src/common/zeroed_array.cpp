// Lazily zeroed allocations: calloc for small blocks, 2 MiB-aligned huge-page mappings for large ones.
#include "common/zeroed_array.hpp"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace vesk::detail {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

}  // namespace

void* zeroed_alloc(std::size_t bytes) {
    if (bytes < kHuge) {
        void* p = std::calloc(bytes, 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    if (bytes > static_cast<std::size_t>(-1) - 2 * kHuge) throw std::bad_alloc();
    const std::size_t len = round_up(bytes);
    // Map one huge page more than needed and trim both ends, so the block starts on a 2 MiB boundary.
    void* base = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t aligned = (start + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1);
    if (aligned > start) munmap(base, aligned - start);
    const std::uintptr_t tail = start + len + kHuge - (aligned + len);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
    // Advice only: without huge pages the memory works the same.
    madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void zeroed_free(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kHuge)
        std::free(p);
    else
        munmap(p, round_up(bytes));
}

}  // namespace vesk::detail
