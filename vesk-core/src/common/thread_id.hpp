// Process-unique thread ids: never reused, unlike std::thread::id or pthread_t.
#pragma once

#include <cstdint>

namespace vesk {

// The calling thread's id: 1, 2, 3 ... in order of first call, unique for the life of the process.
std::uint64_t this_thread_id();

}  // namespace vesk
