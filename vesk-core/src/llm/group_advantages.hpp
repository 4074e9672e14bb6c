// Group-relative advantages: each reward's distance from its group's mean in units of the group's
// population standard deviation.
#pragma once

#include <cstddef>
#include <span>

#include "common/core_error.hpp"
#include "common/uninit_vector.hpp"
#include "llm/batching.hpp"

namespace vesk::llm {

// One group. Arithmetic, fixed to the bit: sum and squared deviations each a left-to-right chain of
// float64 additions from -0.0; mean = sum / n; std = sqrt(sq / n); std < 1e-8 (false for NaN) gives
// all +0.0; otherwise inv = 1 / std once and result[i] = inv * (x[i] - mean). Empty in, empty out.
UninitVector<double> group_advantages(std::span<const double> values);

// Consecutive groups of group_size values, each computed exactly as group_advantages. Checks, in
// order: group_size > 0, length divisible by group_size. The groups are computed from a private copy of
// values, made block by block (run_staged): half of the groups from each block while it is in cache, the
// other half after on_copied, once values are no longer read. From kParallelMinValues values on, groups are
// copied and computed on the pool; every group gives the same bits on either path.
Result<UninitVector<double>> group_advantages_batched(std::span<const double> values, std::size_t group_size,
                                                      const OnCopied& on_copied = {});

}  // namespace vesk::llm
