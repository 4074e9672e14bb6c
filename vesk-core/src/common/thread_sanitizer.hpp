// Happens-before annotations for ThreadSanitizer builds; no code in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vesk::tsan {

// A release on `addr` happens before every later acquire on the same address. For synchronisation that
// ThreadSanitizer cannot see: oneTBB hands tasks to its workers inside its own uninstrumented library.
inline void release(void* addr) noexcept {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(addr);
#else
    (void)addr;
#endif
}

inline void acquire(void* addr) noexcept {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(addr);
#else
    (void)addr;
#endif
}

}  // namespace vesk::tsan
