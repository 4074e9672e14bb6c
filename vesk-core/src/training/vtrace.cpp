// The V-trace recursion, evaluated in the fixed float32 order the results are pinned to.
#include "training/vtrace.hpp"

#include <cmath>
#include <string>

namespace vesk::training {

Result<VtraceOutput> vtrace_targets(std::span<const float> log_rhos, std::span<const float> rewards,
                                    std::span<const float> values, std::span<const float> dones, float bootstrap_value,
                                    float gamma, float rho_bar, float c_bar) {
    const std::size_t n = log_rhos.size();
    if (rewards.size() != n || values.size() != n || dones.size() != n) {
        return CoreError::shape_mismatch(
            "all slices length " + std::to_string(n),
            "log_rhos=" + std::to_string(n) + ", rewards=" + std::to_string(rewards.size()) +
                ", values=" + std::to_string(values.size()) + ", dones=" + std::to_string(dones.size()));
    }
    VtraceOutput out{UninitVector<float>(n), UninitVector<float>(n)};
    if (n == 0) return out;

    const float b = bootstrap_value;
    float* vs = out.vs.data();
    float* pg = out.pg_advantages.data();

    // The last step bootstraps from b for both the value and the value target. Its trace term
    // multiplies (m*b - m*b): zero for a finite b, NaN for an infinite or NaN one.
    {
        const std::size_t t = n - 1;
        // fminf returns the other operand when one is NaN: a NaN ratio takes the threshold, a NaN
        // threshold leaves the ratio unclipped.
        const float ratio = std::exp(log_rhos[t]);
        const float rho = std::fmin(rho_bar, ratio);
        const float c = std::fmin(c_bar, ratio);
        const float m = 1.0f - dones[t];
        const float gm = m * gamma;
        pg[t] = rho * ((rewards[t] + gamma * (m * b)) - values[t]);
        vs[t] = (values[t] + pg[t]) + (m * b - m * b) * (c * gm);
    }

    float vs_next = vs[n - 1];
    float v_next = values[n - 1];
    for (std::size_t t = n - 1; t-- > 0;) {
        const float ratio = std::exp(log_rhos[t]);
        const float rho = std::fmin(rho_bar, ratio);
        const float c = std::fmin(c_bar, ratio);
        const float m = 1.0f - dones[t];
        const float gm = m * gamma;
        const float v = values[t];
        const float r = rewards[t];
        vs[t] = (vs_next - v_next) * (c * gm) + (v + rho * ((r + v_next * gm) - v));
        pg[t] = rho * ((r + vs_next * gm) - v);
        vs_next = vs[t];
        v_next = v;
    }
    return out;
}

}  // namespace vesk::training
