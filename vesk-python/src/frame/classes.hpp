// Classes: heap type objects built from a ClassSpec, the instance layout, construction and release, and
// the shared/exclusive borrows of `self`.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "common/panic.hpp"
#include "common/thread_id.hpp"
#include "frame/boundary.hpp"
#include "frame/errors.hpp"
#include "frame/gil.hpp"

namespace vesk::py {

// Per-class facts. Tables and strings must have static storage: CPython keeps pointers to them.
struct ClassSpec {
    const char* name;            // Python name, e.g. "ReplayBuffer"
    const char* text_signature;  // e.g. "(capacity, obs_dim, act_dim)"
    const char* doc;             // documentation after the signature
    newfunc tp_new;
    PyMethodDef* methods = nullptr;  // NULL-terminated, may be nullptr
    PyGetSetDef* getset = nullptr;   // NULL-terminated, may be nullptr
    lenfunc length = nullptr;        // __len__, if any
    bool thread_bound = false;       // usable and released only on the creating thread
};

// The memory of every instance: object header, native record, borrow counter (0 free, n shared,
// -1 exclusive), and the creating thread's id for thread-bound classes.
template <class R>
struct Instance {
    PyObject ob_base;
    alignas(R) unsigned char storage[sizeof(R)];
    std::atomic<std::int64_t> borrow;
    std::uint64_t owner_thread;

    R& record() { return *std::launder(reinterpret_cast<R*>(storage)); }
};

namespace detail {
// Creates the type object from a ClassSpec; on failure returns nullptr with the Python error pending.
PyObject* create_type(const ClassSpec& spec, std::size_t basic_size, destructor dealloc);
// Prints the pending error and panics "failed to create type object for {name}".
[[noreturn]] void type_object_failed(const char* name);
// Panics for a thread-bound instance used on another thread.
[[noreturn]] void unsendable(const char* name, std::uint64_t owner, std::uint64_t current);
// Reports a thread-bound instance released on another thread (unraisable RuntimeError).
void unsendable_release(const char* name);
}  // namespace detail

// The Python class of native record R. Each binding defines `Class<R>::spec`.
template <class R>
struct Class {
    static const ClassSpec spec;

    // The type object, created on first use and cached for the life of the process. `strict` callers
    // (registration) get nullptr with the error pending instead of a panic.
    static PyTypeObject* type_or_null() {
        static PyObject* cell = nullptr;  // guarded by the interpreter lock
        if (!cell) cell = detail::create_type(spec, sizeof(Instance<R>), &dealloc);
        return reinterpret_cast<PyTypeObject*>(cell);
    }
    static PyTypeObject* type() {
        PyTypeObject* t = type_or_null();
        if (!t) detail::type_object_failed(spec.name);
        return t;
    }

    // Moves a record into a new instance of `t` (a subtype in tp_new, else the class itself).
    static Ref wrap(R&& record, PyTypeObject* t = nullptr) {
        if (!t) t = type();
        allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
        PyObject* obj = alloc ? alloc(t, 0) : PyType_GenericAlloc(t, 0);
        if (!obj) throw PyError::fetch();  // the record is dropped by the caller's unwinding
        auto* inst = reinterpret_cast<Instance<R>*>(obj);
        new (inst->storage) R(std::move(record));
        new (&inst->borrow) std::atomic<std::int64_t>(0);
        inst->owner_thread = this_thread_id();
        return Ref::steal(obj);
    }

    static Instance<R>* checked(PyObject* self) {
        PyTypeObject* t = type();
        if (!PyObject_TypeCheck(self, t)) throw cannot_convert(self, spec.name);
        auto* inst = reinterpret_cast<Instance<R>*>(self);
        if (spec.thread_bound && inst->owner_thread != this_thread_id())
            detail::unsendable(spec.name, inst->owner_thread, this_thread_id());
        return inst;
    }

    static void dealloc(PyObject* self) {
        auto* inst = reinterpret_cast<Instance<R>*>(self);
        PyTypeObject* t = Py_TYPE(self);
        release_boundary([&] {
            if (spec.thread_bound && inst->owner_thread != this_thread_id()) {
                detail::unsendable_release(spec.name);  // the record is abandoned, never dropped here
                return;
            }
            inst->record().~R();
        });
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(t, Py_tp_free));
        free_fn(self);
        Py_DECREF(t);  // every instance holds a reference to its heap type
    }
};

// A shared borrow of `self` for one call: reading methods; others may share it, nobody may take it
// exclusively meanwhile. Holds a strong reference to the instance.
template <class R>
class Shared {
public:
    explicit Shared(PyObject* self) : inst_(Class<R>::checked(self)) {
        std::int64_t cur = inst_->borrow.load(std::memory_order_relaxed);
        do {
            if (cur == -1) throw runtime_error("Already mutably borrowed");
        } while (!inst_->borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
        Py_INCREF(self);
    }
    ~Shared() {
        inst_->borrow.fetch_sub(1, std::memory_order_release);
        release_ref(&inst_->ob_base);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    R& operator*() const { return inst_->record(); }
    R* operator->() const { return &inst_->record(); }

private:
    Instance<R>* inst_;
};

// An exclusive borrow of `self` for one call: mutating methods. Fails at once, never waits.
template <class R>
class Exclusive {
public:
    explicit Exclusive(PyObject* self) : inst_(Class<R>::checked(self)) {
        std::int64_t expected = 0;
        if (!inst_->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
            throw runtime_error("Already borrowed");
        Py_INCREF(self);
    }
    ~Exclusive() {
        inst_->borrow.store(0, std::memory_order_release);
        release_ref(&inst_->ob_base);
    }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

    R& operator*() const { return inst_->record(); }
    R* operator->() const { return &inst_->record(); }

private:
    Instance<R>* inst_;
};

// "{name}{signature}\n--\n\n{doc}"; panics on an interior NUL.
std::string build_class_doc(const char* name, const char* text_signature, const char* doc);

}  // namespace vesk::py
