// The generator cell and the per-row categorical draws.
#include "nn/sampling.hpp"

#include "common/panic.hpp"
#include "nn/distributions.hpp"

namespace vesk::nn {

RngCell::Borrow::Borrow(RngCell& cell) : cell_(cell) {
    // exchange sets the flag and returns its old value, so true means another Borrow is still
    // alive; this acquire pairs with the release store in the destructor.
    if (cell_.borrowed_.exchange(true, std::memory_order_acquire)) panic("already borrowed: BorrowMutError");
}

void sample_rows(const float* logits, std::size_t rows, std::size_t n, Rng& rng, ActOutput& out, std::size_t first) {
    for (std::size_t i = 0; i < rows; ++i) {
        // Exactly one generator word is consumed per row, in row order, whatever the logits hold.
        CategoricalDraw d = categorical_draw({logits + i * n, n}, uniform_from_word(rng.next_u32()));
        out.actions[first + i] = static_cast<float>(d.index);
        out.log_probs[first + i] = d.log_prob;
    }
}

}  // namespace vesk::nn
