// Mixed sampling: one batch drawn from two transition rings at a given ratio.
#pragma once

#include <cstdint>

#include "buffer/ringbuf.hpp"
#include "common/core_error.hpp"

namespace vesk::buffer {

// The seed of the second ring's sample is the call's seed plus this constant, wrapping.
inline constexpr std::uint64_t kSecondRingSeedOffset = 0x9E3779B97F4A7C15ULL;

// batch_size rows: the first n_a = min(batch_size, ceil(ratio * batch_size)) are a uniform sample of `a`
// with `seed`, the rest a uniform sample of `b` with seed + kSecondRingSeedOffset; a ring that supplies no
// row is not read. The result has no extra columns. Checks, in order: ratio in [0, 1]; `a` non-empty when
// ratio > 0; `b` non-empty when ratio < 1; `a`'s sample; batch_size 0; `b`'s sample; equal dimensions
// when both rings were sampled.
Result<SampledBatch> sample_mixed(const RingBuffer& a, const RingBuffer& b, std::uint64_t batch_size,
                                  std::uint64_t seed, double ratio);

}  // namespace vesk::buffer
