// Python exceptions held natively (PyError), the NativePanic type, and the mapping of CoreError.
#pragma once

#include <string>

#include "common/core_error.hpp"
#include "frame/gil.hpp"

namespace vesk::py {

// A Python exception carried as a C++ exception through a binding body to the call boundary, which
// restores it. Either lazy (type and message; the exception object is made when raised) or fetched
// (an exception object taken from the interpreter). An optional cause becomes __cause__.
class PyError {
public:
    // Lazy: `type` is a built-in exception type (borrowed, static).
    PyError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    // Lazy with no argument at all (OverflowError of __len__).
    static PyError no_argument(PyObject* type);
    // Takes the interpreter's pending exception; SystemError "attempted to fetch exception but none was
    // set" when there is none. A pending NativePanic is not an error: it resumes as a panic.
    static PyError fetch();

    void set_cause(Ref cause) { cause_ = std::move(cause); }
    // Makes the exception current in the interpreter. Consumes this error.
    void restore();
    // The exception object, made now if lazy (the lock must be held).
    Ref to_object();
    // Exact type of the exception (the lazy type, or the fetched object's type).
    PyObject* type() const;

private:
    PyObject* type_ = nullptr;
    std::string message_;
    bool no_arg_ = false;
    Ref value_;  // set when fetched
    Ref cause_;
};

// Lazy exceptions, one maker per kind the bindings raise.
inline PyError type_error(std::string m) { return PyError(PyExc_TypeError, std::move(m)); }
inline PyError value_error(std::string m) { return PyError(PyExc_ValueError, std::move(m)); }
inline PyError runtime_error(std::string m) { return PyError(PyExc_RuntimeError, std::move(m)); }
inline PyError overflow_error(std::string m) { return PyError(PyExc_OverflowError, std::move(m)); }
inline PyError attribute_error(std::string m) { return PyError(PyExc_AttributeError, std::move(m)); }

// A CoreError as RuntimeError (every binding) or ValueError (the batched language-model functions).
inline PyError core_error_to_python(const CoreError& e) { return runtime_error(e.display()); }
inline PyError core_error_to_value_error(const CoreError& e) { return value_error(e.display()); }

// The value of a core Result, or its error raised as RuntimeError.
template <class T>
T unwrap(Result<T>&& r) {
    if (!r.ok()) throw core_error_to_python(r.error());
    return std::move(r).value();
}
inline void unwrap(Status&& s) {
    if (!s.ok()) throw core_error_to_python(s.error());
}

// "'{qualified type name of obj}' object cannot be converted to '{target}'" as TypeError.
PyError cannot_convert(PyObject* obj, const char* target);

// The qualified name of an object's type, e.g. "ndarray" or "list".
std::string type_qualname(PyObject* obj);

// For interpreter calls that must return an object: NULL reports the pending error on standard error and
// panics with "Python API call failed". Never exits the process (no PyErr_Print).
PyObject* check_api(PyObject* obj);

// Writes the pending exception with its traceback to standard error and clears it. Unlike PyErr_Print,
// a pending SystemExit is only displayed, never acted on.
void display_pending_error();

// The NativePanic type: a direct subclass of BaseException, created once per process.
PyObject* native_panic_type();
// Makes NativePanic(message) the pending exception.
void raise_native_panic(const std::string& message);

}  // namespace vesk::py
