// The seeded generator: ChaCha8 keyed from a 64-bit seed by eight PCG32 steps.
#pragma once

#include <array>
#include <cstdint>

namespace vesk {

// One ChaCha block: `rounds` rounds (8 or 20) over the 16-word input state, plus the input (RFC 8439).
void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int rounds);

// ChaCha8 keystream generator, block counter from 0, stream 0. Outputs are the keystream's
// little-endian 32-bit words in order, produced four blocks (64 words) at a time.
class Rng {
public:
    // Key = eight PCG32 outputs from the seed (see the .cpp), each stored little-endian.
    explicit Rng(std::uint64_t seed);
    explicit Rng(const std::array<std::uint32_t, 8>& key);

    std::uint32_t next_u32() {
        if (index_ >= kBufWords) refill();
        return buf_[index_++];
    }
    // Two consecutive 32-bit outputs, the first being the low half.
    std::uint64_t next_u64() {
        std::uint64_t lo = next_u32();
        std::uint64_t hi = next_u32();
        return lo | (hi << 32);
    }

    // Uniform integer in [0, n): widening multiply with at most one correction draw, no rejection loop.
    // Panics with "cannot sample empty range" for n == 0.
    std::uint64_t below(std::uint64_t n);

    // Uniform float64 in [lo, hi): lo + r * (hi - lo), r = (next_u64() >> 12) * 2^-52.
    double uniform_f64(double lo, double hi) {
        double r = static_cast<double>(next_u64() >> 12) * 0x1p-52;
        return lo + r * (hi - lo);
    }

    // Where the generator stands: its key and the number of 32-bit words drawn since it was keyed. Every
    // key and position is a valid state, so one read from outside needs no check.
    struct State {
        std::array<std::uint32_t, 8> key{};
        std::uint64_t position = 0;
    };
    State state() const;
    // The generator of `key` after `position` words: the next draw is the one the saved generator would make.
    static Rng at(const State& state);

private:
    static constexpr int kBufWords = 64;
    void refill();

    std::array<std::uint32_t, 8> key_;
    std::uint64_t counter_ = 0;  // block counter of the next refill
    std::array<std::uint32_t, kBufWords> buf_{};
    int index_ = kBufWords;
};

}  // namespace vesk
