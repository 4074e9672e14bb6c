// compute_gae, compute_gae_batched and compute_gae_batched_f32.
#include "training/gae.hpp"

#include "common/parallel_copy.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace gae_binding {

using training::GaeResult;

template <class T>
Ref result_tuple(GaeResult<T>&& r) {
    Ref adv = to_array(std::move(r.advantages));
    Ref ret = to_array(std::move(r.returns));
    return Ref::steal(check_api(PyTuple_Pack(2, adv.get(), ret.get())));
}

// dones of compute_gae: a float64 array, a bool array (nonzero = 1.0), or anything whose
// astype("float64") is a one-dimensional float64 array. An array of zero strides can be any size, and a
// conversion of it ignores Ctrl-C, so no array is converted whole for nothing: one of more than one
// dimension is refused at once, as its conversion would be, and of a longer one only the first `used`
// entries are read (it is sliced before it converts, so the result is that of dones[:used]).
UninitVector<double> dones_as_f64(PyObject* dones, std::size_t used) {
    Ref head;
    if (is_array(dones)) {
        if (array_ndim(dones) > 1) throw cannot_convert(dones, NpyType<double>::name);
        if (std::optional<std::size_t> len = reported_length(dones); len && *len > used) {
            head = Ref::steal(PySequence_GetSlice(dones, 0, static_cast<Py_ssize_t>(used)));
            if (!head) throw PyError::fetch();
            dones = head.get();
        }
    }
    if (Array<double>::is(dones)) return parallel_copy_to_vector(Array<double>::from(dones).view());
    if (is_1d_bool_array(dones)) {
        ArrayMemory v = array_memory(dones);
        if (!v.contiguous) throw type_error("The given array is not contiguous");
        const auto* flags = static_cast<const std::uint8_t*>(v.data);
        UninitVector<double> out(v.size);
        for (std::size_t i = 0; i < v.size; ++i) out[i] = flags[i] ? 1.0 : 0.0;
        return out;
    }
    Ref converted = Ref::steal(PyObject_CallMethod(dones, "astype", "s", "float64"));
    if (!converted) {
        // Whatever astype raised is replaced, except an error that is no Exception (KeyboardInterrupt raised in
        // an element's __float__), which goes on; fetching it first lets a NativePanic of a nested call resume.
        PyError raised = PyError::fetch();
        if (!replaceable(raised)) throw raised;
        throw type_error("dones must be a numpy array of float64 or bool");
    }
    if (!Array<double>::is(converted.get())) throw cannot_convert(converted.get(), NpyType<double>::name);
    return parallel_copy_to_vector(Array<double>::from(converted.get()).view());
}

constexpr Decl kGae{"compute_gae", "rewards, values, dones, last_value, gamma, lam",
                    "Compute Generalized Advantage Estimation (GAE).\n\n"
                    "Args:\n"
                    "    rewards: 1-D f64 array of rewards, one per step\n"
                    "    values: 1-D f64 array of value estimates V(s_t), at least as long as rewards\n"
                    "    dones: 1-D array (bool or f64; 0.0/False = not done, 1.0/True = done)\n"
                    "    last_value: value estimate of the observation after the last step\n"
                    "    gamma: discount factor\n"
                    "    lam: GAE lambda\n\n"
                    "Returns:\n"
                    "    (advantages, returns): two f64 arrays of len(rewards); returns = advantages + values"};
Ref compute_gae(const Args<kGae>& a) {
    auto rewards_arg = a.array<double>(0);
    auto values_arg = a.array<double>(1);
    PyObject* dones_obj = a.raw(2);
    double last_value = a.f64(3), gamma = a.f64(4), lam = a.f64(5);
    auto rewards = parallel_copy_to_vector(rewards_arg.view());
    auto values = parallel_copy_to_vector(values_arg.view());
    auto dones = dones_as_f64(dones_obj, rewards.size());
    unwrap(training::gae_check_single_lengths(rewards.size(), values.size(), dones.size()), As::Value);
    auto result = without_gil([&] { return training::gae_single_env(rewards, values, dones, last_value, gamma, lam); });
    return result_tuple(std::move(result));
}

// The batched forms differ only in element type; T is the precision of the arrays and of the recurrence.
template <class T, const Decl& D>
Ref compute_gae_batched_t(const Args<D>& a) {
    auto rewards_arg = a.template array<T>(0);
    auto values_arg = a.template array<T>(1);
    auto dones_arg = a.template array<T>(2);
    auto last_values_arg = a.template array<T>(3);
    std::uint64_t n_steps = a.usize(4);
    double gamma = a.f64(5), lam = a.f64(6);
    auto rewards_view = rewards_arg.view();
    auto values_view = values_arg.view();
    auto dones_view = dones_arg.view();
    auto last_values_view = last_values_arg.view();
    auto total = training::gae_check_batched_lengths(rewards_view.size(), values_view.size(), dones_view.size(),
                                                     last_values_view.size(), n_steps);
    const std::size_t n = unwrap(std::move(total), As::Value);
    auto rewards = parallel_copy_to_vector(rewards_view.first(n));
    auto values = parallel_copy_to_vector(values_view.first(n));
    auto dones = parallel_copy_to_vector(dones_view.first(n));
    auto last_values = parallel_copy_to_vector(last_values_view);
    auto result = without_gil([&] {
        if constexpr (std::is_same_v<T, float>)
            return training::gae_batched_f32(rewards, values, dones, last_values, n_steps, static_cast<float>(gamma),
                                             static_cast<float>(lam));
        else
            return training::gae_batched(rewards, values, dones, last_values, n_steps, gamma, lam);
    });
    return result_tuple(std::move(result));
}

constexpr Decl kGaeBatched{
    "compute_gae_batched", "rewards, values, dones, last_values, n_steps, gamma, lam",
    "Batched GAE: compute GAE for multiple environments in a single call.\n\n"
    "All per-step inputs are flat 1-D f64 arrays of length n_envs * n_steps in env-major order:\n"
    "[env0_step0, env0_step1, ..., env1_step0, ...]. last_values has length n_envs (one bootstrap\n"
    "value per environment). Returns (advantages, returns), each of length n_envs * n_steps in the\n"
    "same layout."};
constexpr Decl kGaeBatchedF32{"compute_gae_batched_f32", "rewards, values, dones, last_values, n_steps, gamma, lam",
                              "Batched GAE in f32 \xE2\x80\x94 avoids f64 conversion overhead.\n\n"
                              "Same layout as `compute_gae_batched` but operates on f32."};
constexpr auto compute_gae_batched = compute_gae_batched_t<double, kGaeBatched>;
constexpr auto compute_gae_batched_f32 = compute_gae_batched_t<float, kGaeBatchedF32>;

}  // namespace gae_binding
}  // namespace

VESK_REGISTER_FUNCTION(compute_gae);
VESK_REGISTER_FUNCTION(compute_gae_batched);
VESK_REGISTER_FUNCTION(compute_gae_batched_f32);

}  // namespace vesk::py
