// Inference over a batch of observation rows in fixed-size blocks on the calling thread, shared by both
// policies: the scratch of a thread, the critic's values and the actor's sampled actions.
#pragma once

#include <cstddef>
#include <vector>

#include "common/rng.hpp"
#include "nn/mlp.hpp"
#include "nn/sampling.hpp"

namespace vesk::nn {

// Networks run over this many rows at a time, so their scratch stays small.
inline constexpr std::size_t kBlockRows = 256;

// At least n floats of this thread's scratch. A shared policy has concurrent readers, each on its own
// thread, so scratch is never shared between calls that may overlap.
std::vector<float>& thread_scratch(std::size_t n);

// values[r] = the single output of `critic` for row r of obs [rows][critic input].
void values_in_blocks(const Mlp& critic, const float* obs, std::size_t rows, float* values);

// For each row of obs in order: the actor's logits, then one draw from `rng` (sample_rows), written to
// out.actions[r] and out.log_probs[r] (both already sized for `rows`).
void act_in_blocks(const Mlp& actor, const float* obs, std::size_t rows, Rng& rng, ActOutput& out);

}  // namespace vesk::nn
