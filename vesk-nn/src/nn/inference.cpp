// Block-wise inference on the calling thread.
#include "nn/inference.hpp"

#include <algorithm>

namespace vesk::nn {

std::vector<float>& thread_scratch(std::size_t n) {
    thread_local std::vector<float> buf;
    // The buffer only grows and may be larger than n. A later call on the same thread can
    // reallocate it, so a pointer from an earlier call must not be used after another call.
    if (buf.size() < n) buf.resize(n);
    return buf;
}

void values_in_blocks(const Mlp& critic, const float* obs, std::size_t rows, float* values) {
    const std::size_t width = critic.input_width();
    // Sized for one block of at most kBlockRows rows and reused for every block.
    float* work = thread_scratch(std::min(rows, kBlockRows) * critic.scratch_per_row()).data();
    for (std::size_t r0 = 0; r0 < rows; r0 += kBlockRows) {
        const std::size_t m = std::min(kBlockRows, rows - r0);
        critic.forward(obs + r0 * width, m, values + r0, work);
    }
}

void act_in_blocks(const Mlp& actor, const float* obs, std::size_t rows, Rng& rng, ActOutput& out) {
    const std::size_t width = actor.input_width();
    const std::size_t n = actor.output_width();
    const std::size_t block = std::min(rows, kBlockRows);
    // One buffer holds the block's logits, followed by the actor's work area. For example, block
    // 256 and n 4 put the logits in the first 1024 floats and work after them.
    float* logits = thread_scratch(block * (actor.scratch_per_row() + n)).data();
    float* work = logits + block * n;
    for (std::size_t r0 = 0; r0 < rows; r0 += kBlockRows) {
        const std::size_t m = std::min(kBlockRows, rows - r0);
        actor.forward(obs + r0 * width, m, logits, work);
        // r0 places the block's rows in `out`, and blocks run in row order, so rng's draws follow
        // the rows.
        sample_rows(logits, m, n, rng, out, r0);
    }
}

}  // namespace vesk::nn
