// Calls of Python methods.
#include "src/frame/call.hpp"

#include <algorithm>
#include <array>

#include "common/panic.hpp"

namespace vesk::py {

// Any failure, the attribute lookup or the call itself, is fetched and rethrown as a PyError. The
// method Ref releases the bound method when the function returns.
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args, PyObject* kwargs) {
    Ref method = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!method) throw PyError::fetch();
    // PyTuple_SET_ITEM steals a reference, so each borrowed argument gets a new one with
    // Py_NewRef. The tuple then owns them and drops them when `tuple` goes out of scope.
    Ref tuple = Ref::steal(check_api(PyTuple_New(static_cast<Py_ssize_t>(args.size()))));
    Py_ssize_t i = 0;
    for (PyObject* arg : args) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(arg));
    Ref result = Ref::steal(PyObject_Call(method.get(), tuple.get(), kwargs));
    if (!result) throw PyError::fetch();
    return result;
}

Ref call_method(PyObject* obj, Name& name, std::initializer_list<PyObject*> args) {
    // The stack below has a fixed size, so a larger list could not be copied into it.
    if (args.size() > kMaxMethodArgs) panic("call_method: more than kMaxMethodArgs arguments");
    // Slot 0 is the receiver. PyObject_VectorcallMethod looks `name` up on it and passes the
    // remaining slots as positional arguments. For example, two arguments give a count of 3, and
    // the unused tail of the array is never read.
    std::array<PyObject*, 1 + kMaxMethodArgs> stack{obj};
    std::copy(args.begin(), args.end(), stack.begin() + 1);
    Ref result = Ref::steal(PyObject_VectorcallMethod(name.get(), stack.data(), 1 + args.size(), nullptr));
    if (!result) throw PyError::fetch();
    return result;
}

}  // namespace vesk::py
