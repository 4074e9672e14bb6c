// Classes: heap type objects built from a ClassSpec, the instance layout, construction and release, and
// the shared/exclusive borrows of `self`.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <new>
#include <utility>

#include "common/panic.hpp"
#include "common/thread_id.hpp"
#include "src/frame/boundary.hpp"
#include "src/frame/decl.hpp"
#include "src/frame/errors.hpp"
#include "src/frame/gil.hpp"

namespace vesk::py {

// A class's constructor: its tp_new entry and the declaration whose parameters are the class's text
// signature (made by `constructor<body>()`, entries.hpp).
struct Constructor {
    newfunc tp_new;
    const Decl* decl;
};

struct StateSpec;  // state.hpp

// Per-class facts. Tables and strings must have static storage: CPython keeps pointers to them.
struct ClassSpec {
    const char* name;  // Python name, e.g. "ReplayBuffer"
    const char* doc;   // documentation after the text signature
    Constructor constructor;
    PyMethodDef* methods = nullptr;  // NULL-terminated, may be nullptr
    PyGetSetDef* getset = nullptr;   // NULL-terminated, may be nullptr
    lenfunc length = nullptr;        // __len__, if any
    // Usable only on the creating thread; released elsewhere, it is reported as unraisable and then dropped.
    bool thread_bound = false;
    // The record's destructor may wait for native threads (it joins one) and touches no Python object:
    // it is dropped with the interpreter lock released.
    bool drop_without_gil = false;
    // Pickling, copies and the state methods (state.hpp): saved_state<R>(), refuses_copies<why>() or
    // reduced_by<reduce>(); nullptr leaves the class without any.
    const StateSpec* state = nullptr;
};

// A record that holds Python objects names them in a table of its Ref members,
//     static constexpr std::array python_objects{&GymEnv::env};
// and its class then takes part in cyclic garbage collection: the collector visits these references, and
// breaking a cycle replaces each of them with None, so a record is never left holding NULL. They may be
// reassigned only with the interpreter lock held: a collection may start at any allocation and read them.
template <class R>
concept HoldsPythonObjects = requires(R& r) {
    { r.*R::python_objects[0] } -> std::same_as<Ref&>;
};

// The memory of every instance: object header, native record, borrow counter (0 free, n shared,
// -1 exclusive), and the creating thread's id for thread-bound classes. A forked child keeps the counter as
// the fork left it: a borrow of a thread that does not exist there is never given back, so the child's
// borrows that conflict with it fail at once ("Already borrowed"), never wait. It cannot be reset there:
// the counter does not tell those borrows from the forking thread's own (a signal handler or callback that
// forks runs inside a call), and an exclusive one means the record may be half changed.
template <class R>
struct Instance {
    PyObject ob_base;
    alignas(R) unsigned char storage[sizeof(R)];
    std::atomic<std::int64_t> borrow;
    std::uint64_t owner_thread;

    R& record() { return *std::launder(reinterpret_cast<R*>(storage)); }
};

namespace detail {
// The cycle collector's entries of a class whose records hold Python objects.
struct GcEntries {
    traverseproc traverse;
    inquiry clear;
};
// Creates the type object from a ClassSpec, taking part in cyclic garbage collection when `gc` is given;
// on failure returns nullptr with the Python error pending.
PyObject* create_type(const ClassSpec& spec, std::size_t basic_size, destructor dealloc, const GcEntries* gc);
// Prints the pending error and panics "failed to create type object for {name}".
[[noreturn]] void type_object_failed(const char* name);
// Panics for a thread-bound instance used on another thread.
[[noreturn]] void unsendable(const char* name, std::uint64_t owner, std::uint64_t current);
// Reports a thread-bound instance released on another thread (unraisable RuntimeError).
void unsendable_release(const char* name);
// Frees the memory of an instance through its type's tp_free, and the instance's reference to its type.
void free_instance(PyObject* obj);
}  // namespace detail

// The Python class of native record R. Each binding defines `Class<R>::spec`.
template <class R>
struct Class {
    static const ClassSpec spec;

    // The type object, created on first use and cached for the life of the process; nullptr with the
    // error pending if it cannot be created (registration reports that error).
    static PyTypeObject* type_or_null() {
        static PyObject* cell = nullptr;  // guarded by the interpreter lock
        static constexpr detail::GcEntries gc{&traverse, &clear};
        if (!cell) cell = detail::create_type(spec, sizeof(Instance<R>), &dealloc, kCollected ? &gc : nullptr);
        return reinterpret_cast<PyTypeObject*>(cell);
    }
    static PyTypeObject* type() {
        PyTypeObject* t = type_or_null();
        if (!t) detail::type_object_failed(spec.name);
        return t;
    }

    // A new instance of `t` (the class itself when nullptr) whose record is built in place by make(), a
    // callable returning R: a record that cannot move (a mutex, a thread) is never moved. If make() throws,
    // the instance is freed without a record and the exception continues. The collector sees the instance
    // only once its record exists: make() may run Python code, and with it a collection.
    template <class Make>
    static Ref emplace(Make&& make, PyTypeObject* t = nullptr) {
        if (!t) t = type();
        allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
        PyObject* obj = alloc ? alloc(t, 0) : PyType_GenericAlloc(t, 0);
        if (!obj) throw PyError::fetch();
        if constexpr (kCollected) PyObject_GC_UnTrack(obj);
        auto* inst = reinterpret_cast<Instance<R>*>(obj);
        try {
            new (inst->storage) R(std::forward<Make>(make)());
        } catch (...) {
            detail::free_instance(obj);
            throw;
        }
        new (&inst->borrow) std::atomic<std::int64_t>(0);
        inst->owner_thread = this_thread_id();
        if constexpr (kCollected) PyObject_GC_Track(obj);
        return Ref::steal(obj);
    }
    // A new instance holding a record moved in.
    static Ref wrap(R&& record) {
        return emplace([&] { return std::move(record); });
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
        // Out of the collector's sight before the record goes: releasing its references may run a collection.
        if constexpr (kCollected) PyObject_GC_UnTrack(self);
        auto* inst = reinterpret_cast<Instance<R>*>(self);
        release_boundary([&] {
            // Nobody else can reach the record any more, so dropping it here is safe on any thread.
            if (spec.thread_bound && inst->owner_thread != this_thread_id()) detail::unsendable_release(spec.name);
            if (spec.drop_without_gil)
                without_gil([&] { inst->record().~R(); });
            else
                inst->record().~R();
        });
        detail::free_instance(self);
    }

private:
    static constexpr bool kCollected = HoldsPythonObjects<R>;

    // tp_traverse: the instance's type (a heap type) and the record's Python objects. Runs inside a
    // collection, so it calls nothing but `visit`.
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        if (int r = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), arg)) return r;
        if constexpr (kCollected) {
            R& record = reinterpret_cast<Instance<R>*>(self)->record();
            for (auto member : R::python_objects) {
                PyObject* o = (record.*member).get();
                if (int r = o ? visit(o, arg) : 0) return r;
            }
        }
        return 0;
    }
    // tp_clear: breaks a cycle through the record. Each reference is replaced before the old one is
    // released, as the release may run code that reaches this instance.
    static int clear(PyObject* self) {
        if constexpr (kCollected) {
            R& record = reinterpret_cast<Instance<R>*>(self)->record();
            release_boundary([&] {
                for (auto member : R::python_objects) {
                    Ref old = std::exchange(record.*member, Ref::borrow(Py_None));
                }
            });
        }
        return 0;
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
        } while (
            !inst_->borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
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

}  // namespace vesk::py
