// Test helpers for the environments: the uniform draw written from its bit-pattern definition, and
// float32 conversion of a state for comparing observations.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/rng.hpp"

namespace vesk_test {

// Uniform float64 draws in [lo, hi): the top 52 bits of a 64-bit draw as the fraction of a value in
// [1, 2), minus 1, scaled and shifted with separate roundings.
class ReferenceUniform {
public:
    explicit ReferenceUniform(std::uint64_t seed) : rng_(seed) {}
    double draw(double lo, double hi) {
        const std::uint64_t x = rng_.next_u64();
        const double u = std::bit_cast<double>((x >> 12) | 0x3FF0000000000000ULL) - 1.0;
        const double scaled = u * (hi - lo);
        return scaled + lo;
    }
    // Restarts the stream from a seed, as a seeded reset does.
    void reseed(std::uint64_t seed) { rng_ = vesk::Rng(seed); }

private:
    vesk::Rng rng_;
};

inline std::vector<float> as_f32(std::initializer_list<double> values) {
    std::vector<float> out;
    for (double v : values) out.push_back(static_cast<float>(v));
    return out;
}

// printf's "%.4f": the reference for the four-decimal texts of render.
inline std::string four_decimals(double v) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

}  // namespace vesk_test
