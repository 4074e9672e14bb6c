// The categorical distribution over one row of float32 logits: sampling with a caller's uniform and
// the log-probability of an index. Pure functions; the caller's generator decides the sample.
#pragma once

#include <cstdint>
#include <span>

namespace vesk::nn {

// The first index i whose running probability sum exceeds u (u in [0, 1)); the last index when none does
// (a u at the accumulated total, or a row whose probabilities are NaN). An empty row gives 0.
std::uint64_t categorical_sample(std::span<const float> logits, float u);

// logits[index] - logsumexp(logits). Panics when index is out of the row.
float categorical_log_prob(std::span<const float> logits, std::uint64_t index);

struct CategoricalDraw {
    std::uint64_t index;
    float log_prob;
};
// categorical_sample and categorical_log_prob of the drawn index, sharing one log-normaliser; the same
// bits as the two calls. The row must not be empty.
CategoricalDraw categorical_draw(std::span<const float> logits, float u);

}  // namespace vesk::nn
