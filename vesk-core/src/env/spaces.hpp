// Action and observation spaces, and the rule that gives a space's flat dimension.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::env {

// Actions 0 to n - 1.
struct DiscreteSpace {
    std::uint64_t n = 0;
};

// A continuous box; low and high hold one bound per element of the flattened box.
struct BoxSpace {
    std::vector<float> low;
    std::vector<float> high;
    std::vector<std::uint64_t> shape;
};

// One discrete choice per entry, the entry giving the number of values of that choice.
struct MultiDiscreteSpace {
    std::vector<std::uint64_t> nvec;
};

// Named parts of an observation, in order, each of the given flat size.
struct DictSpace {
    std::vector<std::pair<std::string, std::uint64_t>> entries;
};

using ActionSpace = std::variant<DiscreteSpace, BoxSpace, MultiDiscreteSpace>;
using ObsSpace = std::variant<DiscreteSpace, BoxSpace, MultiDiscreteSpace, DictSpace>;

// The number of float32 values a value of the space occupies once flattened: Discrete 1, Box the product
// of its shape (1 for an empty shape), MultiDiscrete the length of nvec, Dict the sum of its sizes.
// Panics when the product or the sum does not fit 64 bits.
std::uint64_t flat_dim(const ActionSpace& space);
std::uint64_t flat_dim(const ObsSpace& space);

}  // namespace vesk::env
