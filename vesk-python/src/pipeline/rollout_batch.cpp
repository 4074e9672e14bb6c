// RolloutBatch: a flat, time-major batch of rollout data built from NumPy arrays, read back as copies.
#include "src/pipeline/rollout_batch.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "common/parallel_copy.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace rollout_batch_binding {

using Self = pipeline::RolloutBatch;

// Throws value_error when the lengths differ, naming the formula and the expected value: an
// actions array of 10 floats with n_steps=3, n_envs=2 and act_dim=2 gives "actions length 10 !=
// n_steps*n_envs*act_dim=12".
void check_length(const char* field, std::size_t got, const char* formula, std::size_t expected) {
    if (got != expected)
        throw value_error(std::string(field) + " length " + std::to_string(got) + " != " + formula + "=" +
                          std::to_string(expected));
}

// The argument names follow the order in which construct reads them by index: positions 0 to 9 are
// required, and log_probs (10) and values (11) default to None.
constexpr Decl kNew{"__new__",
                    "observations, actions, rewards, dones, advantages, returns, obs_dim, act_dim, n_steps, "
                    "n_envs, log_probs=None, values=None"};
// Builds the record in three steps: read all twelve arguments, check the array lengths against the
// sizes, then copy each array into a vector the record owns, so later writes to the caller's
// arrays leave the batch unchanged.
Self construct(const Args<kNew>& a) {
    auto observations = a.array<float>(0);
    auto actions = a.array<float>(1);
    auto rewards = a.array<double>(2);
    auto dones = a.array<double>(3);
    auto advantages = a.array<double>(4);
    auto returns = a.array<double>(5);
    std::uint64_t obs_dim = a.usize(6), act_dim = a.usize(7), n_steps = a.usize(8), n_envs = a.usize(9);
    auto log_probs = a.opt_array<double>(10);
    auto values = a.opt_array<double>(11);

    auto obs_view = observations.view();
    auto act_view = actions.view();
    auto rew_view = rewards.view();
    auto done_view = dones.view();
    auto adv_view = advantages.view();
    auto ret_view = returns.view();
    // Sizes whose products pass 64 bits are refused here: no array can be that long, and a wrapped
    // product could match a short one.
    auto lengths = unwrap(pipeline::rollout_lengths(obs_dim, act_dim, n_steps, n_envs), As::Value);
    // With obs_dim=4, act_dim=2, n_steps=128 and n_envs=8, observations must hold 4096 floats,
    // actions 2048 and rewards 1024.
    check_length("observations", obs_view.size(), "n_steps*n_envs*obs_dim", lengths.observations);
    check_length("actions", act_view.size(), "n_steps*n_envs*act_dim", lengths.actions);
    check_length("rewards", rew_view.size(), "n_steps*n_envs", lengths.per_step);
    // The optional vectors keep the caller's length; absent, they are zeros, one per reward.
    auto optional_copy = [&](const std::optional<Array<double>>& array) {
        return array ? parallel_copy_to_vector(array->view()) : UninitVector<double>(rew_view.size(), 0.0);
    };
    UninitVector<double> log_prob_copy = optional_copy(log_probs);
    UninitVector<double> value_copy = optional_copy(values);
    // Designated initializers must follow the field order of pipeline::RolloutBatch, so reordering
    // a field there means reordering these too.
    return Self{
        .observations = parallel_copy_to_vector(obs_view),
        .actions = parallel_copy_to_vector(act_view),
        .rewards = parallel_copy_to_vector(rew_view),
        .dones = parallel_copy_to_vector(done_view),
        .log_probs = std::move(log_prob_copy),
        .values = std::move(value_copy),
        .advantages = parallel_copy_to_vector(adv_view),
        .returns = parallel_copy_to_vector(ret_view),
        .obs_dim = obs_dim,
        .act_dim = act_dim,
        .n_steps = n_steps,
        .n_envs = n_envs,
    };
}

// The overload is picked by the span's element type, so get_vector serves both the float fields
// (observations, actions) and the double ones.
Ref array_copy(std::span<const float> values) { return f32_slice_to_array(values); }
Ref array_copy(std::span<const double> values) { return f64_slice_to_array(values); }

// Every read is a new array, so writing into it leaves the batch unchanged.
template <auto Field>
Ref get_vector(PyObject* self) {
    // The record is read through Shared<Self> while the copy is made.
    Shared<Self> batch(self);
    return array_copy(std::span((*batch).*Field));
}

// Only std::uint64_t members fit this template, and each one is returned through to_py.
template <std::uint64_t Self::*Field>
Ref get_size(PyObject* self) {
    Shared<Self> batch(self);
    return to_py((*batch).*Field);
}

// Eight array copies and four sizes, all exposed through getters only.
PyGetSetDef kGetSet[] = {
    getter<get_vector<&Self::observations>>("observations"),
    getter<get_vector<&Self::actions>>("actions"),
    getter<get_vector<&Self::rewards>>("rewards"),
    getter<get_vector<&Self::dones>>("dones"),
    getter<get_vector<&Self::log_probs>>("log_probs"),
    getter<get_vector<&Self::values>>("values"),
    getter<get_vector<&Self::advantages>>("advantages"),
    getter<get_vector<&Self::returns>>("returns"),
    getter<get_size<&Self::obs_dim>>("obs_dim"),
    getter<get_size<&Self::act_dim>>("act_dim"),
    getter<get_size<&Self::n_steps>>("n_steps"),
    getter<get_size<&Self::n_envs>>("n_envs"),
    kEndGetSet,
};

}  // namespace rollout_batch_binding
}  // namespace

// No method table is given: the class offers construction, the attributes above and the state
// support from saved_state.
template <>
const ClassSpec Class<pipeline::RolloutBatch>::spec{
    .name = "RolloutBatch",
    .doc =
        "Python-facing RolloutBatch \xE2\x80\x94 a flat batch of rollout data.\n\n"
        "All arrays are 1-D numpy arrays. Shape metadata (obs_dim, act_dim, n_steps,\n"
        "n_envs) is stored as scalar attributes so the Python side can reshape.",
    .constructor = constructor<construct>(),
    .getset = kGetSet,
    .state = saved_state<pipeline::RolloutBatch>(),
};

// Adds the class to the module's registry under the name given in spec.
VESK_REGISTER_CLASS(pipeline::RolloutBatch);

}  // namespace vesk::py
