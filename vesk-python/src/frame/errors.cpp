// PyError, NativePanic and the reporting of failed interpreter calls.
#include "src/frame/errors.hpp"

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

PyError PyError::fetch() {
    PyObject* exc = fetch_raised();
    if (!exc) return PyError(PyExc_SystemError, "attempted to fetch exception but none was set");
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(native_panic_type()))) {
        // A panic of a nested call into this module: resume it rather than treat it as an error.
        Ref held = Ref::steal(exc);
        std::string message = str_of(exc);
        std::fprintf(stderr, "--- NativePanic from Python code, resuming the panic ---\nPython stack trace below:\n");
        restore_raised(held.release());
        display_pending_error();
        throw Panic(message);
    }
    PyError e(reinterpret_cast<PyObject*>(Py_TYPE(exc)), {});
    e.value_ = Ref::steal(exc);
    return e;
}

PyObject* PyError::type() const { return value_ ? reinterpret_cast<PyObject*>(Py_TYPE(value_.get())) : type_; }

Ref PyError::to_object() {
    if (value_) return std::move(value_);
    PyObject* exc = no_arg_
                        ? PyObject_CallNoArgs(type_)
                        : PyObject_CallFunction(type_, "s#", message_.data(), static_cast<Py_ssize_t>(message_.size()));
    return Ref::steal(check_api(exc));
}

void PyError::restore() {
    Ref exc = to_object();
    if (cause_) PyException_SetCause(exc.get(), cause_.release());
    restore_raised(exc.release());
}

PyError core_error_to_python(const CoreError& e, As as) {
    const bool value = as == As::Value || e.kind() == CoreError::Kind::Argument;
    return PyError(value ? PyExc_ValueError : PyExc_RuntimeError, e.display());
}

std::string str_of(PyObject* obj) {
    Ref s = Ref::steal(check_api(PyObject_Str(obj)));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &size);
    if (!utf8) check_api(nullptr);
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string type_qualname(PyObject* obj) {
    Ref name = Ref::steal(check_api(PyType_GetQualName(Py_TYPE(obj))));
    return str_of(name.get());
}

bool is_exception(const PyError& e) { return PyErr_GivenExceptionMatches(e.type(), PyExc_Exception) != 0; }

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
