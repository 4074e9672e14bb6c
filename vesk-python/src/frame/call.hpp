// Calls of Python methods from binding bodies.
#pragma once

#include <initializer_list>

#include "src/frame/errors.hpp"
#include "src/frame/gil.hpp"

namespace vesk::py {

// obj.name(*args, **kwargs): `args` borrowed, in order; `kwargs` a dict, or nullptr for none. Whatever the
// lookup or the call raises (AttributeError for a missing method included) propagates unchanged.
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {},
                PyObject* kwargs = nullptr);

}  // namespace vesk::py
