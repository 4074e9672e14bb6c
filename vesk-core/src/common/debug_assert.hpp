// VESK_DEBUG_ASSERT: invariant checks compiled into debug and sanitizer builds, compiled out of release.
#pragma once

#include <source_location>
#include <string>

#include "common/panic.hpp"

// VESK_DEBUG_ASSERT(cond, msg) panics with "debug assertion failed: {cond}: {msg}" and the file and line of
// the check when cond is false, in builds that define VESK_DEBUG_ASSERTS (Debug and the sanitizer builds).
// Elsewhere cond is neither evaluated nor compiled into code, so a check may be as costly as it needs to be,
// and must have no side effect that the code relies on.
#if defined(VESK_DEBUG_ASSERTS)
#define VESK_DEBUG_ASSERT(cond, msg) \
    ((cond)                          \
         ? static_cast<void>(0)      \
         : ::vesk::panic(std::string("debug assertion failed: " #cond ": ") + (msg), std::source_location::current()))
#else
#define VESK_DEBUG_ASSERT(cond, msg) \
    (static_cast<void>(sizeof(static_cast<bool>(cond))), static_cast<void>(sizeof(msg)))
#endif
