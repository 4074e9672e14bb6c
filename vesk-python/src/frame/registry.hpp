// Self-registration of classes and module functions. A binding file registers what it defines; the
// module initialiser adds the registered entries in the module's fixed order.
#pragma once

#include <span>
#include <vector>

#include "src/frame/classes.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/python.hpp"

namespace vesk::py {

struct Registration {
    const char* name;
    PyTypeObject* (*type)();  // classes: get or create the type object (nullptr + error on failure)
    PyMethodDef* function;    // module functions
};

// Records an entry; called from static initialisers, before the module is initialised.
bool add_registration(const Registration& r);
// Every registered entry.
std::span<const Registration> registrations();

// The entries of `registered` in the order of `order`, names of `order` that nobody registered skipped.
// Panics when an entry is registered twice or its name is missing from `order`: the import then fails.
std::vector<const Registration*> in_order(std::span<const Registration> registered, std::span<const char* const> order);

template <class R>
bool register_class() {
    return add_registration({Class<R>::spec.name, &Class<R>::type_or_null, nullptr});
}

template <auto Body>
bool register_function() {
    static PyMethodDef def = function<Body>();
    return add_registration({def.ml_name, nullptr, &def});
}

}  // namespace vesk::py

#define VESK_CONCAT_INNER(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_INNER(a, b)
// Registers the class of native record R with the module.
#define VESK_REGISTER_CLASS(R) \
    [[maybe_unused]] static const bool VESK_CONCAT(vesk_registered_, __LINE__) = ::vesk::py::register_class<R>()
// Registers the module function of a body (its declaration gives the name and docstring).
#define VESK_REGISTER_FUNCTION(body) \
    [[maybe_unused]] static const bool VESK_CONCAT(vesk_registered_, __LINE__) = ::vesk::py::register_function<body>()
