// Chunked pool copy.
#include "common/parallel_copy.hpp"

#include <algorithm>
#include <cstring>

#include "common/pool.hpp"

namespace vesk {

namespace {
// One pool task copies at least this much: large enough that dispatch costs little beside the copy.
constexpr std::size_t kChunkBytes = std::size_t{1} << 19;
// Below this a single memcpy is quicker than waking the pool.
constexpr std::size_t kInlineBytes = std::size_t{1} << 21;
}  // namespace

void parallel_copy_bytes(void* dst, const void* src, std::size_t bytes) {
    if (bytes == 0) return;
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (bytes < kInlineBytes) {
        std::memcpy(d, s, bytes);
        return;
    }
    const std::size_t chunks = (bytes + kChunkBytes - 1) / kChunkBytes;
    pool::parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
        const std::size_t lo = begin * kChunkBytes;
        const std::size_t hi = std::min(end * kChunkBytes, bytes);
        std::memcpy(d + lo, s + lo, hi - lo);
    });
}

}  // namespace vesk
