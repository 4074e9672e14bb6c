// Pipeline: a bounded queue of RolloutBatch objects between Python threads.
#include "pipeline/pipeline.hpp"

#include <cstdint>
#include <optional>

#include "pipeline/rollout_batch.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"
#include "src/pipeline/pipeline_wait.hpp"
#include "src/pipeline/rollout_batch.hpp"

namespace vesk::py {

template <>
const ClassSpec Class<pipeline::Pipeline>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace pipeline_binding {

using Self = pipeline::Pipeline;
using Batch = pipeline::RolloutBatch;

// The channel grows on demand, so a large capacity reserves nothing.
constexpr Decl kNew{"__new__", "capacity=4"};
Self construct(const Args<kNew>& a) {
    std::uint64_t capacity = a.usize(0);
    if (capacity == 0) throw value_error("capacity must be >= 1");
    return pipeline::pipeline_new(capacity);
}

Shared<Batch> borrow_batch(PyObject* o) { return Shared<Batch>(o); }

constexpr Decl kSend{"send", "batch", "Send a batch into the pipeline (blocks if full)."};
Ref send(const Args<kSend>& a) {
    Shared<Self> self(a.self());
    Shared<Batch> batch = a.convert(0, borrow_batch);
    // The caller's batch stays valid and may be sent again. The copy keeps the interpreter lock: with the
    // lock released for it, beside a consumer thread running Python code under a repeating timer, about three
    // times as many sends that raised had sent their batch (the signal arriving after the last look).
    Batch copy = pipeline::copy_rollout_batch(*batch);
    unwrap(send_interruptibly(*self, std::move(copy)));
    return none();
}

constexpr Decl kRecv{"recv", "", "Receive a batch, blocking until one is available."};
Ref recv(const Args<kRecv>& a) {
    Shared<Self> self(a.self());
    Batch received = unwrap(recv_interruptibly(*self));
    return Class<Batch>::wrap(std::move(received));
}

constexpr Decl kTryRecv{"try_recv", "", "Try to receive a batch without blocking. Returns None if empty."};
Ref try_recv(const Args<kTryRecv>& a) {
    Shared<Self> self(a.self());
    std::optional<Batch> received = try_recv_after_signals(*self);
    if (!received) return none();
    return Class<Batch>::wrap(std::move(*received));
}

constexpr Decl kIsEmpty{"is_empty", "", "Whether the channel is currently empty."};
Ref is_empty(const Args<kIsEmpty>& a) { return to_py_bool(pipeline::pipeline_is_empty(*Shared<Self>(a.self()))); }

std::size_t length(PyObject* self) { return pipeline::pipeline_len(*Shared<Self>(self)); }

PyMethodDef kMethods[] = {
    method<send>(), method<recv>(), method<try_recv>(), method<is_empty>(), kEndMethods,
};

constexpr char kNoCopies[] =
    "a Pipeline cannot be pickled or copied: it is a channel between running threads, which no other "
    "process or copy can share; make a new Pipeline there, and keep the policy's weights to go on from";

}  // namespace pipeline_binding
}  // namespace

template <>
const ClassSpec Class<pipeline::Pipeline>::spec{
    .name = "Pipeline",
    .doc =
        "Bounded experience pipeline for decoupled collection and training.\n\n"
        "Wraps a bounded channel of rollout batches. The collector side calls `send()`,\n"
        "the learner side calls `recv()` or `try_recv()`.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .length = &len_entry<length>,
    .state = refuses_copies<kNoCopies>(),
};

VESK_REGISTER_CLASS(pipeline::Pipeline);

}  // namespace vesk::py
