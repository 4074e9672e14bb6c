// C entry points generated from binding bodies, one per CPython calling convention, and the rows of the
// method tables that point at them. Every entry parses its arguments and runs its body inside the call
// boundary.
//
// How to bind a class. Everything about a callable is written once, in its declaration: the Python
// name, the parameters as the text signature shows them (defaults included) and the documentation. The
// body takes `const Args<kDecl>&`; the table row `method<body>()` finds the declaration through that type
// and generates the docstring "name($self, params)\n--\n\ndoc" from it. An illustrative class:
//
//     // Queue: a bounded queue of float32 rows.              (one line: what the file binds)
//     #include "pipeline/queue.hpp"                           (core headers first,
//     #include "src/frame/entries.hpp"                        then binding headers, under "src/")
//     #include "src/frame/registry.hpp"
//
//     namespace vesk::py {
//     template <>
//     const ClassSpec Class<pipeline::Queue>::spec;          // before any body borrows `self`
//
//     namespace {
//     inline namespace queue_binding {                       // the file's own name (decl.hpp)
//     using Self = pipeline::Queue;
//
//     constexpr Decl kNew{"__new__", "capacity=4"};
//     Self construct(const Args<kNew>& a) {                 // returns the record, built in place
//         std::uint64_t capacity = a.usize(0);               // an omitted argument converts its default
//         if (capacity == 0) throw value_error("capacity must be >= 1");
//         return Self(capacity);
//     }
//
//     constexpr Decl kPush{"push", "row, timeout=None", "Push a row, waiting for room."};
//     Ref push(const Args<kPush>& a) {                      // parse, borrow, convert, release, call, build
//         Shared<Self> self(a.self());
//         auto row = a.array<float>(0);
//         std::optional<std::uint64_t> timeout = a.opt_usize(1);
//         auto copy = parallel_copy_to_vector(row.view());   // copied before the lock is released
//         unwrap(without_gil([&] { return self->push(std::move(copy), timeout); }));
//         return none();
//     }
//
//     constexpr Decl kIsEmpty{"is_empty"};                  // no parameters: METH_NOARGS
//     Ref is_empty(const Args<kIsEmpty>& a) { return to_py_bool(Shared<Self>(a.self())->is_empty()); }
//
//     std::size_t length(PyObject* self) { return Shared<Self>(self)->len(); }
//
//     PyMethodDef kMethods[] = {method<push>(), method<is_empty>(), kEndMethods};
//     }  // namespace queue_binding
//     }  // namespace
//
//     template <>
//     const ClassSpec Class<pipeline::Queue>::spec{
//         .name = "Queue",
//         .doc = "A bounded queue of float32 rows.",
//         .constructor = constructor<construct>(),        // also the class's text signature
//         .methods = kMethods,
//         .length = &len_entry<length>,
//     };
//
//     VESK_REGISTER_CLASS(pipeline::Queue);                // and "Queue" in module.cpp's order
//     }  // namespace vesk::py
//
// A module function is a declaration, a body and `VESK_REGISTER_FUNCTION(body);`. In the method table a
// static method is `static_method<Self, body>()`; properties are `getter<get>("name", "doc")` and
// `property<get, set>("name", "doc")` rows. In the ClassSpec, `.thread_bound = true` binds instances to
// their creating thread, and `.drop_without_gil = true` drops a record whose destructor waits for a
// native thread (and touches no Python object) with the interpreter lock released. A record is built in
// place, so it may hold a mutex, a condition variable or a thread. A record that holds Python objects
// lists its Ref members, `static constexpr std::array python_objects{&Record::member};`, and its class
// then takes part in cyclic garbage collection (classes.hpp).
//
// Rules of a body: convert the arguments in parameter order (`a.usize(i)`, `a.array<float>(i)`, ...; an
// index past the declared parameters does not compile); take array views only after the last conversion,
// and run no Python code while using them; copy array data before releasing the interpreter lock; report
// core errors with `unwrap(result)` (RuntimeError, or `unwrap(result, As::Value)` for ValueError).
#pragma once

#include <cstddef>
#include <string>

#include "src/frame/args.hpp"
#include "src/frame/boundary.hpp"
#include "src/frame/classes.hpp"

