// Action sampling shared by both policies: the generator in a single-borrow cell, the uniform of a row,
// and the categorical draws over a block of logits rows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rng.hpp"

namespace vesk::nn {

struct ActOutput {
    std::vector<float> actions;    // sampled indices as float32 values, one per row
    std::vector<float> log_probs;  // their log-probabilities
};

// A row's uniform: the top 24 bits of one keystream word, u = (w >> 8) * 2^-24 in [0, 1).
inline float uniform_from_word(std::uint32_t w) { return static_cast<float>(w >> 8) * 0x1p-24f; }

// The sampling generator of a policy. Only one user at a time may borrow it; a second borrow while one
// is held is a broken invariant and panics.
class RngCell {
public:
    explicit RngCell(std::uint64_t seed) : rng_(seed) {}

    class Borrow {
    public:
        explicit Borrow(RngCell& cell);
        ~Borrow() { cell_.borrowed_.store(false, std::memory_order_release); }
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        Rng& rng() { return cell_.rng_; }

    private:
        RngCell& cell_;
    };

private:
    Rng rng_;
    std::atomic<bool> borrowed_{false};
};

// Draws rows [0, rows) of `logits` (n values each) in order, one word per row, writing the index and its
// log-probability at out[first + i].
void sample_rows(const float* logits, std::size_t rows, std::size_t n, Rng& rng, ActOutput& out, std::size_t first);

}  // namespace vesk::nn
