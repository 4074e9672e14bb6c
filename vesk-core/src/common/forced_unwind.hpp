// The attribute of functions that catch a forced unwind (abi::__forced_unwind).
#pragma once

// A forced unwind (thread cancellation, or the interpreter ending a thread that waits for its lock during
// finalisation) carries no C++ object, so `catch (abi::__forced_unwind&)` binds a reference to null. That
// binding is how the runtime asks to be caught and rethrown (or never left: a thread parked inside the
// handler); UndefinedBehaviorSanitizer's null check would report it in the sanitizer builds. The function
// stays out of line: inlined into a caller, its code would take the caller's checks.
#define VESK_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))
