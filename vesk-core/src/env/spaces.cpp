// The flat dimension of a space.
#include "env/spaces.hpp"

#include "common/panic.hpp"

namespace vesk::env {
namespace {

// One overload per alternative of ObsSpace; ActionSpace's three alternatives are a subset of them,
// so both flat_dim overloads share this visitor.
struct FlatDim {
    std::uint64_t operator()(const DiscreteSpace&) const { return 1; }
    std::uint64_t operator()(const BoxSpace& box) const {
        // Starting at 1 makes an empty shape count as one value, and any zero extent makes the
        // product 0; shape {2, 3} gives 6.
        std::uint64_t dim = 1;
        for (std::uint64_t extent : box.shape)
            if (__builtin_mul_overflow(dim, extent, &dim)) panic("flat dimension of the box overflows");
        return dim;
    }
    std::uint64_t operator()(const MultiDiscreteSpace& md) const { return md.nvec.size(); }
    std::uint64_t operator()(const DictSpace& dict) const {
        // Starting at 0 gives an empty dict dimension 0; entries {("a", 3), ("b", 2)} give 5.
        std::uint64_t dim = 0;
        for (const auto& entry : dict.entries)
            if (__builtin_add_overflow(dim, entry.second, &dim)) panic("flat dimension of the dict overflows");
        return dim;
    }
};

}  // namespace

std::uint64_t flat_dim(const ActionSpace& space) { return std::visit(FlatDim{}, space); }
std::uint64_t flat_dim(const ObsSpace& space) { return std::visit(FlatDim{}, space); }

}  // namespace vesk::env
