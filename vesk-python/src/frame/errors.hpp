// Python exceptions held natively (PyError), the NativePanic type, and the mapping of CoreError.
#pragma once

#include <string>

#include "common/core_error.hpp"
#include "src/frame/gil.hpp"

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
    // As fetch, for the exception a signal handler raised at one of the module's own looks at pending
    // signals (check_signals). It is the caller's, whatever its class: nothing replaces or rewrites it.
    static PyError fetch_from_handler();
    // An exception object already taken from the interpreter (to_object), to go on as it is.
    static PyError of(Ref exc);

    void set_cause(Ref cause) { cause_ = std::move(cause); }
    // Makes the exception current in the interpreter. Consumes this error.
    void restore();
    // The exception object, made now if lazy (the lock must be held); a failure to make it is thrown.
    Ref to_object();
    // Exact type of the exception (the lazy type, or the fetched object's type).
    PyObject* type() const;
    bool from_handler() const { return from_handler_; }

private:
    // The exception object, or nullptr with the failure to make it pending.
    Ref make_object();

    PyObject* type_ = nullptr;
    std::string message_;
    bool no_arg_ = false;
    bool from_handler_ = false;
    Ref value_;  // set when fetched
    Ref cause_;
};

// Lazy exceptions, one maker per kind the bindings raise.
inline PyError type_error(std::string m) { return PyError(PyExc_TypeError, std::move(m)); }
inline PyError value_error(std::string m) { return PyError(PyExc_ValueError, std::move(m)); }
inline PyError runtime_error(std::string m) { return PyError(PyExc_RuntimeError, std::move(m)); }
inline PyError overflow_error(std::string m) { return PyError(PyExc_OverflowError, std::move(m)); }
inline PyError attribute_error(std::string m) { return PyError(PyExc_AttributeError, std::move(m)); }

// The Python exception of a CoreError, with its display text: RuntimeError as a rule, ValueError where a
// binding says so (`As::Value`: the batched language-model functions, and length checks made before any
// core work). A refused argument (CoreError::Kind::Argument) is ValueError either way.
enum class As { Runtime, Value };
PyError core_error_to_python(const CoreError& e, As as = As::Runtime);

// The value of a core Result, or its error raised as core_error_to_python says.
template <class T>
T unwrap(Result<T>&& r, As as = As::Runtime) {
    if (!r.ok()) throw core_error_to_python(r.error(), as);
    return std::move(r).value();
}
inline void unwrap(Status&& s, As as = As::Runtime) {
    if (!s.ok()) throw core_error_to_python(s.error(), as);
}

// May code that discards a failed attempt, or replaces an error with its own, do so with this one? Only an
// Exception raised by the conversion itself: one that is no Exception (KeyboardInterrupt from Ctrl-C,
// SystemExit) says nothing about the object being converted, and a signal handler's exception
// (from_handler) says nothing about it whatever its class. Those go on unchanged.
bool replaceable(const PyError& e);

// After a failed call whose error of class `kind` only leaves something unknown (an Exception of a lookup that
// only tells kinds apart, the TypeError of a len() asked for only to size or to check early): clears an error
// of that class, and throws any other (KeyboardInterrupt, SystemExit), which must go on.
void clear_exception_or_throw(PyObject* kind = PyExc_Exception);

// "'{qualified type name of obj}' object cannot be converted to '{target}'" as TypeError.
PyError cannot_convert(PyObject* obj, const char* target);

// The qualified name of an object's type, e.g. "ndarray" or "list"; a character UTF-8 cannot encode (a lone
// surrogate) appears escaped, as "\udc80".
std::string type_qualname(PyObject* obj);

// str(obj) as UTF-8. str() may run Python code (a __str__) and runs the handlers of pending signals first:
// whatever it raises is thrown as a PyError, as raised.
std::string str_of(PyObject* obj);

// For interpreter calls that must return an object and can fail only for want of memory (making an int, a
// tuple, a list): NULL reports the pending error on standard error and panics with "Python API call
// failed". A call that can run Python code or signal handlers (str(), an attribute lookup, a call) throws
// PyError::fetch() instead: what it raised is the caller's. Never exits the process (no PyErr_Print).
PyObject* check_api(PyObject* obj);

// Writes the pending exception with its traceback to standard error and clears it. Unlike PyErr_Print,
// a pending SystemExit is only displayed, never acted on.
void display_pending_error();

// The NativePanic type: a direct subclass of BaseException, created once per process.
PyObject* native_panic_type();
// Makes NativePanic(message) the pending exception.
void raise_native_panic(const std::string& message);

}  // namespace vesk::py
