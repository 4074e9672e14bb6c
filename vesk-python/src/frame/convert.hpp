// Scalar argument conversions and scalar results. Failures are PyErrors; a TypeError is later prefixed
// with the parameter name by Args.
#pragma once

#include <cstdint>
#include <string>

#include "src/frame/errors.hpp"
#include "src/frame/gil.hpp"

namespace vesk::py {

// The binding layer's names of the types it converts to, used in "cannot be converted" messages.
inline constexpr const char* kBoolName = "PyBool";
inline constexpr const char* kStringName = "PyString";
inline constexpr const char* kListName = "PyList";
inline constexpr const char* kTupleName = "PyTuple";

// Unsigned 64-bit count: an int in range, or any object through __index__.
std::uint64_t extract_usize(PyObject* o);
// Unsigned 32-bit: anything convertible to a C long, then range-checked.
std::uint32_t extract_u32(PyObject* o);
// Float64 through the number protocol (float, int, __float__, __index__).
double extract_f64(PyObject* o);
// As extract_f64, rounded to the nearest float32.
inline float extract_f32(PyObject* o) { return static_cast<float>(extract_f64(o)); }
// A Python bool or a NumPy bool scalar; ints are refused.
bool extract_bool(PyObject* o);
// A str as UTF-8.
std::string extract_string(PyObject* o);

// Scalar results (new references).
inline Ref none() { return Ref::borrow(Py_None); }
Ref to_py(std::uint64_t v);
Ref to_py(double v);
inline Ref to_py(float v) { return to_py(static_cast<double>(v)); }
Ref to_py_bool(bool v);
Ref to_py(const std::string& s);

}  // namespace vesk::py
