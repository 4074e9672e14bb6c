// Parsing by position and keyword, with the interpreter's wording of argument errors.
#include "frame/args.hpp"

#include <cstring>

namespace vesk::py {
namespace {

[[noreturn]] void too_many(const FnDesc& d, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    std::string msg = d.full_name();
    if (d.required == d.n) {
        msg += " takes " + std::to_string(d.n) + " positional arguments but " + std::to_string(given) + " " + verb + " given";
    } else {
        msg += " takes from " + std::to_string(d.required) + " to " + std::to_string(d.n) +
               " positional arguments but " + std::to_string(given) + " " + verb + " given";
    }
    throw type_error(std::move(msg));
}

}  // namespace

std::string FnDesc::full_name() const {
    std::string s;
    if (cls) {
        s += cls;
        s += '.';
    }
    s += name;
    s += "()";
    return s;
}

PyError argument_error(const char* name, PyError error) {
    if (error.type() != PyExc_TypeError) return error;
    Ref original = error.to_object();
    Ref s = Ref::steal(check_api(PyObject_Str(original.get())));
    const char* text = PyUnicode_AsUTF8(s.get());
    if (!text) check_api(nullptr);
    PyError wrapped = type_error(std::string("argument '") + name + "': " + text);
    if (PyObject* cause = PyException_GetCause(original.get())) wrapped.set_cause(Ref::steal(cause));
    return wrapped;
}

void Args::fill_keyword(PyObject* key, PyObject* value) {
    Py_ssize_t len = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (!k) throw PyError::fetch();
    for (int i = 0; i < desc_.n; ++i) {
        const char* p = desc_.params[i];
        if (std::strlen(p) == static_cast<std::size_t>(len) && std::memcmp(p, k, static_cast<std::size_t>(len)) == 0) {
            if (slots_[i]) throw type_error(desc_.full_name() + " got multiple values for argument '" + p + "'");
            slots_[i] = value;
            return;
        }
    }
    throw type_error(desc_.full_name() + " got an unexpected keyword argument '" + std::string(k, static_cast<std::size_t>(len)) + "'");
}

void Args::check_required() const {
    std::vector<const char*> missing;
    for (int i = 0; i < desc_.required; ++i)
        if (!slots_[i]) missing.push_back(desc_.params[i]);
    if (missing.empty()) return;
    std::string msg = desc_.full_name() + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) msg += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        msg += "'";
        msg += missing[i];
        msg += "'";
    }
    throw type_error(std::move(msg));
}

Args Args::fastcall(const FnDesc& d, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(d, self);
    if (nargs > d.n) too_many(d, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) a.slots_[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) a.fill_keyword(PyTuple_GET_ITEM(kwnames, j), args[nargs + j]);
    }
    a.check_required();
    return a;
}

Args Args::tuple_dict(const FnDesc& d, PyObject* args, PyObject* kwargs) {
    Args a(d, nullptr);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > d.n) too_many(d, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) a.slots_[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) a.fill_keyword(key, value);
    }
    a.check_required();
    return a;
}

}  // namespace vesk::py
