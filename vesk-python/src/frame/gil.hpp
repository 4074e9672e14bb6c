// Interpreter-lock bookkeeping: the per-thread hold counter, the pending-release queue, and running
// core work with the lock released.
#pragma once

#include <cstdint>
#include <utility>

#include "src/frame/python.hpp"

namespace vesk::py {

// Entered by every boundary: raises the thread's hold counter and applies queued reference releases.
class LockHold {
public:
    LockHold();
    ~LockHold();
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
};

// Drops a reference: at once when this thread holds the lock, else queued until some thread next does.
void release_ref(PyObject* obj);

// Releases the interpreter lock for its lifetime. The destructor re-takes it, also while unwinding, so a
// panic in the released section is always converted with the lock held. It may not be noexcept: during
// interpreter finalisation re-taking the lock unwinds the thread with a forced unwind.
class GilRelease {
public:
    GilRelease();
    ~GilRelease() noexcept(false);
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
