// The flat weight layout: each value's position against the input-major weights the forward pass reads,
// the parameter list, loads that are refused before they write, and values prepared apart and swapped in.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "nn/flat_weights.hpp"

namespace {

using namespace vesk::nn;

// Networks with no two widths alike, so a weight read as [in][out] instead of [out][in] lands elsewhere.
struct Nets {
    Mlp actor{std::vector<std::size_t>{3, 5, 4, 2}, Activation::Tanh};
    Mlp critic{std::vector<std::size_t>{3, 6, 1}, Activation::Tanh};
};

// Marks every value with its own number through the input-major weight and the bias.
void mark(Nets& n) {
    float next = 1.0f;
    for (Mlp* net : {&n.actor, &n.critic})
        for (std::size_t l = 0; l < net->num_layers(); ++l) {
            Dense& d = net->layer(l);
            for (float& w : d.weight_mut()) w = next++;
            d.sync_transposed();
            for (float& b : d.bias_mut()) b = next++;
        }
}

// Walks the flat vector in PyTorch's order (per layer the weight [out][in], then the bias), checking each
// value against the layer's input-major weight [in][out] and its bias.
void expect_layout(const Nets& n, const std::vector<float>& flat) {
    std::size_t at = 0;
    for (const Mlp* net : {&n.actor, &n.critic})
        for (std::size_t l = 0; l < net->num_layers(); ++l) {
            const Dense& d = net->layer(l);
            for (std::size_t o = 0; o < d.out(); ++o)
                for (std::size_t i = 0; i < d.in(); ++i) ASSERT_EQ(flat.at(at++), d.weight()[i * d.out() + o]);
            for (std::size_t o = 0; o < d.out(); ++o) ASSERT_EQ(flat.at(at++), d.bias()[o]);
        }
    EXPECT_EQ(at, flat.size());
}

TEST(FlatWeights, ParametersAndPositions) {
    Nets n;
    mark(n);
    const std::vector<ParamInfo> params = flat_parameters(n.actor, n.critic);
    const std::vector<std::vector<std::uint64_t>> shapes = {{5, 3}, {5},    {4, 5}, {4},    {2, 4},
                                                            {2},    {6, 3}, {6},    {1, 6}, {1}};
    ASSERT_EQ(params.size(), shapes.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
        EXPECT_EQ(params[i].shape, shapes[i]) << i;
        total += params[i].size;
    }
    EXPECT_EQ(params[4].name, "actor.layer_2.weight");
    EXPECT_EQ(params[9].name, "critic.layer_1.bias");
    const std::vector<float> flat = flatten_weights(n.actor, n.critic);
    EXPECT_EQ(flat_weight_count(n.actor, n.critic), total);
    expect_layout(n, flat);

    // A load puts each value where flatten found it, in both copies of every weight.
    std::vector<float> reversed(flat.rbegin(), flat.rend());
    Nets m;
    ASSERT_TRUE(load_weights(m.actor, m.critic, reversed));
    expect_layout(m, reversed);
    EXPECT_EQ(flatten_weights(m.actor, m.critic), reversed);
}

TEST(FlatWeights, AWrongLengthIsRefusedBeforeAnythingIsWritten) {
    Nets n;
    mark(n);
    const std::vector<float> before = flatten_weights(n.actor, n.critic);
    ASSERT_EQ(before.size(), 85u);  // 15 + 5, 20 + 4, 8 + 2; 18 + 6, 6 + 1
    struct Case {
        std::size_t length;
        const char* message;
    };
    const Case cases[] = {
        {86, "Shape mismatch: expected 85 total elements, got 86 elements"},
        {84, "Shape mismatch: expected at least 85 elements, got 84 elements"},
        {30, "Shape mismatch: expected at least 40 elements, got 30 elements"},
        {0, "Shape mismatch: expected at least 15 elements, got 0 elements"},
    };
    const std::vector<ParamInfo> params = flat_parameters(n.actor, n.critic);
    for (const Case& c : cases) {
        const std::vector<float> w(c.length, -1.0f);
        NetStatus st = load_weights(n.actor, n.critic, w);
        ASSERT_FALSE(st) << c.length;
        EXPECT_EQ(st.error().display(), c.message);
        EXPECT_EQ(flatten_weights(n.actor, n.critic), before) << c.length;
        auto prepared = prepare_weights(params, w);
        ASSERT_FALSE(prepared) << c.length;
        EXPECT_EQ(prepared.error().display(), c.message);
    }
}

// Values prepared apart from the networks, from their parameter list alone, land where a load puts them, in
// both copies of every weight; the swap hands back the values it replaced, whose storage the next
// preparation fills.
TEST(FlatWeights, PreparedValuesSwapInWhereALoadWrites) {
    Nets n;
    mark(n);
    const std::vector<float> before = flatten_weights(n.actor, n.critic);
    const std::vector<float> reversed(before.rbegin(), before.rend());
    auto prepared = prepare_weights(flat_parameters(n.actor, n.critic), reversed);
    ASSERT_TRUE(prepared);
    std::vector<DenseValues> layers = std::move(prepared.value());
    swap_weights(n.actor, n.critic, layers);
    expect_layout(n, reversed);
    EXPECT_EQ(flatten_weights(n.actor, n.critic), reversed);
    swap_weights(n.actor, n.critic, layers);
    expect_layout(n, before);
    // Values swapped out lend their storage to the next preparation, which allocates nothing.
    const float* storage = layers[1].weight.data();
    auto again = prepare_weights(flat_parameters(n.actor, n.critic), reversed, std::move(layers));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value()[1].weight.data(), storage);
    swap_weights(n.actor, n.critic, again.value());
    expect_layout(n, reversed);
}

}  // namespace
