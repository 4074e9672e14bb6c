// The body of a test extension's PyInit, the same for every test extension.
#pragma once

#include "src/frame/entries.hpp"
#include "src/frame/numpy.hpp"

namespace vesk::py {

// Loads NumPy's C API, makes the module of `def` and lets `fill` add its members, each by calling
// `add(name, object)`. Any failure becomes the import's exception.
template <class Fill>
PyObject* init_test_module(PyModuleDef& def, Fill fill) {
    return boundary<PyObject*>(nullptr, [&] {
        load_numpy();
        Ref m = Ref::steal(PyModule_Create(&def));
        if (!m) throw PyError::fetch();
        fill([&](const char* name, PyObject* value) {
            if (PyModule_AddObjectRef(m.get(), name, value) != 0) throw PyError::fetch();
        });
        return m.release();
    });
}

inline PyObject* init_test_module(PyModuleDef& def) {
    return init_test_module(def, [](auto&&) {});
}

}  // namespace vesk::py
