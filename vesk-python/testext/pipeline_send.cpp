// A test-only extension that sends a batch into a _vesk_core.Pipeline as Pipeline.send does, with a Python
// callable run in place of the send's look at signals once the batch is in: a test can raise there, or receive
// first, which no signal can be timed to do.
//
// The pipeline and the batch belong to another extension module built from the same sources in the same
// build; each is recognised by its type's name and instance size and read through the same record layout.
// Not for a process forked after both modules loaded (each keeps its own count of forks).
#include <cstring>

#include "pipeline/pipeline.hpp"
#include "pipeline/rollout_batch.hpp"
#include "src/frame/entries.hpp"
#include "src/pipeline/pipeline_wait.hpp"
#include "test_module.hpp"

namespace vesk::py {
namespace {

template <class R>
R& record_of(PyObject* o, const char* type_name) {
    PyTypeObject* t = Py_TYPE(o);
    if (std::strcmp(t->tp_name, type_name) != 0 || t->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Instance<R>)))
        throw cannot_convert(o, type_name + std::strlen("builtins."));
    return reinterpret_cast<Instance<R>*>(o)->record();
}

constexpr Decl kSendLooking{"send_looking", "pipeline, batch, look",
                            "Send a copy of batch into pipeline as Pipeline.send does, calling look() after the "
                            "push where the send looks at signals; what look raises, the send raises."};
Ref send_looking(const Args<kSendLooking>& a) {
    const pipeline::Pipeline& target = record_of<pipeline::Pipeline>(a.raw(0), "builtins.Pipeline");
    pipeline::RolloutBatch copy =
        pipeline::copy_rollout_batch(record_of<pipeline::RolloutBatch>(a.raw(1), "builtins.RolloutBatch"));
    PyObject* look = a.raw(2);
    // The arguments' references, held by the caller, keep the pipeline alive.
    unwrap(detail::send_then_look(target, std::move(copy), [look] {
        check_signals();
        if (!Ref::steal(PyObject_CallNoArgs(look))) throw PyError::fetch_from_handler();
    }));
    return none();
}

PyMethodDef kFunctions[] = {function<send_looking>(), kEndMethods};
PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_vesk_pipeline_test", "", -1, kFunctions, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vesk::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vesk_pipeline_test() {
    return vesk::py::init_test_module(vesk::py::g_def);
}
