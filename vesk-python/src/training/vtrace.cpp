// compute_vtrace.
#include "training/vtrace.hpp"

#include "common/parallel_copy.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace vtrace_binding {

// rho_bar and c_bar have defaults of 1.0, so reading positions 6 and 7 succeeds even when the
// caller leaves them out.
constexpr Decl kVtrace{"compute_vtrace",
                       "log_rhos, rewards, values, dones, bootstrap_value, gamma, rho_bar=1.0, c_bar=1.0",
                       "Compute V-trace targets and policy gradient advantages (Espeholt et al., 2018, \"IMPALA\").\n\n"
                       "Args:\n"
                       "    log_rhos: 1-D f32 array of log importance ratios log(pi/mu)\n"
                       "    rewards: 1-D f32 array of rewards\n"
                       "    values: 1-D f32 array of value estimates V(x_t)\n"
                       "    dones: 1-D f32 array of done flags (1.0 = done)\n"
                       "    bootstrap_value: value estimate of the state after the last step\n"
                       "    gamma: discount factor\n"
                       "    rho_bar: clipping threshold for importance weights (default 1.0)\n"
                       "    c_bar: trace cutting threshold (default 1.0)\n\n"
                       "Returns:\n"
                       "    (vs, pg_advantages) as a tuple of two numpy f32 arrays"};
Ref compute_vtrace(const Args<kVtrace>& a) {
    auto log_rhos_arg = a.array<float>(0);
    auto rewards_arg = a.array<float>(1);
    auto values_arg = a.array<float>(2);
    auto dones_arg = a.array<float>(3);
    // bootstrap_value and gamma are read as f64 and narrowed to float only further down. rho_bar
    // and c_bar are read as f32 directly.
    double bootstrap_value = a.f64(4), gamma = a.f64(5);
    float rho_bar = a.f32(6), c_bar = a.f32(7);
    // The four arrays are copied into owned vectors while the lock is held, so the computation
    // inside without_gil reads no Python memory.
    auto log_rhos = parallel_copy_to_vector(log_rhos_arg.view());
    auto rewards = parallel_copy_to_vector(rewards_arg.view());
    auto values = parallel_copy_to_vector(values_arg.view());
    auto dones = parallel_copy_to_vector(dones_arg.view());
    const auto b = static_cast<float>(bootstrap_value);
    const auto g = static_cast<float>(gamma);
    auto result =
        without_gil([&] { return training::vtrace_targets(log_rhos, rewards, values, dones, b, g, rho_bar, c_bar); });
    // unwrap runs once the lock has been retaken and turns a core failure into a Python exception.
    auto out = unwrap(std::move(result));
    Ref vs = to_array(std::move(out.vs));
    Ref pg = to_array(std::move(out.pg_advantages));
    // PyTuple_Pack takes its own references to both arrays. vs and pg then release theirs when the
    // function returns, and check_api deals with a null result from the packing.
    return Ref::steal(check_api(PyTuple_Pack(2, vs.get(), pg.get())));
}

}  // namespace vtrace_binding
}  // namespace

// Registration exposes compute_vtrace as a module-level function.
VESK_REGISTER_FUNCTION(compute_vtrace);

}  // namespace vesk::py
