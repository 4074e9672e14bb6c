// The clipped PPO objective of both backends: its forward values and five statistics, and its exact
// gradient with respect to every parameter of the actor and the critic.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nn/mlp.hpp"

namespace vesk::nn {

struct PpoConfig {
    float clip_eps = 0.2f;       // half-width of the ratio clip interval, and of the value clip
    float vf_coef = 0.5f;        // weight of the value loss
    float ent_coef = 0.01f;      // weight of the entropy bonus
    float max_grad_norm = 0.5f;  // carried, never read: there is no gradient-norm clipping
    bool clip_vloss = true;      // use the clipped value loss
};

// ("policy_loss", "value_loss", "entropy", "approx_kl", "clip_fraction"), float32 values widened.
using PpoStats = std::vector<std::pair<std::string, double>>;

// Which bound a clamp applies first; they differ only when the lower bound exceeds the upper one.
enum class ClampOrder { LowerFirst, UpperFirst };

inline float clamp_ordered(float x, float lo, float hi, ClampOrder order) {
    if (order == ClampOrder::LowerFirst) {
        float y = x < lo ? lo : x;
        return y > hi ? hi : y;
    }
    float y = x > hi ? hi : x;
    return y < lo ? lo : y;
}
// A clamp passes the gradient through where it replaced nothing (NaN included).
inline bool clamp_passes(float x, float lo, float hi) { return !(x < lo) && !(x > hi); }

// One batch, already checked: rows >= 1, every span of `rows` values (old_values only read with
// clip_vloss), every action below the actor's output width.
struct PpoBatch {
    std::span<const float> obs;  // rows x the networks' input width
    std::size_t rows = 0;
    std::span<const std::size_t> actions;
    std::span<const float> old_log_probs;
    std::span<const float> advantages;
    std::span<const float> returns;
    std::span<const float> old_values;
};

// Gradients in the engine's layout (Mlp::backward): per layer the weight [in][out], then the bias.
struct PpoGradients {
    std::vector<float> actor;
    std::vector<float> critic;
};

// Evaluates the objective on the batch under the current parameters, fills `grads` with the gradient of
//   loss = (policy_loss + value_loss * vf_coef) - entropy_mean * ent_coef
// and returns the statistics. Rows are processed in fixed chunks, on the data-parallel pool when there
// are several; every reduction over rows runs in row order, so the results do not depend on threading.
PpoStats ppo_objective(const Mlp& actor, const Mlp& critic, const PpoBatch& batch, const PpoConfig& config,
                       ClampOrder order, PpoGradients& grads);

}  // namespace vesk::nn
