// CartPole: one cart-pole environment stepped from Python with integer actions.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "env/cartpole.hpp"
#include "src/frame/dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// Declared here and defined at the end of the file, after kMethods, which the definition points
// to.
template <>
const ClassSpec Class<env::CartPole>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace cart_pole_binding {

using Self = env::CartPole;
using Obs = std::array<float, Self::kObsDim>;

constexpr Decl kNew{"__new__", "seed=None"};
// A seed of None reaches the environment as an empty optional.
Self construct(const Args<kNew>& a) { return Self(a.opt_usize(0)); }

constexpr Decl kStep{"step", "action"};
Ref step(const Args<kStep>& a) {
    // The action converts to uint32 before the environment is held exclusively.
    const std::uint32_t action = a.u32(0);
    Exclusive<Self> self(a.self());
    Obs obs;
    // step_into writes the observation into the stack array and returns the scalars; unwrap raises
    // when the step fails.
    const env::StepScalars s = unwrap(self->step_into(env::ActionRef::discrete(action), obs));
    Dict d;
    // The keys are set in the order obs, reward, terminated, truncated, which is the order the
    // dict shows.
    d.set("obs", f32_slice_to_array(obs)).set_f64("reward", s.reward);
    d.set_bool("terminated", s.terminated).set_bool("truncated", s.truncated);
    return d.finish();
}

constexpr Decl kReset{"reset", "seed=None"};
Ref reset(const Args<kReset>& a) {
    const std::optional<std::uint64_t> seed = a.opt_usize(0);
    Exclusive<Self> self(a.self());
    Obs obs;
    // The result carries nothing besides the observation, which reset_into has already written
    // into obs.
    unwrap(self->reset_into(seed, obs));
    return f32_slice_to_array(obs);
}

constexpr Decl kRender{"render"};
Ref render(const Args<kRender>& a) {
    const std::optional<std::string> text = Shared<Self>(a.self())->render();
    // render may give no text, and then the call returns None.
    return text ? to_py(*text) : none();
}

PyMethodDef kMethods[] = {
    method<step>(),
    method<reset>(),
    method<render>(),
    kEndMethods,
};

}  // namespace cart_pole_binding
}  // namespace

template <>
const ClassSpec Class<env::CartPole>::spec{
    .name = "CartPole",
    .doc = "Python-facing CartPole environment.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .state = saved_state<env::CartPole>(),
};

VESK_REGISTER_CLASS(env::CartPole);

}  // namespace vesk::py
