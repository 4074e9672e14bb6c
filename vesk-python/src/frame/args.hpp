// Argument parsing by position and keyword against a declaration, and conversion of the parsed arguments
// with the parameter name added to TypeErrors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/frame/convert.hpp"
#include "src/frame/decl.hpp"
#include "src/frame/errors.hpp"
#include "src/frame/numpy.hpp"
#include "src/frame/sequences.hpp"

namespace vesk::py {

// A TypeError from a conversion of parameter `name`, rewritten as "argument '{name}': {message}".
// Other exception types pass unchanged, and so does a signal handler's TypeError (from_handler). Pending
// signals are handled first, and what a handler raises is thrown in its place. A TypeError whose text then
// cannot be read (a __str__ of the caller's fails, or the text is one UTF-8 cannot encode) goes on
// unchanged, unless the reading raised an error that is no Exception (KeyboardInterrupt), thrown instead.
PyError argument_error(std::string_view name, PyError error);

// Converts `o` with `fn`, naming parameter `name` in a TypeError. Property setters use it for their value.
template <class F>
auto convert_arg(std::string_view name, PyObject* o, F&& fn) -> decltype(fn(o)) {
    try {
        return fn(o);
    } catch (PyError& e) {
        throw argument_error(name, std::move(e));
    }
}

using Slots = std::array<PyObject*, kMaxParams>;

namespace detail {
// Fill slots from a vectorcall or from a tuple and a dict, with the interpreter's wording of argument
// errors; the full name in them is "{owner}.{name}()", or "{name}()" without an owner type. Slots of
// parameters not given stay empty.
void parse_fastcall(const Decl& d, PyTypeObject* owner, Slots& slots, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);
void parse_tuple_dict(const Decl& d, PyTypeObject* owner, Slots& slots, PyObject* args, PyObject* kwargs);
// The Python object of a default's literal text (a new reference).
PyObject* make_default(std::string_view text);

// The objects of D's defaults, made once from their texts and kept for the life of the process.
template <const Decl& D>
const Slots& defaults() {
    static const Slots objects = [] {
        Slots o{};
        for (int i = D.required; i < D.n; ++i) o[i] = make_default(D.param[i].default_text);
        return o;
    }();
    return objects;
}
}  // namespace detail

// The arguments of one call of the callable declared by D: one borrowed object per parameter, a parameter
// that was not given holding its default's object. Conversions read them by parameter index; an index
// past D's parameters does not compile.
template <const Decl& D>
class Args {
public:
    struct Index {
        consteval Index(int i_) : i(i_) {
            if (i_ < 0 || i_ >= D.n) throw "argument index past the declared parameters";
        }
        int i;
    };

    static Args fastcall(PyObject* self, PyTypeObject* owner, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
        Args a(self, Unparsed{});
        detail::parse_fastcall(D, owner, a.slots_, args, nargs, kwnames);
        a.fill_defaults();
        return a;
    }
    static Args tuple_dict(PyTypeObject* owner, PyObject* args, PyObject* kwargs) {
        Args a(nullptr, Unparsed{});
        detail::parse_tuple_dict(D, owner, a.slots_, args, kwargs);
        a.fill_defaults();
        return a;
    }
    // The call of a method without parameters.
    explicit Args(PyObject* self) requires(D.n == 0) : self_(self) {}

    // The instance of a method; nullptr for constructors, static methods and module functions.
    PyObject* self() const { return self_; }

    // The borrowed object of a parameter (its default's when not given), and whether it is not None.
    PyObject* raw(Index i) const { return slots_[i.i]; }
    bool given(Index i) const { return slots_[i.i] != Py_None; }
    // An owned reference to the object.
    Ref object(Index i) const { return Ref::borrow(slots_[i.i]); }

    // Converts the object with `fn`, naming the parameter in a TypeError.
    template <class F>
    auto convert(Index i, F&& fn) const -> decltype(fn(static_cast<PyObject*>(nullptr))) {
        return convert_arg(D.param[i.i].name, slots_[i.i], std::forward<F>(fn));
    }
    // As convert, with None giving no value.
    template <class F>
    auto opt(Index i, F&& fn) const -> std::optional<decltype(fn(static_cast<PyObject*>(nullptr)))> {
        if (!given(i)) return std::nullopt;
        return convert(i, std::forward<F>(fn));
    }

    std::uint64_t usize(Index i) const { return convert(i, extract_usize); }
    std::uint32_t u32(Index i) const { return convert(i, extract_u32); }
    double f64(Index i) const { return convert(i, extract_f64); }
    float f32(Index i) const { return convert(i, extract_f32); }
    bool boolean(Index i) const { return convert(i, extract_bool); }
    std::string string(Index i) const { return convert(i, extract_string); }
    std::optional<std::uint64_t> opt_usize(Index i) const { return opt(i, extract_usize); }
    std::optional<std::string> opt_string(Index i) const { return opt(i, extract_string); }

    // A 1-D array of dtype T (Array), a sequence of them (array_sequence), or an array or None (opt_array).
    template <class T>
    Array<T> array(Index i) const {
        return convert(i, [&](PyObject* o) { return Array<T>::from(o, D.param[i.i].name); });
    }
    template <class T>
    std::vector<Array<T>> arrays(Index i) const {
        return convert(i, [&](PyObject* o) { return array_sequence<T>(o, D.param[i.i].name); });
    }
    template <class T>
    std::optional<Array<T>> opt_array(Index i) const {
        return opt(i, [&](PyObject* o) { return Array<T>::from(o, D.param[i.i].name); });
    }

private:
    struct Unparsed {};
    Args(PyObject* self, Unparsed) : self_(self) {}

    void fill_defaults() {
        const Slots& d = detail::defaults<D>();
        for (int i = D.required; i < D.n; ++i)
            if (!slots_[i]) slots_[i] = d[i];
    }

    PyObject* self_;
    Slots slots_{};
};

}  // namespace vesk::py
