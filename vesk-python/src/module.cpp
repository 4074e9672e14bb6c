// The module's entry point: single-phase initialisation, registration in a fixed order, and __all__.
#include <atomic>
#include <cstdint>

#include "src/common/thread_budget.hpp"
#include "src/frame/boundary.hpp"
#include "src/frame/convert.hpp"
#include "src/frame/errors.hpp"
#include "src/frame/numpy.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {

// Classes first, then module functions; this order is the module's __all__, which lists no private name
// (one with a leading underscore, such as the restorer that pickles call). Names not built into this
// module are skipped; an entry registered under a name missing here fails the import.
constexpr const char* kRegistrationOrder[] = {
    "CartPole",
    "VecEnv",
    "GymEnv",
    "ExperienceTable",
    "ReplayBuffer",
    "PrioritizedReplayBuffer",
    "MmapReplayBuffer",
    "OfflineDatasetBuffer",
    "VarLenStore",
    "EpisodeTracker",
    "SequenceReplayBuffer",
    "HERBuffer",
    "DPOPair",
    "RunningStats",
    "RunningStatsVec",
    "EmaRunningStats",
    "CusumDetector",
    "ActorCritic",
    "PolicyCollector",
    "RolloutBatch",
    "Pipeline",
    "compute_gae",
    "compute_gae_batched",
    "compute_gae_batched_f32",
    "compute_vtrace",
    "pack_sequences",
    "random_shift_batch",
    "shape_rewards_pbrs",
    "compute_goal_distance_potentials",
    "reptile_update",
    "polyak_update",
    "average_weight_vectors",
    "py_sample_mixed",
    "compute_group_advantages",
    "compute_token_kl",
    "compute_batch_group_advantages",
    "compute_token_kl_schulman",
    "compute_batch_token_kl",
    "compute_batch_token_kl_schulman",
    "compute_token_kl_f32",
    "compute_token_kl_schulman_f32",
    "compute_batch_token_kl_f32",
    "compute_batch_token_kl_schulman_f32",
    "set_num_threads",
    "get_num_threads",
    "_restore",
    "_construct",
};

// m_size is 0 and no method table is given; every function is attached by add_function instead.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "_vesk_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
// -1 means no interpreter has built the module yet; the first build stores its interpreter's id
// here.
std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;  // the cached module: one strong reference for the life of the process

// Appends `name` to __all__ unless it is private, and sets the attribute.
void add_value(PyObject* module, PyObject* name, PyObject* value) {
    // Private names are set as attributes only and kept out of __all__, for example _restore and
    // _construct.
    if (PyUnicode_READ_CHAR(name, 0) == '_') {
        if (PyObject_SetAttr(module, name, value) != 0) throw PyError::fetch();
        return;
    }
    // __all__ is created on the first public name. A missing attribute means there is none yet;
    // any other lookup error propagates.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError::fetch();
        PyErr_Clear();
        all = Ref::steal(check_api(PyList_New(0)));
        if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) throw PyError::fetch();
    } else if (!PyList_Check(all.get())) {
        throw cannot_convert(all.get(), kListName);
    }
    if (PyList_Append(all.get(), name) != 0) panic("could not append __name__ to __all__");
    if (PyObject_SetAttr(module, name, value) != 0) throw PyError::fetch();
}

// A null type means creating the class failed with a Python exception pending; that exception
// becomes the __cause__ of a RuntimeError naming the class.
void add_class(PyObject* module, const Registration& r) {
    PyTypeObject* type = r.type();
    if (!type) {
        PyError error = runtime_error(std::string("An error occurred while initializing class ") + r.name);
        error.set_cause(Ref::steal(fetch_raised()));
        throw error;
    }
    add_value(module, to_py(std::string(r.name)).get(), reinterpret_cast<PyObject*>(type));
}

void add_function(PyObject* module, const Registration& r) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) throw PyError::fetch();
    // The function is bound with the module as its self and the module's name as its __module__.
    // The name added to __all__ is read back from the new function's __name__, so it comes from
    // its method row.
    Ref fn = Ref::steal(PyCMethod_New(r.function, module, module_name.get(), nullptr));
    if (!fn) throw PyError::fetch();
    Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) throw PyError::fetch();
    if (!PyUnicode_Check(name.get())) throw cannot_convert(name.get(), kStringName);
    add_value(module, name.get(), fn.get());
}

void init_module(PyObject* module) {
    // Registrations come out in kRegistrationOrder, so __all__ follows that list. One with a type
    // becomes a class, any other a function.
    for (const Registration* r : in_order(registrations(), kRegistrationOrder)) {
        if (r->type)
            add_class(module, *r);
        else
            add_function(module, *r);
    }
}

PyObject* build_module() {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw PyError::fetch();
    std::int64_t expected = -1;
    // If the exchange fails, expected holds the stored id. For example, with g_interpreter at -1,
    // interpreter 0 stores 0; a later import from interpreter 0 passes, while one from interpreter
    // 1 sees 0 ≠ 1 and gets ImportError.
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id)
        throw PyError(PyExc_ImportError,
                      "vesk-python modules do not yet support subinterpreters, see "
                      "the project's issue tracker");
    // A repeated import in the same interpreter gets the cached module with a new reference and
    // runs no initialisation again.
    if (g_module) return Py_NewRef(g_module);
    apply_thread_budget_from_environment();
    load_numpy();
    Ref module = Ref::steal(PyModule_Create2(&g_module_def, 3));
    if (!module) throw PyError::fetch();
    init_module(module.get());
    // The module is cached only after init_module succeeds; if it throws, module releases its
    // reference and the next import builds it again.
    if (!g_module) g_module = Py_NewRef(module.get());
    return Py_NewRef(g_module);
}

}  // namespace
}  // namespace vesk::py

// The symbol is exported with default visibility so the import machinery finds PyInit__vesk_core;
// its suffix must match _vesk_core in g_module_def.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vesk_core() {
    return vesk::py::boundary<PyObject*>(nullptr, [] { return vesk::py::build_module(); });
}
