// Parsing by position and keyword, with the interpreter's wording of argument errors, and default objects.
#include "src/frame/args.hpp"

#include <cstring>

namespace vesk::py {
namespace {

// "ReplayBuffer.sample()", "ReplayBuffer.__new__()", "compute_gae()". The owner's type name is
// "builtins.{class}"; the class name is what follows the last point.
std::string full_name(const Decl& d, PyTypeObject* owner) {
    // strrchr finds the last point, so a type name without one is used whole.
    std::string s;
    if (owner) {
        const char* type_name = owner->tp_name;
        if (const char* dot = std::strrchr(type_name, '.')) type_name = dot + 1;
        s += type_name;
        s += '.';
    }
    s += d.name;
    s += "()";
    return s;
}

// Follows the interpreter's wording. For example, required 1, n 2 and given 3 gives "X() takes
// from 1 to 2 positional arguments but 3 were given". When required equals n it gives "X() takes 2
// positional arguments but 3 were given".
[[noreturn]] void too_many(const Decl& d, PyTypeObject* owner, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    std::string msg = full_name(d, owner);
    if (d.required == d.n) {
        msg += " takes " + std::to_string(d.n) + " positional arguments but " + std::to_string(given) + " " + verb +
               " given";
    } else {
        msg += " takes from " + std::to_string(d.required) + " to " + std::to_string(d.n) +
               " positional arguments but " + std::to_string(given) + " " + verb + " given";
    }
    throw type_error(std::move(msg));
}

// The keyword is compared byte for byte, as UTF-8, with each parameter name. A slot that is
// already filled, by position or by an earlier keyword, raises "multiple values", and a name
// matching no parameter raises "unexpected keyword".
void fill_keyword(const Decl& d, PyTypeObject* owner, Slots& slots, PyObject* key, PyObject* value) {
    Py_ssize_t len = 0;
    // The call fails for a str that cannot encode to UTF-8, and that error is passed on.
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (!k) throw PyError::fetch();
    const std::string_view keyword(k, static_cast<std::size_t>(len));
    for (int i = 0; i < d.n; ++i) {
        if (d.param[i].name != keyword) continue;
        if (slots[i])
            throw type_error(full_name(d, owner) + " got multiple values for argument '" + std::string(keyword) + "'");
        slots[i] = value;
        return;
    }
    throw type_error(full_name(d, owner) + " got an unexpected keyword argument '" + std::string(keyword) + "'");
}

// Only the first d.required slots are checked, so the required parameters must lead the
// declaration.
void check_required(const Decl& d, PyTypeObject* owner, const Slots& slots) {
    std::vector<std::string_view> missing;
    for (int i = 0; i < d.required; ++i)
        if (!slots[i]) missing.push_back(d.param[i].name);
    if (missing.empty()) return;
    std::string msg = full_name(d, owner) + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // With one name the list reads 'a'. With two it reads 'a' and 'b', and with three it reads
        // 'a', 'b', and 'c'.
        if (i > 0) msg += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        msg += "'";
        msg += missing[i];
        msg += "'";
    }
    throw type_error(std::move(msg));
}

}  // namespace

PyError argument_error(std::string_view name, PyError error) {
    // Only a TypeError that no handler raised is rewritten; every other error is returned as it
    // is.
    if (error.type() != PyExc_TypeError || error.from_handler()) return error;
    Ref original = error.to_object();
    // str() runs the handlers of pending signals first: run here, what they raise is marked as theirs and
    // goes on, where from str() it would read as the text's own failure.
    check_signals();
    std::string text;
    try {
        text = str_of(original.get());
    } catch (PyError& unreadable) {
        if (!replaceable(unreadable)) throw;
        return PyError::of(std::move(original));
    }
    PyError wrapped = type_error("argument '" + std::string(name) + "': " + text);
    // PyException_GetCause returns a new reference, which is why it is stolen; the cause carries
    // over to the rewritten error.
    if (PyObject* cause = PyException_GetCause(original.get())) wrapped.set_cause(Ref::steal(cause));
    return wrapped;
}

namespace detail {

// This is the vectorcall layout: nargs positional objects, followed by the keyword values in the
// order of kwnames. slots must start all null, because fill_keyword reads a filled slot as a
// repeated argument.
void parse_fastcall(const Decl& d, PyTypeObject* owner, Slots& slots, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    // The count is checked before copying, so no index past d.n is ever written into slots.
    if (nargs > d.n) too_many(d, owner, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j)
            fill_keyword(d, owner, slots, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]);
    }
    check_required(d, owner, slots);
}

void parse_tuple_dict(const Decl& d, PyTypeObject* owner, Slots& slots, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > d.n) too_many(d, owner, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) fill_keyword(d, owner, slots, key, value);
    }
    check_required(d, owner, slots);
}

// Turns a default's text from a Decl into an object and returns a new reference.
PyObject* make_default(std::string_view text) {
    if (text == "None") return Py_NewRef(Py_None);
    if (text == "True") return Py_NewRef(Py_True);
    if (text == "False") return Py_NewRef(Py_False);
    // Drops the first and last characters and takes the text between them as it is, with no
    // escapes interpreted.
    if (text.front() == '"') {
        const std::string_view inner = text.substr(1, text.size() - 2);
        return check_api(PyUnicode_FromStringAndSize(inner.data(), static_cast<Py_ssize_t>(inner.size())));
    }
    const std::string number(text);
    // Text without '.', 'e' or 'E' parses as a base-10 int, so "8" gives an int. "0.99" and "1e-3"
    // parse as floats.
    if (number.find_first_of(".eE") == std::string::npos)
        return check_api(PyLong_FromString(number.c_str(), nullptr, 10));
    Ref str = to_py(number);
    return check_api(PyFloat_FromString(str.get()));
}

}  // namespace detail
}  // namespace vesk::py
