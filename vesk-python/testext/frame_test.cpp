// A test-only extension that drives the frame's failure paths no real class reaches: panics with text and
// non-text payloads, unexpected C++ exceptions, references released without the interpreter lock, a
// conversion that re-enters the object it is converting for, a property setter and a thread-bound class.
#include <new>
#include <stdexcept>

#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {
namespace {

constexpr FnDesc kPanic{nullptr, "panic", {"message"}, 1};
Ref panic_body(const Args& a) { panic(a.string(0)); }

constexpr FnDesc kNoArgs{nullptr, "throw_kind", {"kind"}, 1};
Ref throw_body(const Args& a) {
    std::string kind = a.string(0);
    if (kind == "int") throw 42;
    if (kind == "std") throw std::runtime_error("a C++ exception escaped");
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "core") throw core_error_to_python(CoreError::buffer("batch_size 1 > buffer len 0"));
    if (kind == "api") {
        PyErr_SetString(PyExc_MemoryError, "simulated");
        check_api(nullptr);
    }
    return none();
}

// Drops its reference to `obj` while the interpreter lock is released; the release is queued and applied
// when a thread next holds the lock.
constexpr FnDesc kRelease{nullptr, "release_without_gil", {"obj"}, 1};
Ref release_body(const Args& a) {
    Ref held = a.object(0);
    without_gil([&] { held.reset(); });
    return none();
}

// Calls `fn` from inside a lock-release section's aftermath: proves the lock is re-taken.
constexpr FnDesc kCall{nullptr, "call_after_release", {"fn"}, 1};
Ref call_body(const Args& a) {
    without_gil([] {});
    Ref r = Ref::steal(PyObject_CallNoArgs(a.raw(0)));
    if (!r) throw PyError::fetch();
    return r;
}

// The parser's messages: a function with two required and one optional parameter.
constexpr FnDesc kParse{nullptr, "parse", {"a", "b", "c"}, 2};
Ref parse_body(const Args& a) {
    return to_py(a.usize(0) + a.usize(1) + a.usize_or(2, 100));
}

// Probe: holds a number; `set` borrows exclusively and converts its value afterwards, so a value whose
// __index__ reads the same probe meets the borrow.
struct Probe {
    std::uint64_t value = 0;
};

constexpr FnDesc kProbeNew{"Probe", "__new__"};
Probe probe_new(const Args&) { return Probe{}; }

Ref probe_get(PyObject* self) { return to_py(Shared<Probe>(self)->value); }

constexpr FnDesc kProbeSet{"Probe", "set", {"value"}, 1};
Ref probe_set(const Args& a) {
    Exclusive<Probe> self(a.self());
    self->value = a.usize(0);
    return none();
}

constexpr FnDesc kProbeWith{"Probe", "with_shared", {"fn"}, 1};
Ref probe_with(const Args& a) {
    Shared<Probe> self(a.self());
    Ref r = Ref::steal(PyObject_CallNoArgs(a.raw(0)));
    if (!r) throw PyError::fetch();
    return r;
}

std::size_t probe_len(PyObject* self) { return static_cast<std::size_t>(Shared<Probe>(self)->value); }

// The `value` property's setter: converts first, then borrows exclusively.
void probe_assign(PyObject* self, PyObject* value) {
    std::uint64_t v = convert_arg("value", value, extract_usize);
    Exclusive<Probe>(self)->value = v;
}

PyMethodDef kProbeMethods[] = {
    method_noargs<probe_get>("get", "get($self)\n--\n\nThe value."),
    method<probe_set, kProbeSet>("set", "set($self, value)\n--\n\nSet the value."),
    method<probe_with, kProbeWith>("with_shared", "with_shared($self, fn)\n--\n\nCall fn under a shared borrow."),
    kEndMethods,
};

PyGetSetDef kProbeGetSet[] = {property<probe_get, probe_assign>("value", "The value."), kEndGetSet};

// BoundProbe: a thread-bound class, usable and released only on the thread that created it.
struct BoundProbe {
    std::uint64_t one = 1;
};

constexpr FnDesc kBoundNew{"BoundProbe", "__new__"};
BoundProbe bound_new(const Args&) { return BoundProbe{}; }

Ref bound_get(PyObject* self) { return to_py(Shared<BoundProbe>(self)->one); }

PyMethodDef kBoundMethods[] = {method_noargs<bound_get>("get", "get($self)\n--\n\nOne."), kEndMethods};
PyGetSetDef kBoundGetSet[] = {getter<bound_get>("one"), kEndGetSet};

PyMethodDef kFunctions[] = {
    function<panic_body, kPanic>("panic", "panic(message)\n--\n\nPanic with a message."),
    function<throw_body, kNoArgs>("throw_kind", "throw_kind(kind)\n--\n\nThrow a C++ exception of a kind."),
    function<release_body, kRelease>("release_without_gil", "release_without_gil(obj)\n--\n\n"),
    function<call_body, kCall>("call_after_release", "call_after_release(fn)\n--\n\n"),
    function<parse_body, kParse>("parse", "parse(a, b, c=100)\n--\n\n"),
    kEndMethods,
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_vesk_frame_test", "", -1, kFunctions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

template <>
const ClassSpec Class<Probe>::spec{"Probe", "()", "A native counter for frame tests.", &new_entry<Probe, probe_new, kProbeNew>,
                                   kProbeMethods, kProbeGetSet, &len_entry<probe_len>};

template <>
const ClassSpec Class<BoundProbe>::spec{"BoundProbe", "()", "A thread-bound instance for frame tests.",
                                        &new_entry<BoundProbe, bound_new, kBoundNew>, kBoundMethods, kBoundGetSet,
                                        nullptr, true};

}  // namespace vesk::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vesk_frame_test() {
    using namespace vesk::py;
    return boundary<PyObject*>(nullptr, [] {
        Ref m = Ref::steal(PyModule_Create(&g_def));
        if (!m) throw PyError::fetch();
        if (PyModule_AddObjectRef(m.get(), "Probe", reinterpret_cast<PyObject*>(Class<Probe>::type())) != 0)
            throw PyError::fetch();
        if (PyModule_AddObjectRef(m.get(), "BoundProbe", reinterpret_cast<PyObject*>(Class<BoundProbe>::type())) != 0)
            throw PyError::fetch();
        if (PyModule_AddObjectRef(m.get(), "NativePanic", native_panic_type()) != 0) throw PyError::fetch();
        return m.release();
    });
}
