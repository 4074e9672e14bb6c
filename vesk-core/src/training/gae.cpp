// GAE recurrences and their parallel batched form.
#include "training/gae.hpp"

#include <string>

#include "common/checked.hpp"
#include "common/pool.hpp"

namespace vesk::training {

namespace {

// Elements per pool task, at least: a job of fewer runs whole on the caller. Small enough that a job of a
// few such tasks can be shared out once the pool finds that it pays (pool::parallel_for decides).
constexpr std::size_t kInlineElements = std::size_t{1} << 13;

// One trajectory of n >= 1 steps, backwards, in the operation order of the recurrence. Every operation is
// in T, so the float instantiation never widens.
template <class T>
void gae_walk(const T* r, const T* v, const T* d, T bootstrap, T gamma, T lam, std::size_t n, T* adv, T* ret) {
    const T gamma_lam = gamma * lam;
    std::size_t t = n - 1;
    T m = T(1) - d[t];
    T a = ((gamma * bootstrap) * m + r[t]) - v[t];
    adv[t] = a;
    ret[t] = a + v[t];
    while (t-- > 0) {
        m = T(1) - d[t];
        const T delta = ((gamma * v[t + 1]) * m + r[t]) - v[t];
        a = a * (gamma_lam * m) + delta;
        adv[t] = a;
        ret[t] = a + v[t];
    }
}

template <class T>
GaeResult<T> batched(std::span<const T> rewards, std::span<const T> values, std::span<const T> dones,
                     std::span<const T> last_values, std::uint64_t n_steps, T gamma, T lam) {
    const std::size_t n_envs = last_values.size();
    GaeResult<T> out;
    if (n_envs == 0 || n_steps == 0) return out;
    const std::size_t total = n_envs * n_steps;
    // Every element is written by exactly one work item, so the outputs start uninitialised and are first
    // touched by the worker that fills them.
    out.advantages.resize(total);
    out.returns.resize(total);
    T* adv = out.advantages.data();
    T* ret = out.returns.data();
    // Environments per pool task: enough for kInlineElements, so a job of fewer elements runs inline.
    const std::size_t grain = n_steps >= kInlineElements ? 1 : (kInlineElements + n_steps - 1) / n_steps;
    pool::parallel_for(n_envs, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e) {
            const std::size_t off = e * n_steps;
            gae_walk<T>(rewards.data() + off, values.data() + off, dones.data() + off, last_values[e], gamma, lam,
                        n_steps, adv + off, ret + off);
        }
    });
    return out;
}

CoreError too_short(const char* name, std::size_t need, std::size_t got) {
    return CoreError::shape_mismatch(std::string(name) + ".len()>=" + std::to_string(need),
                                     std::string(name) + ".len()=" + std::to_string(got));
}

}  // namespace

GaeResult<double> gae_single_env(std::span<const double> rewards, std::span<const double> values,
                                 std::span<const double> dones, double last_value, double gamma, double lam) {
    GaeResult<double> out;
    const std::size_t n = rewards.size();
    if (n == 0) return out;
    out.advantages.resize(n);
    out.returns.resize(n);
    gae_walk<double>(rewards.data(), values.data(), dones.data(), last_value, gamma, lam, n, out.advantages.data(),
                     out.returns.data());
    return out;
}

GaeResult<double> gae_batched(std::span<const double> rewards, std::span<const double> values,
                              std::span<const double> dones, std::span<const double> last_values, std::uint64_t n_steps,
                              double gamma, double lam) {
    return batched<double>(rewards, values, dones, last_values, n_steps, gamma, lam);
}

GaeResult<float> gae_batched_f32(std::span<const float> rewards, std::span<const float> values,
                                 std::span<const float> dones, std::span<const float> last_values,
                                 std::uint64_t n_steps, float gamma, float lam) {
    return batched<float>(rewards, values, dones, last_values, n_steps, gamma, lam);
}

Status gae_check_single_lengths(std::size_t n_rewards, std::size_t n_values, std::size_t n_dones) {
    if (n_values < n_rewards) return too_short("values", n_rewards, n_values);
    if (n_dones < n_rewards) return too_short("dones", n_rewards, n_dones);
    return {};
}

Result<std::size_t> gae_check_batched_lengths(std::size_t n_rewards, std::size_t n_values, std::size_t n_dones,
                                              std::size_t n_envs, std::uint64_t n_steps) {
    auto total = checked_mul(n_envs, n_steps);
    if (!total) {
        return CoreError::buffer("n_envs " + std::to_string(n_envs) + " * n_steps " + std::to_string(n_steps) +
                                 " overflows");
    }
    if (n_rewards < *total) return too_short("rewards", *total, n_rewards);
    if (n_values < *total) return too_short("values", *total, n_values);
    if (n_dones < *total) return too_short("dones", *total, n_dones);
    return *total;
}

}  // namespace vesk::training
