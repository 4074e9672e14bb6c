// The flat weight layout of an actor and a critic: its parameter list, the flattening and the checked load.
#include "nn/flat_weights.hpp"

#include <algorithm>
#include <utility>

namespace vesk::nn {
namespace {

// f(layer) for every layer of the actor, then of the critic. M is Mlp or const Mlp.
template <class M, class F>
void for_each_layer(M& actor, M& critic, F&& f) {
    for (M* net : {&actor, &critic})
        for (std::size_t l = 0; l < net->num_layers(); ++l) f(net->layer(l));
}

}  // namespace

std::vector<ParamInfo> flat_parameters(const Mlp& actor, const Mlp& critic) {
    std::vector<ParamInfo> params;
    for (const auto& [prefix, net] : {std::pair{"actor", &actor}, std::pair{"critic", &critic}}) {
        for (std::size_t l = 0; l < net->num_layers(); ++l) {
            const Dense& d = net->layer(l);
            const std::string base = std::string(prefix) + ".layer_" + std::to_string(l);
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
    std::size_t offset = 0;
    for (std::size_t n : sizes) {
        if (offset + n > weights.size())
            return NetError::shape_mismatch("at least " + std::to_string(offset + n) + " elements",
                                            std::to_string(weights.size()) + " elements");
        offset += n;
    }
    if (offset != weights.size())
        return NetError::shape_mismatch(std::to_string(offset) + " total elements",
                                        std::to_string(weights.size()) + " elements");
    offset = 0;
    for_each_layer(actor, critic, [&](Dense& d) {
        d.set_weight_t(weights.subspan(offset, d.out() * d.in()));
        offset += d.out() * d.in();
        const std::span<const float> bias = weights.subspan(offset, d.out());
        std::copy(bias.begin(), bias.end(), d.bias_mut().begin());
        offset += d.out();
    });
    return {};
}

}  // namespace vesk::nn
