// TensorPolicy: construction, act and value in row blocks over thread-local scratch (large batches in
// chunks on the pool), the PPO step and the parameter store.
#include "tensor_policy/actor_critic.hpp"

#include <algorithm>
#include <array>

#include "common/checked.hpp"
#include "common/pool.hpp"
#include "nn/inference.hpp"
#include "nn/os_random.hpp"
#include "tensor_policy/convert.hpp"
#include "tensor_policy/mlp.hpp"

namespace vesk::tensor_policy {
namespace {

// From this many rows on, act and value run their forward passes on the pool, in chunks of kChunkRows rows:
// the same work at every batch size, so that the pool's pacer, which predicts a call's time from its number of
// chunks, tells batches of different sizes apart (with a fixed number of chunks per call, a batch of 256 rows
// set the prediction for one of 4096, which then stayed on the calling thread). The pool hands out runs of
// chunks, and a thread takes its run through the network up to nn::kBlockRows rows at a time. A row's outputs
// never depend on the rows around it, so the results are the same bits however the rows are cut; small
// batches (a few environments per step) stay on the calling thread, with no hand-off, and a batch that the
// pool leaves to the calling thread costs what it costs on one CPU.
constexpr std::size_t kParallelRows = 32;
constexpr std::size_t kChunkRows = 8;

// f(first row, row count) over chunks of a large batch, on the pool.
template <class F>
void for_row_chunks(std::size_t rows, F&& f) {
    const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
    pool::parallel_for(chunks, 1, [&](std::size_t lo, std::size_t hi) {
        const std::size_t end = std::min(rows, hi * kChunkRows);
        for (std::size_t r = lo * kChunkRows; r < end; r += nn::kBlockRows) f(r, std::min(nn::kBlockRows, end - r));
    });
}

std::vector<std::size_t> variable_sizes(const nn::Mlp& a, const nn::Mlp& c) {
    std::vector<std::size_t> sizes;
    for (const nn::Mlp* m : {&a, &c})
        for (std::size_t l = 0; l < m->num_layers(); ++l) {
            sizes.push_back(m->layer(l).in() * m->layer(l).out());
            sizes.push_back(m->layer(l).out());
        }
    return sizes;
}

}  // namespace

nn::NetResult<TensorPolicy> TensorPolicy::create(std::size_t obs_dim, std::size_t n_actions, std::size_t hidden,
                                                 std::uint64_t seed, double lr,
                                                 std::optional<std::uint64_t> init_seed) {
    std::string sizes = "obs_dim " + std::to_string(obs_dim) + ", n_actions " + std::to_string(n_actions) +
                        ", hidden " + std::to_string(hidden);
    if (obs_dim == 0 || n_actions == 0 || hidden == 0)
        return nn::NetError::backend("obs_dim, n_actions and hidden must be at least 1, got " + sizes);
    if (!checked_mul(hidden, hidden) || !checked_mul(hidden, obs_dim) || !checked_mul(hidden, n_actions))
        return nn::NetError::backend("network too large: " + sizes);
    MlpConfig config{{hidden, hidden}, obs_dim, n_actions, nn::Activation::Tanh};
    std::optional<Rng> seeded;
    if (init_seed) seeded = nn::init_rng(*init_seed);
    Rng& rng = seeded ? *seeded : nn::thread_entropy_rng();
    nn::Mlp actor = tensor_mlp_new(config, rng);
    config.output = 1;
    nn::Mlp critic = tensor_mlp_new(config, rng);
    return TensorPolicy(std::move(actor), std::move(critic), seed, lr);
}

TensorPolicy::TensorPolicy(nn::Mlp actor, nn::Mlp critic, std::uint64_t seed, double lr)
    : actor_(std::move(actor)),
      critic_(std::move(critic)),
      params_(nn::flat_parameters(actor_, critic_)),
      optimizer_(variable_sizes(actor_, critic_), nn::AdamWSettings{.lr = lr}),
      rng_(std::make_unique<nn::RngCell>(seed)) {}

nn::NetStatus TensorPolicy::check_obs(const nn::TensorView& obs) const {
    if (obs.shape.size() != 2) return nn::NetError::shape_mismatch("2D [batch, obs_dim]", nn::shape_text(obs.shape));
    if (auto st = check_filled(obs); !st) return st;
    if (obs.shape[1] != obs_dim()) {
        std::array<std::uint64_t, 2> w{obs_dim(), actor_.layer(0).out()};
        return shape_conflict("matmul", obs.shape, w);
    }
    return {};
}

nn::NetResult<ActOutput> TensorPolicy::act(nn::TensorView obs) const {
    if (auto st = check_obs(obs); !st) return st.error();
    const std::size_t rows = obs.shape[0];
    const std::size_t width = obs_dim();
    const std::size_t n = n_actions();
    ActOutput out;
    out.actions.resize(rows);
    out.log_probs.resize(rows);
    nn::RngCell::Borrow borrow(*rng_);
    if (rows >= kParallelRows) {
        // Every row's logits first, then the draws in row order: the generator's words go to the same rows.
        std::vector<float> logits(rows * n);
        for_row_chunks(rows, [&](std::size_t r0, std::size_t m) {
            actor_.forward(obs.data.data() + r0 * width, m, logits.data() + r0 * n,
                           nn::thread_scratch(m * actor_.scratch_per_row()).data());
        });
        nn::sample_rows(logits.data(), rows, n, borrow.rng(), out, 0);
        return out;
    }
    nn::act_in_blocks(actor_, obs.data.data(), rows, borrow.rng(), out);
    return out;
}

nn::NetResult<std::vector<float>> TensorPolicy::value(nn::TensorView obs) const {
    if (auto st = check_obs(obs); !st) return st.error();
    const std::size_t rows = obs.shape[0];
    const std::size_t width = obs_dim();
    std::vector<float> values(rows);
    if (rows >= kParallelRows) {
        for_row_chunks(rows, [&](std::size_t r0, std::size_t m) {
            critic_.forward(obs.data.data() + r0 * width, m, values.data() + r0,
                            nn::thread_scratch(m * critic_.scratch_per_row()).data());
        });
        return values;
    }
    nn::values_in_blocks(critic_, obs.data.data(), rows, values.data());
    return values;
}

nn::NetResult<ActValueOutput> TensorPolicy::act_and_value(nn::TensorView obs) const {
    if (auto st = check_obs(obs); !st) return st.error();
    const std::size_t rows = obs.shape[0];
    const std::size_t width = obs_dim();
    const std::size_t n = n_actions();
    ActValueOutput out;
    out.act.actions.resize(rows);
    out.act.log_probs.resize(rows);
    out.values.resize(rows);
    // Both networks share one scratch layout, so one buffer serves them in turn.
    const std::size_t per_row = std::max(actor_.scratch_per_row(), critic_.scratch_per_row());
    auto forward = [&](std::size_t r0, std::size_t m, float* logits, float* work) {
        critic_.forward(obs.data.data() + r0 * width, m, out.values.data() + r0, work);
        actor_.forward(obs.data.data() + r0 * width, m, logits, work);
    };

    nn::RngCell::Borrow borrow(*rng_);
    if (rows >= kParallelRows) {
        std::vector<float> logits(rows * n);
        for_row_chunks(rows, [&](std::size_t r0, std::size_t m) {
            forward(r0, m, logits.data() + r0 * n, nn::thread_scratch(m * per_row).data());
        });
        nn::sample_rows(logits.data(), rows, n, borrow.rng(), out.act, 0);
        return out;
    }
    const std::size_t block = std::min(rows, nn::kBlockRows);
    std::vector<float>& buf = nn::thread_scratch(block * (per_row + n));
    float* logits = buf.data();
    float* work = logits + block * n;
    for (std::size_t r0 = 0; r0 < rows; r0 += nn::kBlockRows) {
        std::size_t m = std::min(nn::kBlockRows, rows - r0);
        forward(r0, m, logits, work);
        nn::sample_rows(logits, m, n, borrow.rng(), out.act, r0);
    }
    return out;
}

nn::NetResult<nn::PpoStats> TensorPolicy::ppo_step(nn::TensorView obs, std::span<const float> actions,
                                                   std::span<const float> old_log_probs,
                                                   std::span<const float> advantages, std::span<const float> returns,
                                                   std::span<const float> old_values, const nn::PpoConfig& config) {
    // The checks, in the order the objective meets each input.
    if (auto st = check_filled(obs); !st) return st.error();
    if (obs.shape[1] != obs_dim()) {
        std::array<std::uint64_t, 2> w{obs_dim(), actor_.layer(0).out()};
        return shape_conflict("matmul", obs.shape, w);
    }
    const std::size_t batch = obs.shape[0];
    const std::array<std::uint64_t, 1> batch_shape{batch};
    auto length = [](std::span<const float> s) { return std::array<std::uint64_t, 1>{s.size()}; };
    if (actions.size() != batch) {
        std::array<std::uint64_t, 2> lhs{batch, n_actions()};
        std::array<std::uint64_t, 2> rhs{actions.size(), 1};
        return shape_conflict("gather", lhs, rhs);
    }
    std::vector<std::size_t> index(batch);
    for (std::size_t i = 0; i < batch; ++i) {
        index[i] = action_index(actions[i]);
        if (index[i] >= n_actions())
            return nn::NetError::backend("gather invalid index " + std::to_string(index[i]) + " with dim size " +
                                         std::to_string(n_actions()));
    }
    if (old_log_probs.size() != batch) return shape_conflict("sub", batch_shape, length(old_log_probs));
    if (advantages.size() != batch) return shape_conflict("mul", length(advantages), batch_shape);
    if (config.clip_vloss && old_values.size() != batch) return shape_conflict("sub", batch_shape, length(old_values));
    if (returns.size() != batch) return shape_conflict("sub", batch_shape, length(returns));
    if (batch == 0) return nn::NetError::backend("empty batch: a PPO step needs at least one observation row");

    nn::PpoBatch b{obs.data, batch, index, old_log_probs, advantages, returns, old_values};
    nn::PpoGradients grads;
    nn::PpoStats stats = nn::ppo_objective(actor_, critic_, b, config, nn::ClampOrder::LowerFirst, grads);

    std::vector<nn::Variable> vars;
    for (auto [net, grad] : {std::pair{&actor_, &grads.actor}, std::pair{&critic_, &grads.critic}}) {
        std::size_t at = 0;
        for (std::size_t l = 0; l < net->num_layers(); ++l) {
            nn::Dense& d = net->layer(l);
            std::size_t nw = d.in() * d.out();
            vars.push_back({d.weight_mut(), std::span<const float>(*grad).subspan(at, nw)});
            vars.push_back({d.bias_mut(), std::span<const float>(*grad).subspan(at + nw, d.out())});
            at += nw + d.out();
        }
    }
    optimizer_.step(vars);
    for (nn::Mlp* net : {&actor_, &critic_})
        for (std::size_t l = 0; l < net->num_layers(); ++l) net->layer(l).sync_transposed();
    return stats;
}

nn::PolicyState TensorPolicy::save_state() const {
    nn::PolicyState state;
    state.lr = optimizer_.lr();
    state.rng = nn::RngCell::Borrow(*rng_).rng().state();
    state.weights = flatten();
    state.optimizer_steps = optimizer_.steps();
    state.first_moment = nn::flatten_moment(actor_, critic_, [&](std::size_t k) { return optimizer_.first_moment(k); });
    state.second_moment =
        nn::flatten_moment(actor_, critic_, [&](std::size_t k) { return optimizer_.second_moment(k); });
    return state;
}

nn::NetStatus TensorPolicy::load_state(const nn::PolicyState& state) {
    if (auto st = nn::checked_policy_state(actor_, critic_, state); !st) return st;
    if (auto st = load(state.weights); !st) return st;
    optimizer_.restore(state.optimizer_steps, nn::unflatten_moment(actor_, critic_, state.first_moment),
                       nn::unflatten_moment(actor_, critic_, state.second_moment));
    optimizer_.set_lr(state.lr);
    nn::RngCell::Borrow(*rng_).rng() = Rng::at(state.rng);
    return {};
}

std::size_t TensorPolicy::flat_size() const { return nn::flat_weight_count(actor_, critic_); }

std::vector<float> TensorPolicy::flatten() const { return nn::flatten_weights(actor_, critic_); }

nn::NetStatus TensorPolicy::load(std::span<const float> weights) { return nn::load_weights(actor_, critic_, weights); }

}  // namespace vesk::tensor_policy
