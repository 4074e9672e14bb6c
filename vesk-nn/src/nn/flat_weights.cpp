// The flat weight layout of an actor and a critic: its parameter list, reads, writes and the checked load.
#include "nn/flat_weights.hpp"

#include <algorithm>
#include <utility>

#include "common/panic.hpp"

namespace vesk::nn {
namespace {

// The layer that holds parameter i: parameters 2l and 2l + 1 are layer l's weight and bias, counting the
// actor's layers before the critic's. M is Mlp or const Mlp.
template <class M>
auto& layer_of(M& actor, M& critic, std::size_t i) {
    const std::size_t layer = i / 2;
    const std::size_t n = actor.num_layers();
    return layer < n ? actor.layer(layer) : critic.layer(layer - n);
}

std::size_t parameter_count(const Mlp& actor, const Mlp& critic) {
    return 2 * (actor.num_layers() + critic.num_layers());
}

std::size_t parameter_size(const Dense& d, std::size_t i) { return i % 2 == 0 ? d.out() * d.in() : d.out(); }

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

void read_flat_parameter(const Mlp& actor, const Mlp& critic, std::size_t i, std::span<float> out) {
    const Dense& d = layer_of(actor, critic, i);
    const std::span<const float> src = i % 2 == 0 ? d.weight_t() : d.bias();
    if (out.size() != src.size()) panic("flat parameter " + std::to_string(i) + " read into a wrong size");
    std::copy(src.begin(), src.end(), out.begin());
}

void write_flat_parameter(Mlp& actor, Mlp& critic, std::size_t i, std::span<const float> values) {
    Dense& d = layer_of(actor, critic, i);
    if (values.size() != parameter_size(d, i))
        panic("flat parameter " + std::to_string(i) + " written with a wrong size");
    if (i % 2 == 0)
        d.set_weight_t(values);
    else
        std::copy(values.begin(), values.end(), d.bias_mut().begin());
}

std::vector<float> flatten_weights(const Mlp& actor, const Mlp& critic) {
    std::vector<float> out(flat_weight_count(actor, critic));
    const std::size_t count = parameter_count(actor, critic);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = parameter_size(layer_of(actor, critic, i), i);
        read_flat_parameter(actor, critic, i, std::span<float>(out).subspan(at, n));
        at += n;
    }
    return out;
}

NetStatus load_weights(Mlp& actor, Mlp& critic, std::span<const float> weights) {
    const std::size_t count = parameter_count(actor, critic);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = parameter_size(layer_of(actor, critic, i), i);
        if (offset + n > weights.size())
            return NetError::shape_mismatch("at least " + std::to_string(offset + n) + " elements",
                                            std::to_string(weights.size()) + " elements");
        offset += n;
    }
    if (offset != weights.size())
        return NetError::shape_mismatch(std::to_string(offset) + " total elements",
                                        std::to_string(weights.size()) + " elements");
    offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = parameter_size(layer_of(actor, critic, i), i);
        write_flat_parameter(actor, critic, i, weights.subspan(offset, n));
        offset += n;
    }
    return {};
}

}  // namespace vesk::nn
