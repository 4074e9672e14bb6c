// Checking a policy state and laying optimiser moments out as the flat weights are.
#include "nn/policy_state.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "nn/flat_weights.hpp"

namespace vesk::nn {
namespace {

// f(k, dense, is_weight) for every variable k in the optimisers' order.
template <class F>
void for_each_variable(const Mlp& actor, const Mlp& critic, F&& f) {
    // k runs over every variable, actor before critic and weight before bias in each layer: an
    // actor and a critic of two layers each give k 0 to 7, with k 2 being the actor's second-layer
    // weight.
    std::size_t k = 0;
    for (const Mlp* net : {&actor, &critic})
        for (std::size_t l = 0; l < net->num_layers(); ++l) {
            f(k++, net->layer(l), true);
            f(k++, net->layer(l), false);
        }
}

}  // namespace

std::vector<float> flatten_moment(const Mlp& actor, const Mlp& critic,
                                  const std::function<std::span<const float>(std::size_t)>& moment) {
    // flat_weight_count fixes the length; moment(k) must give in*out floats for a weight and out
    // floats for a bias, because at advances by what it returns.
    std::vector<float> flat(flat_weight_count(actor, critic));
    std::size_t at = 0;
    for_each_variable(actor, critic, [&](std::size_t k, const Dense& d, bool is_weight) {
        const std::span<const float> values = moment(k);
        // The optimiser holds a weight's moment input-major [in][out]; the transpose writes it as
        // [out][in] into the flat layout, so a layer of 3 inputs and 2 outputs takes six floats
        // either way.
        if (is_weight)
            transpose(values.data(), d.in(), d.out(), flat.data() + at);
        else
            std::copy(values.begin(), values.end(), flat.begin() + static_cast<std::ptrdiff_t>(at));
        at += values.size();
    });
    return flat;
}

std::vector<std::vector<float>> unflatten_moment(const Mlp& actor, const Mlp& critic, std::span<const float> flat) {
    std::vector<std::vector<float>> vars;
    std::size_t at = 0;
    for_each_variable(actor, critic, [&](std::size_t, const Dense& d, bool is_weight) {
        const std::size_t n = is_weight ? d.in() * d.out() : d.out();
        std::vector<float>& v = vars.emplace_back(n);
        // Calling transpose with rows = out and cols = in turns the flat [out][in] block back into
        // the optimiser's [in][out].
        if (is_weight)
            transpose(flat.data() + at, d.out(), d.in(), v.data());
        else
            std::copy_n(flat.data() + at, n, v.begin());
        at += n;
    });
    return vars;
}

std::optional<PolicyStateFault> check_policy_state(const Mlp& actor, const Mlp& critic, const PolicyState& state) {
    const std::size_t count = flat_weight_count(actor, critic);
    for (const auto& [name, values] :
         {std::pair{"weights", &state.weights}, std::pair{"first_moment", &state.first_moment},
          std::pair{"second_moment", &state.second_moment}}) {
        // The vectors are tested in the order weights, first_moment, second_moment, and only the
        // first wrong one is reported, e.g. "first_moment has 10 values, not 12".
        if (values->size() != count)
            return PolicyStateFault{name,
                                    "has " + std::to_string(values->size()) + " values, not " + std::to_string(count)};
    }
    // Only NaN is refused here; an infinite learning rate passes.
    if (std::isnan(state.lr)) return PolicyStateFault{"lr", "is NaN"};
    // v < 0 is false for NaN, so NaN second moments pass this test.
    if (std::any_of(state.second_moment.begin(), state.second_moment.end(), [](float v) { return v < 0.0f; }))
        return PolicyStateFault{"second_moment", "holds a negative value, which no second moment is"};
    return std::nullopt;
}

NetStatus checked_policy_state(const Mlp& actor, const Mlp& critic, const PolicyState& state) {
    if (std::optional<PolicyStateFault> fault = check_policy_state(actor, critic, state))
        return NetError::serialization(std::string(fault->field) + " " + fault->what);
    return {};
}

}  // namespace vesk::nn
