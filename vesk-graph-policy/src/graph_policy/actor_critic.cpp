// GraphPolicy: lazy parameters, act and value over thread-local scratch, the PPO step with Adam, and the
// flat weight exchange.
#include "graph_policy/actor_critic.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/checked.hpp"
#include "common/panic.hpp"
#include "graph_policy/convert.hpp"
#include "nn/inference.hpp"
#include "nn/os_random.hpp"

namespace vesk::graph_policy {
namespace {

// For a batch of 4 and 3 actions, expected reads "4 values in actions" and got reads "3".
nn::NetError length_mismatch(const char* name, std::size_t batch, std::size_t got) {
    return nn::NetError::shape_mismatch(std::to_string(batch) + " values in " + name, std::to_string(got));
}

}  // namespace

// Nonzero activation means Tanh, zero means Relu. Each layer gets two ids, weight at an even index
// and bias at the next odd one. None is marked drawn yet.
GraphMlp::GraphMlp(std::span<const std::size_t> widths, std::uint8_t activation)
    : net_(widths, activation ? nn::Activation::Tanh : nn::Activation::Relu), activation_(activation) {
    for (std::size_t i = 0; i < 2 * net_.num_layers(); ++i) ids_.push_back(nn::next_parameter_id());
    materialised_.assign(ids_.size(), false);
}

template <class DrawParameter>
void GraphMlp::draw_missing(DrawParameter&& draw) {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (materialised_[i]) continue;
        nn::Dense& layer = net_.layer(i / 2);
        const double bound = 1.0 / std::sqrt(static_cast<double>(layer.in()));
        draw(i % 2 == 0 ? layer.weight_mut() : layer.bias_mut(), bound);
        // The transposed copy of a weight follows each new draw of that weight.
        if (i % 2 == 0) layer.sync_transposed();
        materialised_[i] = true;
    }
}

namespace {

void draw_uniform(Rng& rng, std::span<float> values, double bound) {
    // Each value is a double drawn between -bound and bound, then rounded to float.
    for (float& v : values) v = static_cast<float>(rng.uniform_f64(-bound, bound));
}

}  // namespace

void GraphMlp::materialise() {
    draw_missing([](std::span<float> values, double bound) {
        // A ProcessRng is taken per parameter, for lazy drawing without a seed.
        nn::ProcessRng rng;
        draw_uniform(rng.get(), values, bound);
    });
}

void GraphMlp::materialise(Rng& rng) {
    // Draws in parameter order from the one given generator, so a fixed seed fixes every starting
    // value.
    draw_missing([&](std::span<float> values, double bound) { draw_uniform(rng, values, bound); });
}

// Marks every parameter drawn without drawing, so loaded values are kept.
void GraphMlp::mark_materialised() { materialised_.assign(ids_.size(), true); }

nn::NetResult<GraphPolicy> GraphPolicy::create(std::size_t obs_dim, std::size_t n_actions, std::size_t hidden,
                                               double lr, std::uint64_t seed, std::optional<std::uint64_t> init_seed) {
    std::string sizes = "obs_dim " + std::to_string(obs_dim) + ", n_actions " + std::to_string(n_actions) +
                        ", hidden " + std::to_string(hidden);
    // Zero sizes are refused before any multiplication checks.
    if (obs_dim == 0 || n_actions == 0 || hidden == 0)
        return nn::NetError::backend("obs_dim, n_actions and hidden must be at least 1, got " + sizes);
    // Each weight count the layers would need must fit in std::size_t.
    if (!checked_mul(hidden, hidden) || !checked_mul(hidden, obs_dim) || !checked_mul(hidden, n_actions))
        return nn::NetError::backend("network too large: " + sizes);
    // The actor and critic share the obs_dim -> hidden -> hidden shape. The actor ends in
    // n_actions outputs, the critic in one value. Both use Tanh.
    const std::size_t actor_widths[] = {obs_dim, hidden, hidden, n_actions};
    const std::size_t critic_widths[] = {obs_dim, hidden, hidden, 1};
    GraphPolicy policy(GraphMlp(actor_widths, 1), GraphMlp(critic_widths, 1), lr, seed);
    // With an init seed, the actor and then the critic are drawn now from one generator. Without
    // it, parameters stay undrawn until first use.
    if (init_seed) {
        Rng rng = nn::init_rng(*init_seed);
        policy.actor_.materialise(rng);
        policy.critic_.materialise(rng);
    }
    return policy;
}

