// C entry points generated from binding bodies, one template per CPython calling convention, and
// helpers that build method-table rows. Each entry parses its arguments and runs the body inside the
// call boundary.
#pragma once

#include <cstddef>

#include "frame/args.hpp"
#include "frame/boundary.hpp"
#include "frame/classes.hpp"

namespace vesk::py {

using Body = Ref (*)(const Args&);
using SelfBody = Ref (*)(PyObject* self);
using LenBody = std::size_t (*)(PyObject* self);
using SetBody = void (*)(PyObject* self, PyObject* value);

// Methods, static methods and module functions with arguments (METH_FASTCALL | METH_KEYWORDS).
template <Body B, const FnDesc& D>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary<PyObject*>(nullptr, [&] { return B(Args::fastcall(D, self, args, nargs, kwnames)).release(); });
}

// Methods without arguments (METH_NOARGS).
template <SelfBody B>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] { return B(self).release(); });
}

// Constructors (tp_new): the body builds the native record, which moves into a new instance of `type`.
template <class R, R (*B)(const Args&), const FnDesc& D>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] { return Class<R>::wrap(B(Args::tuple_dict(D, args, kwargs)), type).release(); });
}

// __len__: a native count; beyond the signed size range it is OverflowError with no argument.
template <LenBody B>
Py_ssize_t len_entry(PyObject* self) {
    return boundary<Py_ssize_t>(-1, [&] {
        std::size_t n = B(self);
        if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw PyError::no_argument(PyExc_OverflowError);
        return static_cast<Py_ssize_t>(n);
    });
}

// Property getter.
template <SelfBody B>
PyObject* getter_entry(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&] { return B(self).release(); });
}

// Property setter: deleting is AttributeError "can't delete attribute"; the body converts the value
// first and borrows `self` after.
template <SetBody B>
int setter_entry(PyObject* self, PyObject* value, void*) {
    return boundary<int>(-1, [&] {
        if (!value) throw attribute_error("can't delete attribute");
        B(self, value);
        return 0;
    });
}

// Method-table rows. `doc` is the full docstring, text signature first.
template <Body B, const FnDesc& D>
constexpr PyMethodDef method(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<B, D>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}
template <Body B, const FnDesc& D>
constexpr PyMethodDef static_method(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<B, D>)),
            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}
template <SelfBody B>
constexpr PyMethodDef method_noargs(const char* name, const char* doc) {
    return {name, &noargs_entry<B>, METH_NOARGS, doc};
}
template <Body B, const FnDesc& D>
constexpr PyMethodDef function(const char* name, const char* doc) {
    return method<B, D>(name, doc);
}
inline constexpr PyMethodDef kEndMethods{nullptr, nullptr, 0, nullptr};

// Property rows. A property without documentation has the empty string as its docstring, not None; a
// settable property shows its getter's text.
template <SelfBody B>
constexpr PyGetSetDef getter(const char* name, const char* doc = "") {
    return {name, &getter_entry<B>, nullptr, doc ? doc : "", nullptr};
}
template <SelfBody G, SetBody S>
constexpr PyGetSetDef property(const char* name, const char* doc = "") {
    return {name, &getter_entry<G>, &setter_entry<S>, doc ? doc : "", nullptr};
}
inline constexpr PyGetSetDef kEndGetSet{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace vesk::py
