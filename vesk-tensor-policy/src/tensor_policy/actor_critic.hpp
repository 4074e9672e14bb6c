// TensorPolicy, the `tensor` backend: an actor and a critic MLP over one named parameter store, AdamW
// over every parameter, and the generator that samples actions.
//
// The parameter store holds twelve tensors, enumerated in creation order: actor.layer_0.weight (hidden,
// obs_dim), actor.layer_0.bias (hidden), actor.layer_1.weight (hidden, hidden), actor.layer_1.bias,
// actor.layer_2.weight (n_actions, hidden), actor.layer_2.bias (n_actions), then the same six for the
// critic with 1 in place of n_actions. Weights are (out, in), row-major. The flat weight vector of
// flatten() and load() is these tensors laid end to end in that order: the layout of nn/flat_weights.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nn/flat_weights.hpp"
#include "nn/mlp.hpp"
#include "nn/net_error.hpp"
#include "nn/optimizers.hpp"
#include "nn/policy_state.hpp"
#include "nn/ppo.hpp"
#include "nn/sampling.hpp"
#include "nn/tensor_record.hpp"

namespace vesk::tensor_policy {

using nn::ActOutput;

struct ActValueOutput {
    ActOutput act;
    std::vector<float> values;
};

using nn::ParamInfo;

class TensorPolicy {
public:
    // Refuses obs_dim, n_actions or hidden of 0, and sizes whose products overflow, with a Backend error.
    // seed keys the sampling generator only. The initial weights come from init_seed's generator
    // (nn::init_rng) when one is given, else from an unseeded one.
    static nn::NetResult<TensorPolicy> create(std::size_t obs_dim, std::size_t n_actions, std::size_t hidden,
                                              std::uint64_t seed, double lr,
                                              std::optional<std::uint64_t> init_seed = std::nullopt);

    // One sampled action and its log-probability per row of a [rows, obs_dim] record, each row using the
    // next 32-bit word w of the generator: u = (w >> 8) * 2^-24. A failing call draws nothing.
    // Readers may call act and value concurrently, provided no two act calls overlap.
    nn::NetResult<ActOutput> act(nn::TensorView obs) const;
    // The critic's value of each row.
    nn::NetResult<std::vector<float>> value(nn::TensorView obs) const;
    // value(obs) and then act(obs) in one pass: the same values, actions, log-probabilities and draws, with
    // both networks of a row computed together (one hand-off to the pool for a large batch, not two).
    nn::NetResult<ActValueOutput> act_and_value(nn::TensorView obs) const;

    // One clipped-PPO step with AdamW; the statistics describe the batch before the update. Every check
    // comes first: a failing step changes nothing.
    nn::NetResult<nn::PpoStats> ppo_step(nn::TensorView obs, std::span<const float> actions,
                                         std::span<const float> old_log_probs, std::span<const float> advantages,
                                         std::span<const float> returns, std::span<const float> old_values,
                                         const nn::PpoConfig& config);

    double learning_rate() const { return optimizer_.lr(); }
    void set_learning_rate(double lr) { optimizer_.set_lr(lr); }

    std::size_t obs_dim() const { return actor_.input_width(); }
    std::size_t n_actions() const { return actor_.output_width(); }

    // The parameter store in enumeration order.
    const std::vector<ParamInfo>& parameters() const { return params_; }
    std::size_t flat_size() const;

    // Every parameter, laid end to end in enumeration order.
    std::vector<float> flatten() const;
    // Replaces every parameter from a flat vector of exactly flat_size() values, refusing another length
    // before anything is written (nn::load_weights). The optimiser's moments and step count are kept.
    nn::NetStatus load(std::span<const float> weights);

    const nn::Mlp& actor() const { return actor_; }
    const nn::Mlp& critic() const { return critic_; }
    const nn::AdamW& optimizer() const { return optimizer_; }

    // Weights, AdamW's moments and step count, the learning rate and the sampling generator.
    nn::PolicyState save_state() const;
    // Checked first (nn::check_policy_state): a refused state changes nothing.
    nn::NetStatus load_state(const nn::PolicyState& state);

private:
    TensorPolicy(nn::Mlp actor, nn::Mlp critic, std::uint64_t seed, double lr);
    nn::NetStatus check_obs(const nn::TensorView& obs) const;

    nn::Mlp actor_;
    nn::Mlp critic_;
    std::vector<ParamInfo> params_;
    nn::AdamW optimizer_;
    std::unique_ptr<nn::RngCell> rng_;  // behind a pointer: the cell does not move
};

}  // namespace vesk::tensor_policy