GraphPolicy::GraphPolicy(GraphMlp actor, GraphMlp critic, double lr, std::uint64_t seed)
    : actor_(std::move(actor)),
      critic_(std::move(critic)),
      lr_(static_cast<float>(lr)),
      rng_(std::make_unique<nn::RngCell>(seed)) {}

// Drawing is lazy: every public path that reads the weights calls this first.
void GraphPolicy::materialise() {
    actor_.materialise();
    critic_.materialise();
}

nn::ActOutput GraphPolicy::act(nn::TensorView obs) {
    check_obs_record(obs, obs_dim());
    materialise();
    const std::size_t rows = obs.shape[0];
    nn::ActOutput out;
    out.actions.resize(rows);
    out.log_probs.resize(rows);
    // The borrowed generator samples the actions; the critic path at value() needs none.
    nn::RngCell::Borrow borrow(*rng_);
    nn::act_in_blocks(actor_.net(), obs.data.data(), rows, borrow.rng(), out);
    return out;
}

std::vector<float> GraphPolicy::value(nn::TensorView obs) {
    check_obs_record(obs, obs_dim());
    materialise();
    std::vector<float> values(obs.shape[0]);
    nn::values_in_blocks(critic_.net(), obs.data.data(), values.size(), values.data());
    return values;
}

nn::NetResult<nn::PpoStats> GraphPolicy::ppo_step(nn::TensorView obs, std::span<const float> actions,
                                                  std::span<const float> old_log_probs,
                                                  std::span<const float> advantages, std::span<const float> returns,
                                                  std::span<const float> old_values, const nn::PpoConfig& config) {
    if (obs.shape.size() != 2) return nn::NetError::shape_mismatch("2D [batch, obs_dim]", nn::shape_text(obs.shape));
    // The count is overflow-checked before comparing it with the data size, so a huge shape is a
    // mismatch.
    auto count = checked_mul(obs.shape[0], obs.shape[1]);
    if (!count || *count != obs.data.size())
        return nn::NetError::shape_mismatch("observations filling " + nn::shape_text(obs.shape),
                                            std::to_string(obs.data.size()) + " values");
    if (obs.shape[1] != obs_dim())
        return nn::NetError::shape_mismatch("observation rows of " + std::to_string(obs_dim()) + " values",
                                            "rows of " + std::to_string(obs.shape[1]));
    const std::size_t batch = obs.shape[0];
    if (actions.size() != batch) return length_mismatch("actions", batch, actions.size());
    if (old_log_probs.size() != batch) return length_mismatch("old_log_probs", batch, old_log_probs.size());
    if (advantages.size() != batch) return length_mismatch("advantages", batch, advantages.size());
    if (returns.size() != batch) return length_mismatch("returns", batch, returns.size());
    // old_values is checked only when value clipping uses it.
    if (config.clip_vloss && old_values.size() != batch) return length_mismatch("old_values", batch, old_values.size());
    std::vector<std::size_t> index(batch);
    for (std::size_t i = 0; i < batch; ++i) {
        // Each action is converted to an index and range-checked before any update, so a bad
        // action leaves the networks untouched.
        std::int64_t a = action_index(actions[i]);
        if (a < 0 || static_cast<std::uint64_t>(a) >= n_actions())
            return nn::NetError::backend("action index " + std::to_string(a) + " out of range for " +
                                         std::to_string(n_actions()) + " actions");
        index[i] = static_cast<std::size_t>(a);
    }
    // Comes after the length checks, so a mismatched empty batch reports its mismatch first.
    if (batch == 0) return nn::NetError::backend("empty batch: a PPO step needs at least one observation row");

    materialise();
    nn::PpoBatch b{obs.data, batch, index, old_log_probs, advantages, returns, old_values};
    nn::PpoGradients grads;
    nn::PpoStats stats = nn::ppo_objective(actor_.net(), critic_.net(), b, config, nn::ClampOrder::UpperFirst, grads);

    // The flat gradient holds, per layer, the weights (in*out) then the bias (out). For in 4 and
    // out 8 the weight is g[0,32), the bias g[32,40), and the next layer starts at 40. Ids 2l and
    // 2l+1 follow the same order.
    for (auto [mlp, grad] : {std::pair{&actor_, &grads.actor}, std::pair{&critic_, &grads.critic}}) {
        nn::Mlp& net = mlp->net();
        std::size_t at = 0;
        for (std::size_t l = 0; l < net.num_layers(); ++l) {
            nn::Dense& d = net.layer(l);
            std::size_t nw = d.in() * d.out();
            std::span<const float> g(*grad);
            optimizer_.update(mlp->parameter_id(2 * l), d.weight_mut(), g.subspan(at, nw), lr_);
            optimizer_.update(mlp->parameter_id(2 * l + 1), d.bias_mut(), g.subspan(at + nw, d.out()), lr_);
            // Weights changed, so the transposed copy is brought back in step.
            d.sync_transposed();
            at += nw + d.out();
        }
    }
    return stats;
}

