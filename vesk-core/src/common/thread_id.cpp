// Process-unique thread ids from one counter, cached per thread.
#include "common/thread_id.hpp"

#include <atomic>

namespace vesk {

std::uint64_t this_thread_id() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

}  // namespace vesk
