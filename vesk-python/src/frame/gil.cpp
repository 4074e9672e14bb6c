// Lock-hold counter, pending-release queue, lock-release sections and signal checks.
#include "src/frame/gil.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/fork_generation.hpp"
#include "common/panic.hpp"
#include "src/frame/errors.hpp"

namespace vesk::py {
namespace {

thread_local std::int64_t t_lock_holds = 0;

// Has the interpreter begun to finalise? Public from CPython 3.13 on; a private function of the same meaning
// before.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

struct PendingQueue {
    std::mutex mu;
    std::vector<PyObject*> refs;
    // Mirrors !refs.empty(), so the common case (nothing queued) costs every boundary entry one load,
    // not a mutex. A release queued concurrently with a check is applied at the next entry.
    std::atomic<bool> nonempty{false};
};

// Leaked on purpose: references may be queued by native threads during interpreter teardown.
PendingQueue& pending() {
    static auto* q = [] {
        auto* made = new PendingQueue;
        hold_process_lock_across_forks(made->mu);
        return made;
    }();
    return *q;
}

// Made when the module loads: a fork can never find its construction half done.
[[maybe_unused]] PendingQueue& made_at_load = pending();

// Drops a reference with the lock held. Dropping the last one may run Python code (a finalizer), so it may
// wait for the lock; any other frees nothing and runs nothing.
void drop(PyObject* obj) noexcept {
    if (Py_REFCNT(obj) > 1) {
        Py_DECREF(obj);
        return;
    }
    park_if_ended([obj] { Py_DECREF(obj); });
}

// Applies queued releases; the lock must be held.
void drain_pending_releases() {
    auto& q = pending();
    if (!q.nonempty.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> taken;
    {
        std::lock_guard lock(q.mu);
        taken.swap(q.refs);
        q.nonempty.store(false, std::memory_order_relaxed);
    }
    // Released outside the mutex: a destructor may queue further releases.
    for (PyObject* o : taken) drop(o);
}

}  // namespace

namespace detail {

void park_until_exit() noexcept {
    for (;;) pause();
}

}  // namespace detail

LockHold::LockHold() {
    if (t_lock_holds < 0) panic("access to the interpreter is forbidden on this thread");
    ++t_lock_holds;
    drain_pending_releases();
}

LockHold::~LockHold() { --t_lock_holds; }

void release_ref(PyObject* obj) {
    // The count alone is not enough once the interpreter finalises: Python code run inside a boundary may be
    // where it ended the thread (the lock then no longer held), and the destructors of that unwind reach this
    // point. Before that, the count is enough, and the check costs a load.
    if (t_lock_holds > 0 && (!interpreter_finalizing() || PyGILState_Check())) {
        drop(obj);
        return;
    }
    auto& q = pending();
    std::lock_guard lock(q.mu);
    q.refs.push_back(obj);
    q.nonempty.store(true, std::memory_order_release);
}

GilRelease::GilRelease() : saved_holds_(t_lock_holds) {
    t_lock_holds = 0;
    state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
    park_if_ended([this] { PyEval_RestoreThread(state_); });
    t_lock_holds = saved_holds_;
    drain_pending_releases();
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw PyError::fetch_from_handler();
}

}  // namespace vesk::py