std::uint64_t GraphPolicy::parameter_id(std::size_t k) const {
    const std::size_t n = actor_.parameter_count();
    // Flat index k runs over the actor's parameters first, then the critic's.
    return k < n ? actor_.parameter_id(k) : critic_.parameter_id(k - n);
}

std::size_t GraphPolicy::variable_size(std::size_t k) const {
    const std::size_t n = actor_.parameter_count();
    const nn::Dense& d = (k < n ? actor_ : critic_).net().layer((k < n ? k : k - n) / 2);
    // Each layer has two parameters, so n is even and k has the parity of k - n: even is a weight
    // of in*out values, odd a bias of out.
    return k % 2 == 0 ? d.in() * d.out() : d.out();
}

nn::PolicyState GraphPolicy::save_state() {
    nn::PolicyState state;
    state.lr = lr_;
    // Saves the generator's state, so a load resumes the same action samples.
    state.rng = nn::RngCell::Borrow(*rng_).rng().state();
    // flatten() draws missing parameters first, so the saved weights are real values.
    state.weights = flatten();
    const nn::Adam::State* first = optimizer_.state(actor_.parameter_id(0));
    // The step count is taken from the actor's first weight. Every parameter must match it, or the
    // lambda below panics.
    state.optimizer_steps = first ? first->t : 0;
    // Before the first update no parameter has a state: its moments are the zeros that update would start.
    const std::vector<float> zeros(state.weights.size(), 0.0f);
    auto moment = [&](std::vector<float> nn::Adam::State::*which) {
        return nn::flatten_moment(actor_.net(), critic_.net(), [&](std::size_t k) -> std::span<const float> {
            const nn::Adam::State* s = optimizer_.state(parameter_id(k));
            if ((s ? s->t : 0) != state.optimizer_steps) panic("graph parameters with different Adam step counts");
            if (!s) return {zeros.data(), variable_size(k)};
            return (*s).*which;
        });
    };
    state.first_moment = moment(&nn::Adam::State::m);
    state.second_moment = moment(&nn::Adam::State::v);
    return state;
}

nn::NetStatus GraphPolicy::load_state(const nn::PolicyState& state) {
    if (auto st = nn::checked_policy_state(actor_.net(), critic_.net(), state); !st) return st;
    if (auto st = load(state.weights); !st) return st;
    std::vector<std::vector<float>> m = nn::unflatten_moment(actor_.net(), critic_.net(), state.first_moment);
    std::vector<std::vector<float>> v = nn::unflatten_moment(actor_.net(), critic_.net(), state.second_moment);
    for (std::size_t k = 0; k < m.size(); ++k)
        optimizer_.restore(parameter_id(k), {state.optimizer_steps, std::move(m[k]), std::move(v[k])});
    lr_ = static_cast<float>(state.lr);
    // The generator resumes at the saved state.
    nn::RngCell::Borrow(*rng_).rng() = Rng::at(state.rng);
    return {};
}

std::vector<float> GraphPolicy::flatten() {
    materialise();
    return nn::flatten_weights(actor_.net(), critic_.net());
}

nn::NetStatus GraphPolicy::load(std::span<const float> weights) {
    // Parameters not drawn yet are marked drawn instead: a first read after the load would replace its values.
    if (auto st = nn::load_weights(actor_.net(), critic_.net(), weights); !st) return st;
    actor_.mark_materialised();
    critic_.mark_materialised();
    return {};
}

}  // namespace vesk::graph_policy
