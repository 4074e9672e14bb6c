// The call boundary: every entry from CPython runs its body here. No C++ exception crosses into CPython:
// a PyError is restored, a panic (or any unexpected C++ exception) becomes NativePanic, std::bad_alloc
// becomes MemoryError; each kind then returns its error value.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>

#include "common/forced_unwind.hpp"
#include "common/panic.hpp"
#include "src/frame/errors.hpp"
#include "src/frame/gil.hpp"

namespace vesk::py {

namespace detail {
// Converts the exception in flight into the pending Python exception. Must be called from a catch block.
// If the conversion itself fails, nothing sound is left to do: the process aborts with
// "uncaught panic at ffi boundary".
void set_error_from_current_exception();
}  // namespace detail

// Runs body() inside the boundary; on failure the Python exception is set and `error_value` returned.
// Not noexcept: a forced unwind (thread cancellation) must be allowed through.
template <class T, class F>
VESK_CATCHES_FORCED_UNWIND T boundary(T error_value, F&& body) {
    LockHold hold;
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        detail::set_error_from_current_exception();
    }
    return error_value;
}

// The release boundary (tp_dealloc): errors and panics are written as unraisable; the release completes.
template <class F>
VESK_CATCHES_FORCED_UNWIND void release_boundary(F&& body) {
    LockHold hold;
    try {
        body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        detail::set_error_from_current_exception();
        PyErr_WriteUnraisable(nullptr);
    }
}

}  // namespace vesk::py
