// Interpreter-lock bookkeeping: the per-thread hold counter, the pending-release queue, running core work
// with the lock released, and waits that stay interruptible by signals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <cxxabi.h>

#include "common/forced_unwind.hpp"
#include "src/frame/python.hpp"

namespace vesk::py {

namespace detail {
// Blocks the calling thread for good.
[[noreturn]] void park_until_exit() noexcept;
}  // namespace detail

// Entered by every boundary: raises the thread's hold counter and applies queued reference releases.
class LockHold {
public:
    LockHold();
    ~LockHold();
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
};

// Drops a reference: at once when this thread holds the lock, else queued until some thread next does.
// Never unwinds: a drop that runs Python code (a finalizer) during which the interpreter ends the thread
// parks it (park_if_ended), so references can be dropped from destructors and other noexcept code.
void release_ref(PyObject* obj);

// Runs f(), which may wait for the interpreter lock: it re-takes the lock or runs Python code, and Python
// code lets other threads take the lock between bytecodes. While the interpreter finalises, it ends any
// other thread that waits for the lock by unwinding it (pthread_exit). That unwind would run the destructors
// of our frames with the lock not held, concurrently with finalisation, and end in std::terminate at the
// first noexcept frame. Here it is caught instead and the thread waits, without the lock, until the process
// ends. Nothing above f() runs again, so the points that call this hold no native lock that exit may need.
template <class F>
VESK_CATCHES_FORCED_UNWIND void park_if_ended(F&& f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        detail::park_until_exit();
    }
}

// Releases the interpreter lock for its lifetime. The destructor re-takes it, also while unwinding, so a
// panic in the released section is always converted with the lock held. During interpreter finalisation the
// interpreter would end a thread re-taking its lock with a forced unwind through every frame above; the
// destructor parks such a thread instead (park_if_ended), so it never unwinds, and a GilRelease may live in
// any object, an optional or a container included.
class GilRelease {
public:
    GilRelease();
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    std::int64_t saved_holds_;
    PyThreadState* state_;
};

// Runs f() with the interpreter lock released. f must not touch any Python object.
template <class F>
decltype(auto) without_gil(F&& f) {
    GilRelease released;
    return std::forward<F>(f)();
}

// Runs f(release) with the interpreter lock held until f calls release() (at most once, on this thread),
// and without it from then until f returns: for core work that reads a caller's arrays first and then
// goes on with private copies. The lock is held again on return and while an exception leaves.
template <class F>
decltype(auto) releasing_midway(F&& f) {
    std::optional<GilRelease> released;
    const std::function<void()> release = [&] { released.emplace(); };
    return std::forward<F>(f)(release);
}

// The longest a blocking wait runs without the interpreter lock before it looks at pending signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Runs the Python handlers of signals that arrived since the last check (the lock must be held). An
// exception a handler raises (KeyboardInterrupt for Ctrl-C, or whatever the caller's own handler raises) is
// thrown as a PyError marked as the handler's (PyError::fetch_from_handler), to reach the caller as raised.
void check_signals();

// Waits without the interpreter lock, in slices, checking signals between them. `slice(timeout)` runs with
// the lock released, touches no Python object and waits at most `timeout`; it returns an optional whose
// value ends the wait, or nothing when the slice ran out. Between slices the lock is re-taken and pending
// signals are handled, so Ctrl-C raises KeyboardInterrupt instead of hanging the interpreter. A slice that
// runs out must hand back whatever it was given (the message of a send): an interrupted wait loses nothing.
// `after_look()`, when given, runs after every look: a check of what a handler may have changed (a handler
// that forks leaves the child in a process where the wait could never end).
template <class Slice, class AfterLook = void (*)()>
auto wait_interruptibly(
    Slice&& slice, AfterLook&& after_look = [] {}) {
    for (;;) {
        auto outcome = without_gil([&] { return slice(std::chrono::nanoseconds(kSignalCheckInterval)); });
        if (outcome) return std::move(*outcome);
        check_signals();
        after_look();
    }
}

// An owned strong reference, released through release_ref.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }
    void reset() {
        if (obj_) release_ref(std::exchange(obj_, nullptr));
    }

private:
    explicit Ref(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

}  // namespace vesk::py
