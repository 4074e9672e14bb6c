// Self-registration of classes and module functions. A binding file registers what it defines; the
// module initialiser adds the registered entries in the module's fixed order.
#pragma once

#include "frame/classes.hpp"
#include "frame/python.hpp"

namespace vesk::py {

struct Registration {
    const char* name;
    PyTypeObject* (*type)();      // classes: get or create the type object (nullptr + error on failure)
    PyMethodDef* function;        // module functions
};

// Records an entry; called from static initialisers, before the module is initialised.
bool add_registration(const Registration& r);
// The entry registered under `name`, or nullptr.
const Registration* find_registration(const char* name);

template <class R>
bool register_class() {
    return add_registration({Class<R>::spec.name, &Class<R>::type_or_null, nullptr});
}

}  // namespace vesk::py

#define VESK_CONCAT_INNER(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_INNER(a, b)
// Registers the class of native record R with the module.
#define VESK_REGISTER_CLASS(R) \
    [[maybe_unused]] static const bool VESK_CONCAT(vesk_registered_, __LINE__) = ::vesk::py::register_class<R>()
// Registers a module function given its method-table row (static storage).
#define VESK_REGISTER_FUNCTION(def) \
    [[maybe_unused]] static const bool VESK_CONCAT(vesk_registered_, __LINE__) = ::vesk::py::add_registration({(def).ml_name, nullptr, &(def)})
