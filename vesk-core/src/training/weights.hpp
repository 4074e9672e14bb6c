// Flat float32 weight-vector updates: Polyak averaging, the Reptile step and the element-wise mean.
#pragma once

#include <span>
#include <vector>

#include "common/core_error.hpp"

namespace vesk::training {

// target[i] = tau*source[i] + (1-tau)*target[i], in float32. Fails with a shape mismatch (writing nothing)
// when the lengths differ. A source overlapping the target at an offset is read as it was before the call.
Status polyak_update(std::span<float> target, std::span<const float> source, float tau);

// meta[i] = meta[i] + (task[i] - meta[i])*meta_lr, in float32, with the same checks and overlap rule.
Status reptile_update(std::span<float> meta_params, std::span<const float> task_params, float meta_lr);

// The element-wise mean of k equal-length vectors: summed in list order from 0, then divided by k.
// Fails on an empty list (buffer error) or the first vector whose length differs from the first one's.
Result<std::vector<float>> average_vectors(std::span<const std::span<const float>> vectors);

}  // namespace vesk::training