namespace vesk::py {

namespace detail {

// The declaration and result type of a body `R body(const Args<D>&)`.
template <class F>
struct BodyOf;
template <const Decl& D, class R>
struct BodyOf<R (*)(const Args<D>&)> {
    static constexpr const Decl& decl = D;
    using Result = R;
};

// The docstring of a method-table row, made once and kept for the life of the process.
template <const Decl& D, Receiver Rc>
const char* doc() {
    static const std::string text = text_signature_doc(D.name, D, Rc) + D.doc;
    return text.c_str();
}

template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace detail

template <auto Body>
inline constexpr const Decl& decl_of = detail::BodyOf<decltype(Body)>::decl;

// Module functions (METH_FASTCALL | METH_KEYWORDS; `self` is the module).
template <auto Body>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using A = Args<decl_of<Body>>;
    return boundary<PyObject*>(nullptr,
                               [&] { return Body(A::fastcall(nullptr, nullptr, args, nargs, kwnames)).release(); });
}

// Methods with parameters; argument errors name the instance's class.
template <auto Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using A = Args<decl_of<Body>>;
    return boundary<PyObject*>(nullptr,
                               [&] { return Body(A::fastcall(self, Py_TYPE(self), args, nargs, kwnames)).release(); });
}

// Static methods of the class of record R: CPython passes no `self`; argument errors name R's class.
template <class R, auto Body>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using A = Args<decl_of<Body>>;
    return boundary<PyObject*>(
        nullptr, [&] { return Body(A::fastcall(nullptr, Class<R>::type(), args, nargs, kwnames)).release(); });
}

// Methods without parameters (METH_NOARGS): CPython itself refuses any argument.
template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    using A = Args<decl_of<Body>>;
    return boundary<PyObject*>(nullptr, [&] { return Body(A(self)).release(); });
}

// Constructors (tp_new): the body's record is built in place in a new instance of `type`.
template <auto Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    using A = Args<decl_of<Body>>;
    using R = typename detail::BodyOf<decltype(Body)>::Result;
    return boundary<PyObject*>(nullptr, [&] {
        A parsed = A::tuple_dict(type, args, kwargs);
        return Class<R>::emplace([&] { return Body(parsed); }, type).release();
    });
}

// __len__: a native count; beyond the signed size range it is OverflowError with no argument.
template <std::size_t (*Body)(PyObject*)>
Py_ssize_t len_entry(PyObject* self) {
    return boundary<Py_ssize_t>(-1, [&] {
        std::size_t n = Body(self);
        if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw PyError::no_argument(PyExc_OverflowError);
        return static_cast<Py_ssize_t>(n);
    });
}

// Property getter.
template <Ref (*Get)(PyObject*)>
PyObject* getter_entry(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&] { return Get(self).release(); });
}

// Property setter: deleting is AttributeError "can't delete attribute"; the body converts the value
// first (convert_arg) and borrows `self` after.
template <void (*Set)(PyObject*, PyObject*)>
int setter_entry(PyObject* self, PyObject* value, void*) {
    return boundary<int>(-1, [&] {
        if (!value) throw attribute_error("can't delete attribute");
        Set(self, value);
        return 0;
    });
}

// Method-table rows, each with the docstring its declaration generates. A method of no parameters uses
// METH_NOARGS.
template <auto Body>
PyMethodDef method() {
    constexpr const Decl& d = decl_of<Body>;
    if constexpr (d.n == 0)
        return {d.name, &noargs_entry<Body>, METH_NOARGS, detail::doc<d, Receiver::Self>()};
    else
        return {d.name, detail::as_cfunction(&method_entry<Body>), METH_FASTCALL | METH_KEYWORDS,
                detail::doc<d, Receiver::Self>()};
}
template <class R, auto Body>
PyMethodDef static_method() {
    constexpr const Decl& d = decl_of<Body>;
    return {d.name, detail::as_cfunction(&static_entry<R, Body>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
            detail::doc<d, Receiver::None>()};
}
template <auto Body>
PyMethodDef function() {
    constexpr const Decl& d = decl_of<Body>;
    return {d.name, detail::as_cfunction(&function_entry<Body>), METH_FASTCALL | METH_KEYWORDS,
            detail::doc<d, Receiver::None>()};
}
inline constexpr PyMethodDef kEndMethods{nullptr, nullptr, 0, nullptr};

// The constructor of a ClassSpec: `Body` builds the record from its arguments.
template <auto Body>
constexpr Constructor constructor() {
    return {&new_entry<Body>, &decl_of<Body>};
}

// Property rows. A property without documentation has the empty string as its docstring, not None; a
// settable property shows its getter's text.
template <Ref (*Get)(PyObject*)>
constexpr PyGetSetDef getter(const char* name, const char* doc = "") {
    return {name, &getter_entry<Get>, nullptr, doc, nullptr};
}
template <Ref (*Get)(PyObject*), void (*Set)(PyObject*, PyObject*)>
constexpr PyGetSetDef property(const char* name, const char* doc = "") {
    return {name, &getter_entry<Get>, &setter_entry<Set>, doc, nullptr};
}
inline constexpr PyGetSetDef kEndGetSet{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace vesk::py
