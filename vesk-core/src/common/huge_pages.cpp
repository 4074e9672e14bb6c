// Huge-page advice (madvise) for large blocks.
#include "common/huge_pages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace vesk {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    // Below a few huge pages the advice saves little.
    if (bytes < 4 * kHugePage) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace vesk
