// Copies into memory that will not be read soon, written past the caches.
#pragma once

#include <cstddef>

namespace vesk {

// memcpy of `bytes` bytes whose destination is written with non-temporal stores where the processor has
// them: the destination's lines are neither read in first nor left in the caches, which halves the
// memory traffic of filling a large block that nothing reads back soon. The stores are fenced before the
// call returns, so they are ordered before anything the calling thread does next. The ranges must not
// overlap.
void stream_copy_bytes(void* dst, const void* src, std::size_t bytes) noexcept;

}  // namespace vesk
