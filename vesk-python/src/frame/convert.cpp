// Scalar conversions.
#include "src/frame/convert.hpp"

#include <climits>
#include <cstring>

namespace vesk::py {

std::uint64_t extract_usize(PyObject* o) {
    Ref index;
    // An int, or a subclass of int, is read directly. Any other object goes through __index__, and
    // `index` keeps that result alive while `o` points at it.
    if (!PyLong_Check(o)) {
        index = Ref::steal(PyNumber_Index(o));
        if (!index) throw PyError::fetch();
        o = index.get();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The largest unsigned value is also the error marker, so PyErr_Occurred tells a real failure
    // apart from it. A negative int fails here with OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyError::fetch();
    return v;
}

std::uint32_t extract_u32(PyObject* o) {
    // A value outside C long has already raised here. The range check then turns -1 or 4294967296
    // into the overflow error.
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) throw PyError::fetch();
    if (v < 0 || v > 0xFFFFFFFFL) throw overflow_error("out of range integral type conversion attempted");
    return static_cast<std::uint32_t>(v);
}

double extract_f64(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    // A real -1.0 is a valid result, so only a pending error marks a failure.
    if (v == -1.0 && PyErr_Occurred()) throw PyError::fetch();
    return v;
}

bool extract_bool(PyObject* o) {
    // A Python bool is matched by identity. Plain ints fall through to the final "cannot be
    // converted" error.
    if (PyBool_Check(o)) return o == Py_True;
    PyTypeObject* t = Py_TYPE(o);
    // The lookups below may run Python code (a metaclass's): an Exception there only means "not NumPy's
    // bool", anything else (KeyboardInterrupt) goes on.
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    const char* mod = nullptr;
    if (!module)
        clear_exception_or_throw();
    else if (PyUnicode_Check(module.get()) && !(mod = PyUnicode_AsUTF8(module.get())))
        PyErr_Clear();  // a name UTF-8 cannot encode is not "numpy"
    const char* name = t->tp_name;
    // Only the part after the last dot is compared, so "numpy.bool_" compares as "bool_".
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    if (mod && std::strcmp(mod, "numpy") == 0 && (std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0)) {
        Ref meth = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__bool__"));
        if (!meth) {
            clear_exception_or_throw();
            throw type_error("object of type '" + type_qualname(o) + "' does not define a '__bool__' conversion");
        }
        Ref r = Ref::steal(PyObject_CallOneArg(meth.get(), o));
        if (!r) throw PyError::fetch();
        // The scalar's own __bool__ must return an exact bool; any other result is refused.
        if (!PyBool_Check(r.get())) throw cannot_convert(r.get(), kBoolName);
        return r.get() == Py_True;
    }
    throw cannot_convert(o, kBoolName);
}

std::string extract_string(PyObject* o) {
    if (!PyUnicode_Check(o)) throw cannot_convert(o, kStringName);
    Py_ssize_t n = 0;
    // Reading the size keeps embedded nul characters. A str that UTF-8 cannot encode, such as one
    // with a lone surrogate, fails here.
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PyError::fetch();
    return std::string(s, static_cast<std::size_t>(n));
}

Ref to_py(std::uint64_t v) { return Ref::steal(check_api(PyLong_FromUnsignedLongLong(v))); }
Ref to_py(double v) { return Ref::steal(check_api(PyFloat_FromDouble(v))); }
// The singleton is borrowed, which gives a new reference to it without allocating.
Ref to_py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_py(const std::string& s) {
    return Ref::steal(check_api(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}

}  // namespace vesk::py
