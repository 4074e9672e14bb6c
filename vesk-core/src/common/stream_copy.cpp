// Non-temporal copy: SSE2 streaming stores on x86-64, memcpy elsewhere.
#include "common/stream_copy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk {

void stream_copy_bytes(void* dst, const void* src, std::size_t bytes) noexcept {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
#if defined(__SSE2__)
    // Streaming stores need 16-byte aligned destinations: the unaligned head and tail are copied plainly.
    const std::size_t head = std::min<std::size_t>(bytes, (16 - reinterpret_cast<std::uintptr_t>(d) % 16) % 16);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    for (; bytes >= 16; d += 16, s += 16, bytes -= 16) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    }
    _mm_sfence();
#endif
    if (bytes > 0) std::memcpy(d, s, bytes);
}

}  // namespace vesk
