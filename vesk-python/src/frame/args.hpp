// Argument parsing by position and keyword, and conversion of parsed arguments with the parameter
// name added to TypeErrors.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/numpy.hpp"

namespace vesk::py {

inline constexpr int kMaxParams = 16;

// One callable's parameters: all positional-or-keyword, the first `required` without a default.
struct FnDesc {
    const char* cls;   // class name, or nullptr for a module function
    const char* name;  // "__new__" for a constructor
    std::array<const char*, kMaxParams> params{};
    int n = 0;
    int required = 0;

    constexpr FnDesc(const char* cls_, const char* name_, std::initializer_list<const char*> ps, int required_)
        : cls(cls_), name(name_), required(required_) {
        for (const char* p : ps) params[n++] = p;
    }
    // Constructor of a class without arguments.
    constexpr FnDesc(const char* cls_, const char* name_) : cls(cls_), name(name_) {}

    // "ReplayBuffer.sample()", "ReplayBuffer.__new__()", "compute_gae()".
    std::string full_name() const;
};

// A TypeError from a conversion of parameter `name`, rewritten as "argument '{name}': {message}".
// Other exception types pass unchanged.
PyError argument_error(const char* name, PyError error);

// Converts `o` with `fn`, naming parameter `name` in a TypeError. Property setters use it for their value.
template <class F>
auto convert_arg(const char* name, PyObject* o, F&& fn) -> decltype(fn(o)) {
    try {
        return fn(o);
    } catch (PyError& e) {
        throw argument_error(name, std::move(e));
    }
}

// The parsed arguments of one call: one borrowed slot per parameter (nullptr when not given).
class Args {
public:
    Args(const FnDesc& desc, PyObject* self) : desc_(desc), self_(self) {}

    static Args fastcall(const FnDesc& d, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    static Args tuple_dict(const FnDesc& d, PyObject* args, PyObject* kwargs);

    PyObject* self() const { return self_; }
    const FnDesc& desc() const { return desc_; }
    // Given at all (possibly None).
    bool present(int i) const { return slots_[i] != nullptr; }
    // Given and not None.
    bool given(int i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }
    // The borrowed object in slot i (nullptr when not given).
    PyObject* raw(int i) const { return slots_[i]; }
    const char* param(int i) const { return desc_.params[i]; }

    // Converts slot i with `fn`, naming the parameter in a TypeError.
    template <class F>
    auto convert(int i, F&& fn) const -> decltype(fn(static_cast<PyObject*>(nullptr))) {
        return convert_arg(desc_.params[i], slots_[i], std::forward<F>(fn));
    }

    std::uint64_t usize(int i) const { return convert(i, extract_usize); }
    std::uint32_t u32(int i) const { return convert(i, extract_u32); }
    double f64(int i) const { return convert(i, extract_f64); }
    float f32(int i) const { return convert(i, extract_f32); }
    bool boolean(int i) const { return convert(i, extract_bool); }
    std::string string(int i) const { return convert(i, extract_string); }
    template <class T>
    Array<T> array(int i) const {
        return convert(i, [&](PyObject* o) { return Array<T>::from(o, desc_.params[i]); });
    }
    // A sequence of 1-D arrays of dtype T (array_sequence).
    template <class T>
    std::vector<Array<T>> arrays(int i) const {
        return convert(i, [&](PyObject* o) { return array_sequence<T>(o, desc_.params[i]); });
    }
    // An owned reference to whatever was passed.
    Ref object(int i) const { return Ref::borrow(slots_[i]); }

    // Optional parameters: the default when not given; `opt_*` treat None as not given.
    std::uint64_t usize_or(int i, std::uint64_t d) const { return present(i) ? usize(i) : d; }
    double f64_or(int i, double d) const { return present(i) ? f64(i) : d; }
    float f32_or(int i, float d) const { return present(i) ? f32(i) : d; }
    bool boolean_or(int i, bool d) const { return present(i) ? boolean(i) : d; }
    std::string string_or(int i, std::string d) const { return present(i) ? string(i) : std::move(d); }
    std::optional<std::uint64_t> opt_usize(int i) const {
        return given(i) ? std::optional(usize(i)) : std::nullopt;
    }
    template <class T>
    std::optional<Array<T>> opt_array(int i) const {
        return given(i) ? std::optional(array<T>(i)) : std::nullopt;
    }

private:
    const FnDesc& desc_;
    PyObject* self_;
    std::array<PyObject*, kMaxParams> slots_{};

    void fill_keyword(PyObject* key, PyObject* value);
    void check_required() const;
};

}  // namespace vesk::py
