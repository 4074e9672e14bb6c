// The flat weight vector of an actor and a critic, one layout for both policy backends and the weight
// exchange: for the actor and then the critic, per layer the weight [out][in] row-major, then the bias
// [out]. Over a `Linear, Tanh, Linear, Tanh, Linear` actor and critic this is the order of PyTorch's
// parameters_to_vector, so a vector crosses between the two without reordering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nn/mlp.hpp"
#include "nn/net_error.hpp"

namespace vesk::nn {

// One parameter of the layout, two per layer (weight, then bias), the actor's layers first.
struct ParamInfo {
    std::string name;                  // e.g. "actor.layer_0.weight"
    std::vector<std::uint64_t> shape;  // (out, in) for a weight, (out) for a bias
    std::size_t size;                  // product of the shape
};

// The layout's parameters, in order.
std::vector<ParamInfo> flat_parameters(const Mlp& actor, const Mlp& critic);
// The length of the flat vector: every parameter's size added up.
std::size_t flat_weight_count(const Mlp& actor, const Mlp& critic);

// Every parameter laid end to end.
std::vector<float> flatten_weights(const Mlp& actor, const Mlp& critic);

// Replaces every parameter from a vector of exactly flat_weight_count() values. The length is checked
// before anything is written, so a refused vector changes nothing. Too short: ShapeMismatch "at least {}
// elements" (the end offset of the first parameter that does not fit) / "{} elements"; too long: "{} total
// elements" / "{} elements".
NetStatus load_weights(Mlp& actor, Mlp& critic, std::span<const float> weights);

// The values a load of `weights` would write, layer by layer (the actor's layers, then the critic's), built
// apart from the networks from their parameter list alone (flat_parameters): the work of a load, done
// where nothing waits for it. The storage of `reuse` (values swapped out before) is filled where it fits,
// which spares the allocation and the first touch of fresh pages. A wrong length is refused as load_weights
// refuses it.
NetResult<std::vector<DenseValues>> prepare_weights(std::span<const ParamInfo> params, std::span<const float> weights,
                                                    std::vector<DenseValues> reuse = {});

// Puts prepared values in place (prepare_weights over these networks' parameter list; else a panic), the
// equivalent of a load without a copy; `layers` then holds the values they replaced.
void swap_weights(Mlp& actor, Mlp& critic, std::vector<DenseValues>& layers);

}  // namespace vesk::nn
