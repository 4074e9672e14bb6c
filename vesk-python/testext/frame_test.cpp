// A test-only extension that drives the frame where no real class does yet: panics with text and non-text
// payloads, unexpected C++ exceptions, references released without the interpreter lock, a conversion that
// re-enters the object it is converting for, defaults, property setters, static methods, a thread-bound
// class, a record that owns a thread, the registration order check, and the converters of coming classes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/frame/call.hpp"
#include "src/frame/dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/numpy.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/sequences.hpp"
#include "test_module.hpp"

namespace vesk::py {

struct Probe;
struct BoundProbe;
struct Worker;
template <>
const ClassSpec Class<Probe>::spec;
template <>
const ClassSpec Class<BoundProbe>::spec;
template <>
const ClassSpec Class<Worker>::spec;

namespace {

constexpr Decl kPanic{"panic", "message", "Panic with a message."};
Ref panic_body(const Args<kPanic>& a) { panic(a.string(0)); }

constexpr Decl kThrowKind{"throw_kind", "kind", "Throw a C++ exception of a kind."};
Ref throw_kind(const Args<kThrowKind>& a) {
    std::string kind = a.string(0);
    if (kind == "int") throw 42;
    if (kind == "std") throw std::runtime_error("a C++ exception escaped");
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "core") unwrap(Status(CoreError::buffer("batch_size 1 > buffer len 0")));
    if (kind == "core_value") unwrap(Status(CoreError::buffer("batch_size 1 > buffer len 0")), As::Value);
    if (kind == "argument") unwrap(Status(CoreError::argument("alpha must be in (0, 1)")));
    if (kind == "api") {
        PyErr_SetString(PyExc_MemoryError, "simulated");
        check_api(nullptr);
    }
    return none();
}

// Drops its reference to `obj` while the interpreter lock is released; the release is queued and applied
// when a thread next holds the lock.
constexpr Decl kReleaseWithoutGil{"release_without_gil", "obj"};
Ref release_without_gil(const Args<kReleaseWithoutGil>& a) {
    Ref held = a.object(0);
    without_gil([&] { held.reset(); });
    return none();
}

// Calls `fn` after a lock-release section: proves the lock is re-taken.
constexpr Decl kCallAfterRelease{"call_after_release", "fn"};
Ref call_after_release(const Args<kCallAfterRelease>& a) {
    without_gil([] {});
    return call_method(a.raw(0), "__call__");
}

// The parser's messages: a function with two required and one optional parameter.
constexpr Decl kParse{"parse", "a, b, c=100"};
Ref parse(const Args<kParse>& a) { return to_py(a.usize(0) + a.usize(1) + a.usize(2)); }

// Every kind of default, converted the way a given value would be.
constexpr Decl kDefaults{"defaults", "i=7, f=0.8, s=\"future\", n=None, b=False, e=2.5e-4, m=-3"};
Ref defaults(const Args<kDefaults>& a) {
    std::optional<std::uint64_t> n = a.opt_usize(3);
    Ref items[] = {to_py(a.usize(0)),        to_py(a.f32(1)), to_py(a.string(2)), n ? to_py(*n) : none(),
                   to_py_bool(a.boolean(4)), to_py(a.f64(5)), to_py(a.f64(6))};
    return Ref::steal(check_api(PyTuple_Pack(7, items[0].get(), items[1].get(), items[2].get(), items[3].get(),
                                             items[4].get(), items[5].get(), items[6].get())));
}

// The sequence-of-u32 attempt: a list, or None when the attempt fails.
constexpr Decl kU32Sequence{"u32_sequence", "obj"};
Ref u32_sequence(const Args<kU32Sequence>& a) {
    auto values = try_u32_sequence(a.raw(0));
    if (!values) return none();
    Ref list = Ref::steal(check_api(PyList_New(static_cast<Py_ssize_t>(values->size()))));
    for (std::size_t i = 0; i < values->size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(std::uint64_t{(*values)[i]}).release());
    return list;
}

// The rows of a 2-D float32 array of any strides as float32 arrays, or None for anything else.
constexpr Decl kRows2d{"rows_2d", "obj, before_copy=None"};
Ref rows_2d(const Args<kRows2d>& a) {
    auto array = Array2d<float>::try_from(a.raw(0), "obj");
    if (!array) return none();
    if (a.given(1)) call_method(a.raw(1), "__call__");
    std::vector<std::optional<std::vector<float>>> rows;
    for (auto& row : array->copy_rows()) rows.emplace_back(std::move(row));
    return optional_array_list(std::move(rows));
}

// A list of optional float32 arrays: None for a negative length, else [0, 1, ..., n - 1].
constexpr Decl kOptionalArrays{"optional_arrays", "lengths"};
Ref optional_arrays(const Args<kOptionalArrays>& a) {
    Ref lengths = a.object(0);
    std::vector<std::optional<std::vector<float>>> items;
    for (Py_ssize_t i = 0; i < PyList_Size(lengths.get()); ++i) {
        long n = PyLong_AsLong(PyList_GetItem(lengths.get(), i));
        if (n < 0) {
            items.emplace_back();
            continue;
        }
        std::vector<float> v(static_cast<std::size_t>(n));
        for (long k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = static_cast<float>(k);
        items.emplace_back(std::move(v));
    }
    return optional_array_list(std::move(items));
}

// obj.name(*args, **kwargs), `args` a list of positional arguments, `kwargs` a dict or None.
constexpr Decl kCall{"call", "obj, name, args, kwargs=None"};
Ref call(const Args<kCall>& a) {
    std::string name = a.string(1);
    Ref args = a.object(2);
    PyObject* kwargs = a.given(3) ? a.raw(3) : nullptr;
    switch (PyList_Size(args.get())) {
        case 0: return call_method(a.raw(0), name.c_str(), {}, kwargs);
        case 1: return call_method(a.raw(0), name.c_str(), {PyList_GetItem(args.get(), 0)}, kwargs);
        default:
            return call_method(a.raw(0), name.c_str(), {PyList_GetItem(args.get(), 0), PyList_GetItem(args.get(), 1)},
                               kwargs);
    }
}

// The registration order check over a table of the given names.
constexpr Decl kRegistrationOrder{"registration_order", "registered, order"};
Ref registration_order(const Args<kRegistrationOrder>& a) {
    auto names = [](PyObject* list) {
        std::vector<std::string> out;
        for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) out.push_back(extract_string(PyList_GetItem(list, i)));
        return out;
    };
    const std::vector<std::string> registered = names(a.raw(0)), order = names(a.raw(1));
    std::vector<Registration> table;
    for (const auto& n : registered) table.push_back({n.c_str(), nullptr, nullptr});
    std::vector<const char*> order_names;
    for (const auto& n : order) order_names.push_back(n.c_str());
    std::vector<std::string> result;
    for (const Registration* r : in_order(table, order_names)) result.emplace_back(r->name);
    Ref list = Ref::steal(check_api(PyList_New(0)));
    for (const auto& n : result) PyList_Append(list.get(), to_py(n).get());
    return list;
}

// A dict through the converting insertions of the result-dict routines.
constexpr Decl kResultDict{"result_dict"};
Ref result_dict(const Args<kResultDict>&) {
    Dict d;
    d.set_f32_list("low", {-2.0f, 0.1f}).set_usize_list("shape", {3, 4}).set_f32_list("empty", {});
    d.set_f32("f32", 0.1f).set_f64("reward", 0.1).set_usize("n", 7).set_bool("terminated", true);
    return d.finish();
}

// BoundProbe drops and Worker thread ends, counted.
std::atomic<std::uint64_t> g_bound_drops{0};
std::atomic<std::uint64_t> g_worker_exits{0};

constexpr Decl kBoundDrops{"bound_drops"};
Ref bound_drops(const Args<kBoundDrops>&) { return to_py(std::uint64_t{g_bound_drops.load()}); }
constexpr Decl kWorkerExits{"worker_exits"};
Ref worker_exits(const Args<kWorkerExits>&) { return to_py(std::uint64_t{g_worker_exits.load()}); }

PyMethodDef kFunctions[] = {
    function<panic_body>(),
    function<throw_kind>(),
    function<release_without_gil>(),
    function<call_after_release>(),
    function<parse>(),
    function<defaults>(),
    function<u32_sequence>(),
    function<rows_2d>(),
    function<optional_arrays>(),
    function<call>(),
    function<registration_order>(),
    function<result_dict>(),
    function<bound_drops>(),
    function<worker_exits>(),
    kEndMethods,
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_vesk_frame_test", "", -1, kFunctions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Probe: holds a number; `set` borrows exclusively and converts its value afterwards, so a value whose
// __index__ reads the same probe meets the borrow.
struct Probe {
    std::uint64_t value = 0;
};

namespace {

constexpr Decl kProbeNew{"__new__"};
Probe probe_new(const Args<kProbeNew>&) { return Probe{}; }

constexpr Decl kProbeGet{"get", "", "The value."};
Ref probe_get(const Args<kProbeGet>& a) { return to_py(Shared<Probe>(a.self())->value); }

Ref probe_value(PyObject* self) { return to_py(Shared<Probe>(self)->value); }

constexpr Decl kProbeSet{"set", "value", "Set the value."};
Ref probe_set(const Args<kProbeSet>& a) {
    Exclusive<Probe> self(a.self());
    self->value = a.usize(0);
    return none();
}

constexpr Decl kProbeWith{"with_shared", "fn", "Call fn under a shared borrow."};
Ref probe_with(const Args<kProbeWith>& a) {
    Shared<Probe> self(a.self());
    return call_method(a.raw(0), "__call__");
}

constexpr Decl kProbeMake{"make", "value=5", "A probe holding a value."};
Ref probe_make(const Args<kProbeMake>& a) { return Class<Probe>::wrap(Probe{a.usize(0)}); }

std::size_t probe_len(PyObject* self) { return static_cast<std::size_t>(Shared<Probe>(self)->value); }

// The `value` property's setter: converts first, then borrows exclusively.
void probe_assign(PyObject* self, PyObject* value) {
    std::uint64_t v = convert_arg("value", value, extract_usize);
    Exclusive<Probe>(self)->value = v;
}

PyMethodDef kProbeMethods[] = {
    method<probe_get>(), method<probe_set>(), method<probe_with>(), static_method<Probe, probe_make>(), kEndMethods,
};

PyGetSetDef kProbeGetSet[] = {property<probe_value, probe_assign>("value", "The value."), kEndGetSet};

}  // namespace

// BoundProbe: a thread-bound class, usable only on the thread that created it.
struct BoundProbe {
    std::uint64_t one = 1;
    BoundProbe() = default;
    BoundProbe(BoundProbe&& other) noexcept : one(other.one) { other.one = 0; }
    ~BoundProbe() {
        if (one) ++g_bound_drops;
    }
};

namespace {

constexpr Decl kBoundNew{"__new__"};
BoundProbe bound_new(const Args<kBoundNew>&) { return BoundProbe{}; }

constexpr Decl kBoundGet{"get", "", "One."};
Ref bound_get(const Args<kBoundGet>& a) { return to_py(Shared<BoundProbe>(a.self())->one); }
Ref bound_one(PyObject* self) { return to_py(Shared<BoundProbe>(self)->one); }

PyMethodDef kBoundMethods[] = {method<bound_get>(), kEndMethods};
PyGetSetDef kBoundGetSet[] = {getter<bound_one>("one"), kEndGetSet};

}  // namespace

// Worker: a record that can neither move nor copy (a mutex, a condition variable, a thread started on its
// own address). Its thread needs the interpreter lock once before it ends, so the record is dropped with
// the lock released; dropping it with the lock held would wait forever in the join.
struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;

    Worker() : thread([this] { run(); }) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        cv.notify_all();
        thread.join();
    }

