// The flat weight layout of an actor and a critic: its parameter list, the flattening and the checked load.
#include "nn/flat_weights.hpp"

#include <algorithm>
#include <utility>

#include "common/panic.hpp"

namespace vesk::nn {
namespace {

// f(layer) for every layer of the actor, then of the critic. M is Mlp or const Mlp.
template <class M, class F>
void for_each_layer(M& actor, M& critic, F&& f) {
    // Every walk that uses this helper (flatten_weights, load_weights, swap_weights) goes actor
    // first, then critic, layer by layer; flat_parameters and prepare_weights repeat that order by
    // hand, so a change here must be made there too.
    for (M* net : {&actor, &critic})
        for (std::size_t l = 0; l < net->num_layers(); ++l) f(net->layer(l));
}

// The refusal of a flat vector of `given` values for parameters of these sizes, in order: the first that
// does not fit whole, or the total when the vector is longer.
NetStatus check_length(std::span<const std::size_t> sizes, std::size_t given) {
    std::size_t offset = 0;
    for (std::size_t n : sizes) {
        // The first parameter that overruns the vector is the one reported. For example, sizes {6,
        // 3, 4} with 8 given: offset 6 fits, then 6 + 3 = 9 > 8 gives "at least 9 elements" / "8
        // elements".
        if (offset + n > given)
            return NetError::shape_mismatch("at least " + std::to_string(offset + n) + " elements",
                                            std::to_string(given) + " elements");
        offset += n;
    }
    // Reached only when every parameter fits, so this is the too-long case: sizes {6, 3, 4} with
    // 15 given report "13 total elements".
    if (offset != given)
        return NetError::shape_mismatch(std::to_string(offset) + " total elements",
                                        std::to_string(given) + " elements");
    return {};
}

}  // namespace

std::vector<ParamInfo> flat_parameters(const Mlp& actor, const Mlp& critic) {
    std::vector<ParamInfo> params;
    for (const auto& [prefix, net] : {std::pair{"actor", &actor}, std::pair{"critic", &critic}}) {
        for (std::size_t l = 0; l < net->num_layers(); ++l) {
            const Dense& d = net->layer(l);
            const std::string base = std::string(prefix) + ".layer_" + std::to_string(l);
            // The shape is (out, in) because the flat vector carries weight_t, the [out][in] copy,
            // not the [in][out] matrix that forward multiplies by.
            params.push_back({base + ".weight", {d.out(), d.in()}, d.out() * d.in()});
            params.push_back({base + ".bias", {d.out()}, d.out()});
        }
    }
    return params;
}

std::size_t flat_weight_count(const Mlp& actor, const Mlp& critic) {
    return actor.parameter_count() + critic.parameter_count();
}

std::vector<float> flatten_weights(const Mlp& actor, const Mlp& critic) {
    std::vector<float> out;
    // parameter_count counts each layer's weights and bias, so the reserve is the exact final
    // length and the inserts never reallocate.
    out.reserve(flat_weight_count(actor, critic));
    for_each_layer(actor, critic, [&](const Dense& d) {
        out.insert(out.end(), d.weight_t().begin(), d.weight_t().end());
        out.insert(out.end(), d.bias().begin(), d.bias().end());
    });
    return out;
}

NetStatus load_weights(Mlp& actor, Mlp& critic, std::span<const float> weights) {
    std::vector<std::size_t> sizes;
    for_each_layer(actor, critic, [&](const Dense& d) {
        sizes.push_back(d.out() * d.in());
        sizes.push_back(d.out());
    });
    // The sizes are gathered and checked before the second walk writes anything, so a refused
    // vector leaves both networks untouched.
    if (auto st = check_length(sizes, weights.size()); !st) return st;
    std::size_t offset = 0;
    for_each_layer(actor, critic, [&](Dense& d) {
        // set_weight_t also rebuilds the [in][out] copy from these values, so forward and backward
        // agree after the load.
        d.set_weight_t(weights.subspan(offset, d.out() * d.in()));
        offset += d.out() * d.in();
        const std::span<const float> bias = weights.subspan(offset, d.out());
        std::copy(bias.begin(), bias.end(), d.bias_mut().begin());
        offset += d.out();
    });
    return {};
}

NetResult<std::vector<DenseValues>> prepare_weights(std::span<const ParamInfo> params, std::span<const float> weights,
                                                    std::vector<DenseValues> reuse) {
    // Entries are read in weight and bias pairs, so an odd count would leave a weight without its
    // bias.
    if (params.size() % 2 != 0) panic("a parameter list of weights and biases must have an even length");
    std::vector<std::size_t> sizes;
    for (const ParamInfo& p : params) sizes.push_back(p.size);
    if (auto st = check_length(sizes, weights.size()); !st) return st.error();
    std::vector<DenseValues> layers = std::move(reuse);
    // Elements kept from `reuse` keep their storage. A shorter `reuse` is grown with
    // default-constructed entries, and surplus entries are dropped.
    layers.resize(params.size() / 2);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < params.size(); i += 2) {
        const ParamInfo& weight = params[i];  // shape (out, in)
        // shape.at(1) is in and shape.at(0) is out. For example, a weight (4, 3) of size 12 with a
        // bias of 4 takes [offset, offset + 12) and [offset + 12, offset + 16), then offset moves
        // on by 16.
        fill_dense_values(layers[i / 2], weight.shape.at(1), weight.shape.at(0), weights.subspan(offset, weight.size),
                          weights.subspan(offset + weight.size, params[i + 1].size));
        offset += weight.size + params[i + 1].size;
    }
    return layers;
}

void swap_weights(Mlp& actor, Mlp& critic, std::vector<DenseValues>& layers) {
    // Only the layer count is compared here; each layer's swap_values gets whatever entry sits at
    // its position.
    if (layers.size() != actor.num_layers() + critic.num_layers()) panic("swapping the values of other networks");
    std::size_t next = 0;
    // After the swap, `layers` holds the replaced values, ready to be passed as `reuse` to the
    // next prepare_weights.
    for_each_layer(actor, critic, [&](Dense& d) { d.swap_values(layers[next++]); });
}

}  // namespace vesk::nn
