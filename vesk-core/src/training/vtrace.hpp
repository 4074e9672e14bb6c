// V-trace: off-policy value targets and policy-gradient advantages with clipped importance ratios.
#pragma once

#include <span>

#include "common/core_error.hpp"
#include "common/uninit_vector.hpp"

namespace vesk::training {

struct VtraceOutput {
    UninitVector<float> vs;             // value targets
    UninitVector<float> pg_advantages;  // policy-gradient advantages
};

// One backward pass over a trajectory, all in float32. `bootstrap_value` stands for both the value and the
// value target after the last step. A done flag acts only through the mask 1 - done. Fails with a shape
// mismatch when the four slices differ in length; non-finite inputs are not refused.
Result<VtraceOutput> vtrace_targets(std::span<const float> log_rhos, std::span<const float> rewards,
                                    std::span<const float> values, std::span<const float> dones, float bootstrap_value,
                                    float gamma, float rho_bar, float c_bar);

}  // namespace vesk::training
