// GymEnv: an adapter giving a Python environment of the Gymnasium protocol the result shapes of the
// module's own environments.
#include <array>
#include <cstdint>
#include <optional>

#include "src/frame/call.hpp"
#include "src/frame/dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// The wrapped object, whatever it is. Released with the instance: at once under the interpreter lock,
// else through the pending-release queue (Ref). The object may refer back to its adapter (an environment
// keeping its own wrapper), so the class takes part in cyclic garbage collection.
struct GymEnv {
    Ref env;

    static constexpr std::array python_objects{&GymEnv::env};
};

template <>
const ClassSpec Class<GymEnv>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace gym_env_binding {

using Self = GymEnv;

// The result of a protocol call, which must be a tuple (or a subclass).
Ref expect_tuple(Ref result) {
    if (!PyTuple_Check(result.get())) throw cannot_convert(result.get(), kTupleName);
    return result;
}

// Item i of a tuple; the interpreter's IndexError when the tuple is shorter.
PyObject* item(const Ref& tuple, Py_ssize_t i) {
    PyObject* o = PyTuple_GetItem(tuple.get(), i);
    if (!o) throw PyError::fetch();
    return o;
}

constexpr Decl kNew{"__new__", "env"};
Self construct(const Args<kNew>& a) { return Self{a.object(0)}; }

constexpr Decl kStep{"step", "action"};
Ref step(const Args<kStep>& a) {
    Shared<Self> self(a.self());
    Ref result = expect_tuple(call_method(self->env.get(), "step", {a.raw(0)}));
    Ref obs = Ref::borrow(item(result, 0));
    double reward = extract_f64(item(result, 1));
    bool terminated = extract_bool(item(result, 2));
    bool truncated = extract_bool(item(result, 3));
    return Dict()
        .set("obs", std::move(obs))
        .set_f64("reward", reward)
        .set_bool("terminated", terminated)
        .set_bool("truncated", truncated)
        .finish();
}

constexpr Decl kReset{"reset", "seed=None"};
Ref reset(const Args<kReset>& a) {
    Shared<Self> self(a.self());
    std::optional<std::uint64_t> seed = a.opt_usize(0);
    Dict kwargs;
    if (seed) kwargs.set_usize("seed", *seed);
    Ref result = expect_tuple(call_method(self->env.get(), "reset", {}, kwargs.finish().get()));
    return Ref::borrow(item(result, 0));
}

PyMethodDef kMethods[] = {
    method<step>(),
    method<reset>(),
    kEndMethods,
};

// A GymEnv pickles and copies as its environment does: it is rebuilt by its constructor around the
// environment's own copy.
Ref reduce(PyObject* self) {
    Ref env = Ref::borrow(Shared<Self>(self)->env.get());
    return constructor_reduction("GymEnv", Ref::steal(check_api(PyTuple_Pack(1, env.get()))));
}

}  // namespace gym_env_binding
}  // namespace

template <>
const ClassSpec Class<GymEnv>::spec{
    .name = "GymEnv",
    .doc =
        "Python-facing wrapper for a Gymnasium environment.\n\n"
        "This allows Python gymnasium.Env objects to be used from native code "
        "(stepped sequentially due to GIL constraints).",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .state = reduced_by<reduce>(),
};

VESK_REGISTER_CLASS(GymEnv);

}  // namespace vesk::py
