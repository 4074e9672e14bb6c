// Calls of Python methods from binding bodies.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "src/frame/errors.hpp"
#include "src/frame/gil.hpp"
#include "src/frame/names.hpp"

namespace vesk::py {

// obj.name(*args, **kwargs): `args` borrowed, in order; `kwargs` a dict, or nullptr for none. Whatever the
// lookup or the call raises (AttributeError for a missing method included) propagates unchanged.
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {},
                PyObject* kwargs = nullptr);
// obj.name(*args) for a method called call after call: no keywords, at most kMaxMethodArgs arguments,
// looked up and called without making a bound method.
inline constexpr std::size_t kMaxMethodArgs = 6;
Ref call_method(PyObject* obj, Name& name, std::initializer_list<PyObject*> args = {});

}  // namespace vesk::py
