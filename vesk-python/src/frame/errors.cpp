// PyError, NativePanic and the reporting of failed interpreter calls.
#include "src/frame/errors.hpp"

#include <optional>

#include "common/panic.hpp"

namespace vesk::py {
void display_pending_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    PyErr_Display(type, value, tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

PyError PyError::no_argument(PyObject* type) {
    PyError e(type, {});
    e.no_arg_ = true;
    return e;
}

namespace {

// A str's text as UTF-8, with no look at pending signals (str() makes one first); nothing, with the
// UnicodeEncodeError pending, for a str that UTF-8 cannot encode (a lone surrogate).
std::optional<std::string> try_utf8(PyObject* str) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
    if (!utf8) return std::nullopt;
    return std::string(utf8, static_cast<std::size_t>(size));
}

// As try_utf8, with the UnicodeEncodeError thrown.
std::string utf8_of(PyObject* str) {
    if (std::optional<std::string> text = try_utf8(str)) return std::move(*text);
    throw PyError::fetch();
}

// The message of a NativePanic resumed from a nested call: its one str argument, as raise_native_panic makes
// it. Read from the arguments rather than with str(), whose look at pending signals could raise a handler's
// exception in place of the panic.
std::string panic_message(PyObject* exc) {
    PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exc)->args;
    if (args && PyTuple_GET_SIZE(args) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
        if (std::optional<std::string> text = try_utf8(PyTuple_GET_ITEM(args, 0))) return std::move(*text);
        PyErr_Clear();  // the encoding error of the text alone, raised just now
    }
    return "NativePanic raised from Python code";
}

}  // namespace

PyError PyError::fetch() {
    PyObject* exc = fetch_raised();
    if (!exc) return PyError(PyExc_SystemError, "attempted to fetch exception but none was set");
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(native_panic_type()))) {
        // A panic of a nested call into this module: resume it rather than treat it as an error.
        Ref held = Ref::steal(exc);
        std::string message = panic_message(exc);
        std::fprintf(stderr, "--- NativePanic from Python code, resuming the panic ---\nPython stack trace below:\n");
        restore_raised(held.release());
        display_pending_error();
        throw Panic(message);
    }
    return of(Ref::steal(exc));
}

PyError PyError::of(Ref exc) {
    PyError e(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), {});
    e.value_ = std::move(exc);
    return e;
}

PyError PyError::fetch_from_handler() {
    PyError e = fetch();
    e.from_handler_ = true;
    return e;
}

PyObject* PyError::type() const { return value_ ? reinterpret_cast<PyObject*>(Py_TYPE(value_.get())) : type_; }

Ref PyError::make_object() {
    if (value_) return std::move(value_);
    PyObject* exc = no_arg_
                        ? PyObject_CallNoArgs(type_)
                        : PyObject_CallFunction(type_, "s#", message_.data(), static_cast<Py_ssize_t>(message_.size()));
    return Ref::steal(exc);
}

Ref PyError::to_object() {
    Ref exc = make_object();
    if (!exc) throw PyError::fetch();
    return exc;
}

void PyError::restore() {
    Ref exc = make_object();
    if (!exc) return;  // making it failed (MemoryError), and that failure is raised in its place
    if (cause_) PyException_SetCause(exc.get(), cause_.release());
    restore_raised(exc.release());
}

PyError core_error_to_python(const CoreError& e, As as) {
    const bool value = as == As::Value || e.kind() == CoreError::Kind::Argument;
    return PyError(value ? PyExc_ValueError : PyExc_RuntimeError, e.display());
}

std::string str_of(PyObject* obj) {
    Ref s = Ref::steal(PyObject_Str(obj));
    if (!s) throw PyError::fetch();
    return utf8_of(s.get());
}

std::string type_qualname(PyObject* obj) {
    // Already a str (a type's __qualname__ can only be set to one), read as it stands.
    Ref name = Ref::steal(check_api(PyType_GetQualName(Py_TYPE(obj))));
    if (std::optional<std::string> text = try_utf8(name.get())) return std::move(*text);
    // A lone surrogate: the encoding error of the name alone, raised just now, gives way to the escaped name
    // (the codec and its handler are built in, so no Python code runs).
    PyErr_Clear();
    Ref escaped = Ref::steal(check_api(PyUnicode_AsEncodedString(name.get(), "utf-8", "backslashreplace")));
    return std::string(PyBytes_AS_STRING(escaped.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.get())));
}

bool replaceable(const PyError& e) {
    return !e.from_handler() && PyErr_GivenExceptionMatches(e.type(), PyExc_Exception) != 0;
}

void clear_exception_or_throw(PyObject* kind) {
    if (!PyErr_ExceptionMatches(kind)) throw PyError::fetch();
    PyErr_Clear();
}

PyError cannot_convert(PyObject* obj, const char* target) {
    return type_error("'" + type_qualname(obj) + "' object cannot be converted to '" + target + "'");
}

PyObject* check_api(PyObject* obj) {
    if (obj) return obj;
    display_pending_error();
    panic("Python API call failed");
}

PyObject* native_panic_type() {
    // Created once per process under the interpreter lock; never released.
    static PyObject* type = check_api(PyErr_NewExceptionWithDoc(
        "vesk_runtime.NativePanic",
        "Raised when native code called from Python panics.\n\n"
        "Like SystemExit, it derives from BaseException rather than Exception, so that it usually\n"
        "propagates through the whole stack and ends the interpreter.",
        PyExc_BaseException, nullptr));
    return type;
}

void raise_native_panic(const std::string& message) {
    PyObject* type = native_panic_type();
    PyErr_SetObject(
        type,
        Ref::steal(check_api(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))))
            .get());
}

}  // namespace vesk::py
