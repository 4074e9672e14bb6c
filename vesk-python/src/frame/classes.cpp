// Type objects from class specs, instance memory, and the thread-bound class reports.
#include "src/frame/classes.hpp"

#include <cstring>
#include <deque>
#include <vector>

#include "src/frame/state.hpp"

namespace vesk::py::detail {

PyObject* create_type(const ClassSpec& spec, std::size_t basic_size, destructor dealloc, const GcEntries* gc) {
    // PyType_FromSpec keeps pointers into its PyType_Spec, slots and strings: they live as long as the process.
    struct Storage {
        std::string qualified;
        std::string doc;
        std::vector<PyType_Slot> slots;
        std::vector<PyMethodDef> methods;
        PyType_Spec type_spec;
    };
    // A deque never moves its elements on emplace_back, so pointers into earlier Storage entries
    // stay valid: their c_str() strings and their slots.data() arrays.
    static std::deque<Storage> storage;  // guarded by the interpreter lock; never shrinks
    // tp_doc is read as a C string, so a nul would cut it short. The check runs before
    // emplace_back, so a failure leaves no Storage entry behind.
    std::string doc = text_signature_doc(spec.name, *spec.constructor.decl, Receiver::None) + spec.doc;
    if (std::memchr(doc.data(), '\0', doc.size())) {
        PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
        return nullptr;
    }
    Storage& s = storage.emplace_back();
    // PyType_FromSpec takes the text before the last dot as __module__ and the rest as __name__.
    s.qualified = std::string("builtins.") + spec.name;
    s.doc = std::move(doc);
    s.slots.push_back({Py_tp_doc, const_cast<char*>(s.doc.c_str())});
    s.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    s.slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor.tp_new)});
    if (spec.length) s.slots.push_back({Py_mp_length, reinterpret_cast<void*>(spec.length)});
    // The class's own methods, then its state methods.
    for (const PyMethodDef* m = spec.methods; m && m->ml_name; ++m) s.methods.push_back(*m);
    for (const PyMethodDef* m = spec.state ? spec.state->methods : nullptr; m && m->ml_name; ++m)
        s.methods.push_back(*m);
    // The sentinel is pushed before data() is taken, so the method table is no longer resized
    // afterwards.
    if (!s.methods.empty()) {
        s.methods.push_back({nullptr, nullptr, 0, nullptr});
        s.slots.push_back({Py_tp_methods, s.methods.data()});
    }
    if (spec.state && spec.state->restore) register_restorer(spec.name, spec.state->restore);
    if (spec.getset) s.slots.push_back({Py_tp_getset, spec.getset});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (gc) {
        // tp_free then defaults to PyObject_GC_Del.
        flags |= Py_TPFLAGS_HAVE_GC;
        s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(gc->traverse)});
        s.slots.push_back({Py_tp_clear, reinterpret_cast<void*>(gc->clear)});
    }
    // The {0, nullptr} entry ends the slot list. slots.data() is only taken after this last push,
    // so no further growth can move it.
    s.slots.push_back({0, nullptr});
    // The item size is 0, so instances are fixed-size. The basic size is the full instance layout
    // passed in by the caller.
    s.type_spec = PyType_Spec{s.qualified.c_str(), static_cast<int>(basic_size), 0, flags, s.slots.data()};
    return PyType_FromSpec(&s.type_spec);
}

void type_object_failed(const char* name) {
    // The pending error is printed before the panic, so its cause is not lost.
    display_pending_error();
    panic(std::string("failed to create type object for ") + name);
}

void unsendable(const char* name, std::uint64_t owner, std::uint64_t current) {
    panic(std::string(name) + " is unsendable, but sent to another thread (created on thread " + std::to_string(owner) +
          ", used on thread " + std::to_string(current) + ")");
}

void free_instance(PyObject* obj) {
    // The type pointer is read before the memory is freed, because obj cannot be touched
    // afterwards.
    PyTypeObject* t = Py_TYPE(obj);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(t, Py_tp_free));
    free_fn(obj);
    Py_DECREF(t);  // every instance holds a reference to its heap type
}

void unsendable_release(const char* name) {
    PyErr_SetString(PyExc_RuntimeError,
                    (std::string(name) + " is unsendable, but is being dropped on another thread").c_str());
    // PyErr_WriteUnraisable reports the RuntimeError and clears it, so the release goes on with no
    // error pending.
    PyErr_WriteUnraisable(nullptr);
}

}  // namespace vesk::py::detail
