// GraphPolicy, the `graph` backend: an actor and a critic whose weights are input-major [in][out], each
// parameter with a random process-unique id and materialised lazily, one Adam over both networks keyed by
// those ids, a float32 learning rate, the sampling generator and the flat weight exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "nn/flat_weights.hpp"
#include "nn/mlp.hpp"
#include "nn/net_error.hpp"
#include "nn/optimizers.hpp"
#include "nn/policy_state.hpp"
#include "nn/ppo.hpp"
#include "nn/sampling.hpp"
#include "nn/tensor_record.hpp"

namespace vesk::graph_policy {

// An MLP whose parameters (per layer the weight, then the bias) carry ids and are drawn at their first
// read: uniform in [-1/sqrt(d_in), 1/sqrt(d_in)) for both, d_in the layer's input width, row-major, from
// the process-wide generator (keyed from operating-system randomness, shared by every graph policy, its
// lock held for one parameter's draws).
class GraphMlp {
public:
    // widths = [input, hidden..., output]; activation 0 applies max(x, 0) between layers, any other tanh.
    GraphMlp(std::span<const std::size_t> widths, std::uint8_t activation);

    std::size_t parameter_count() const { return ids_.size(); }
    std::uint64_t parameter_id(std::size_t i) const { return ids_[i]; }
    bool materialised(std::size_t i) const { return materialised_[i]; }
    // Draws every parameter not drawn yet, in order.
    void materialise();
    // The same from `rng` instead of the process-wide generator.
    void materialise(Rng& rng);
    // Counts every parameter as drawn, without drawing: for values that were all written from elsewhere.
    void mark_materialised();

    std::uint8_t activation() const { return activation_; }
    // The network; its values are meaningful once materialised.
    const nn::Mlp& net() const { return net_; }
    nn::Mlp& net() { return net_; }

private:
    // Draws every parameter not drawn yet, in order, with draw(values, bound).
    template <class DrawParameter>
    void draw_missing(DrawParameter&& draw);

    nn::Mlp net_;
    std::uint8_t activation_;
    std::vector<std::uint64_t> ids_;
    std::vector<bool> materialised_;
};

class GraphPolicy {
public:
    // The Part's constructor cannot fail; obs_dim, n_actions or hidden of 0 (and sizes whose products
    // overflow) are refused here with a Backend error instead. seed keys the sampling generator only. With an
    // init_seed, every parameter is drawn at once from its generator (nn::init_rng), actor then critic.
    static nn::NetResult<GraphPolicy> create(std::size_t obs_dim, std::size_t n_actions, std::size_t hidden, double lr,
                                             std::uint64_t seed, std::optional<std::uint64_t> init_seed = std::nullopt);

    // One sampled action and its log-probability per row of a [rows, obs_dim] record (one generator word
    // per row). A malformed record is a broken invariant and panics. Materialises both networks.
    nn::ActOutput act(nn::TensorView obs);
    // The critic's value of each row; never draws from the generator. Materialises both networks.
    std::vector<float> value(nn::TensorView obs);

    // One clipped-PPO step with Adam; every check comes first, so a failing step changes nothing.
    nn::NetResult<nn::PpoStats> ppo_step(nn::TensorView obs, std::span<const float> actions,
                                         std::span<const float> old_log_probs, std::span<const float> advantages,
                                         std::span<const float> returns, std::span<const float> old_values,
                                         const nn::PpoConfig& config);

    // Every parameter in the flat layout of nn/flat_weights.hpp (the `tensor` backend's too). Materialises
    // both networks.
    std::vector<float> flatten();
    // Replaces every parameter from a flat vector in that layout, refusing another length before anything is
    // written (nn::load_weights); the loaded values count as drawn. Adam's per-parameter state is kept.
    nn::NetStatus load(std::span<const float> weights);

    float learning_rate() const { return lr_; }
    void set_learning_rate(float lr) { lr_ = lr; }
    std::size_t obs_dim() const { return actor_.net().input_width(); }
    std::size_t n_actions() const { return actor_.net().output_width(); }
    const GraphMlp& actor() const { return actor_; }
    const GraphMlp& critic() const { return critic_; }
    GraphMlp& actor() { return actor_; }
    GraphMlp& critic() { return critic_; }
    const nn::Adam& optimizer() const { return optimizer_; }

    // Weights (materialising both networks), Adam's moments and step count, the learning rate and the
    // sampling generator. Every parameter has taken the same number of Adam steps, as each PPO step updates
    // all of them.
    nn::PolicyState save_state();
    // Checked first (nn::check_policy_state); a refused state changes nothing. The loaded weights count as
    // drawn; the learning rate is narrowed to float32.
    nn::NetStatus load_state(const nn::PolicyState& state);

private:
    GraphPolicy(GraphMlp actor, GraphMlp critic, double lr, std::uint64_t seed);
    void materialise();
    // Variable k of both networks in the optimisers' order (nn/policy_state.hpp): its id and its size.
    std::uint64_t parameter_id(std::size_t k) const;
    std::size_t variable_size(std::size_t k) const;

    GraphMlp actor_;
    GraphMlp critic_;
    nn::Adam optimizer_;
    float lr_;
    std::unique_ptr<nn::RngCell> rng_;  // behind a pointer: the cell does not move
};

}  // namespace vesk::graph_policy