    void run() {
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return stop; });
        }
        PyGILState_STATE state = PyGILState_Ensure();
        ++g_worker_exits;
        PyGILState_Release(state);
    }
};

namespace {

constexpr Decl kWorkerNew{"__new__"};
Worker worker_new(const Args<kWorkerNew>&) { return Worker(); }

}  // namespace

template <>
const ClassSpec Class<Probe>::spec{
    .name = "Probe",
    .doc = "A native counter for frame tests.",
    .constructor = constructor<probe_new>(),
    .methods = kProbeMethods,
    .getset = kProbeGetSet,
    .length = &len_entry<probe_len>,
};

template <>
const ClassSpec Class<BoundProbe>::spec{
    .name = "BoundProbe",
    .doc = "A thread-bound instance for frame tests.",
    .constructor = constructor<bound_new>(),
    .methods = kBoundMethods,
    .getset = kBoundGetSet,
    .thread_bound = true,
};

template <>
const ClassSpec Class<Worker>::spec{
    .name = "Worker",
    .doc = "A record that owns a thread.",
    .constructor = constructor<worker_new>(),
    .drop_without_gil = true,
};

}  // namespace vesk::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vesk_frame_test() {
    using namespace vesk::py;
    return init_test_module(g_def, [](auto add) {
        add("Probe", reinterpret_cast<PyObject*>(Class<Probe>::type()));
        add("BoundProbe", reinterpret_cast<PyObject*>(Class<BoundProbe>::type()));
        add("Worker", reinterpret_cast<PyObject*>(Class<Worker>::type()));
        add("NativePanic", native_panic_type());
    });
}
