// The PPO objective row by row, its gradient with respect to logits and values written out, and the
// backward passes through both networks, chunk by chunk.
#include "nn/ppo.hpp"

#include <algorithm>
#include <cmath>

#include "common/pool.hpp"

namespace vesk::nn {
namespace {

// Rows are cut into chunks of at least kMinChunkRows and at most kMaxChunks chunks, a partition that
// depends on the batch size alone; each chunk's gradient is summed over its rows, then the chunks in order.
constexpr std::size_t kMinChunkRows = 64;
constexpr std::size_t kMaxChunks = 64;

// Per-row values the statistics and the means are read from.
struct RowValues {
    std::vector<float> policy_term, value_term, entropy, ratio, log_ratio;
    explicit RowValues(std::size_t n) : policy_term(n), value_term(n), entropy(n), ratio(n), log_ratio(n) {}
};

// Scalar gradient factors of the three means.
struct MeanGrads {
    float policy;   // d loss / d policy term of a row
    float value;    // d loss / d value term of a row
    float entropy;  // d loss / d entropy of a row
};

struct ChunkWork {
    Mlp::Trace actor_trace, critic_trace;
    std::vector<float> d_logits, d_values, log_probs, probs;
};

// Objective terms of one row and the gradient of the loss with respect to its logits and its value.
void row_terms(const float* logits, std::size_t n_actions, std::size_t i, const PpoBatch& b, float value,
               const PpoConfig& c, ClampOrder order, const MeanGrads& g, float* lp, float* p, float* d_logits,
               float& d_value, RowValues& out) {
    // log-softmax and softmax from one row maximum (NaN-propagating, like the tensor maximum).
    float m = logits[0];
    for (std::size_t j = 1; j < n_actions; ++j)
        if (logits[j] > m || std::isnan(logits[j])) m = logits[j];
    float s = 0.0f;
    for (std::size_t j = 0; j < n_actions; ++j) {
        p[j] = std::exp(logits[j] - m);
        s += p[j];
    }
    float log_s = std::log(s);
    for (std::size_t j = 0; j < n_actions; ++j) {
        lp[j] = (logits[j] - m) - log_s;
        p[j] = p[j] / s;
    }
    float plp = 0.0f;
    for (std::size_t j = 0; j < n_actions; ++j) plp += p[j] * lp[j];
    out.entropy[i] = -plp;

    std::size_t a = b.actions[i];
    float log_ratio = lp[a] - b.old_log_probs[i];
    float ratio = std::exp(log_ratio);
    out.log_ratio[i] = log_ratio;
    out.ratio[i] = ratio;

    float lo = 1.0f - c.clip_eps;
    float hi = 1.0f + c.clip_eps;
    float neg_adv = -b.advantages[i];
    float unclipped = neg_adv * ratio;
    float clipped = neg_adv * clamp_ordered(ratio, lo, hi, order);
    bool take_clipped = unclipped < clipped;
    out.policy_term[i] = take_clipped ? clipped : unclipped;
    float d_ratio = (take_clipped && !clamp_passes(ratio, lo, hi)) ? 0.0f : neg_adv * g.policy;
    float d_new_log_prob = d_ratio * ratio;

    // d loss / d logits: the entropy through probs and log-probs, the ratio through the chosen log-prob.
    // Entropy = -sum p*lp, so d/dp_j = -g.entropy * lp_j and d/dlp_j = -g.entropy * p_j.
    float sum_p_dp = 0.0f;
    float sum_dlp = 0.0f;
    for (std::size_t j = 0; j < n_actions; ++j) {
        float dp = -g.entropy * lp[j];
        float dlp = -g.entropy * p[j] + (j == a ? d_new_log_prob : 0.0f);
        d_logits[j] = dlp;
        sum_p_dp += p[j] * dp;
        sum_dlp += dlp;
    }
    for (std::size_t j = 0; j < n_actions; ++j) {
        float dp = -g.entropy * lp[j];
        d_logits[j] = p[j] * (dp - sum_p_dp) + (d_logits[j] - p[j] * sum_dlp);
    }

    float diff = value - b.returns[i];
    float sq = diff * diff;
    if (c.clip_vloss) {
        float old = b.old_values[i];
        float delta = value - old;
        float v_clipped = old + clamp_ordered(delta, -c.clip_eps, c.clip_eps, order);
        float diff_c = v_clipped - b.returns[i];
        float sq_c = diff_c * diff_c;
        if (sq < sq_c) {
            out.value_term[i] = sq_c;
            d_value = clamp_passes(delta, -c.clip_eps, c.clip_eps) ? 2.0f * diff_c * g.value : 0.0f;
            return;
        }
    }
    out.value_term[i] = sq;
    d_value = 2.0f * diff * g.value;
}

void run_chunk(const Mlp& actor, const Mlp& critic, const PpoBatch& b, const PpoConfig& c, ClampOrder order,
               const MeanGrads& g, std::size_t begin, std::size_t end, RowValues& rows_out, float* actor_grad,
               float* critic_grad) {
    thread_local ChunkWork w;
    std::size_t rows = end - begin;
    std::size_t n_actions = actor.output_width();
    const float* x = b.obs.data() + begin * actor.input_width();
    actor.forward_train(x, rows, w.actor_trace);
    critic.forward_train(x, rows, w.critic_trace);
    w.d_logits.resize(rows * n_actions);
    w.d_values.resize(rows);
    w.log_probs.resize(n_actions);
    w.probs.resize(n_actions);
    const float* logits = w.actor_trace.output();
    const float* values = w.critic_trace.output();
    for (std::size_t r = 0; r < rows; ++r)
        row_terms(logits + r * n_actions, n_actions, begin + r, b, values[r], c, order, g, w.log_probs.data(),
                  w.probs.data(), w.d_logits.data() + r * n_actions, w.d_values[r], rows_out);
    actor.backward(x, rows, w.actor_trace, w.d_logits.data(), actor_grad);
    critic.backward(x, rows, w.critic_trace, w.d_values.data(), critic_grad);
}

float ordered_sum(const std::vector<float>& v) {
    float s = 0.0f;
    for (float x : v) s += x;
    return s;
}

}  // namespace

PpoStats ppo_objective(const Mlp& actor, const Mlp& critic, const PpoBatch& b, const PpoConfig& c, ClampOrder order,
                       PpoGradients& grads) {
    const std::size_t n = b.rows;
    const float count = static_cast<float>(n);
    const MeanGrads g{1.0f / count, (c.vf_coef * 0.5f) / count, (-c.ent_coef) / count};

    RowValues rows(n);
    const std::size_t pa = actor.parameter_count();
    const std::size_t pc = critic.parameter_count();
    const std::size_t chunk_rows = std::max(kMinChunkRows, (n + kMaxChunks - 1) / kMaxChunks);
    const std::size_t chunks = (n + chunk_rows - 1) / chunk_rows;
    // Every chunk writes the whole of its gradient, so the buffer is not cleared; it is kept per thread, so
    // repeated steps neither clear nor fault in a megabyte each.
    thread_local std::vector<float> partial_buffer;
    if (partial_buffer.size() < chunks * (pa + pc)) partial_buffer.resize(chunks * (pa + pc));
    float* const partial_data = partial_buffer.data();
    // From kMaxChunks chunks on, a chunk's rows grow with the batch: the pool weighs a chunk by its rows, so
    // that batches of different sizes keep predictions of their own.
    pool::parallel_for_weighted(chunks, 1, chunk_rows, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            float* part = partial_data + k * (pa + pc);
            run_chunk(actor, critic, b, c, order, g, k * chunk_rows, std::min(n, (k + 1) * chunk_rows), rows, part,
                      part + pa);
        }
    });

    // Chunk partials summed in chunk order.
    grads.actor.assign(partial_data, partial_data + pa);
    grads.critic.assign(partial_data + pa, partial_data + pa + pc);
    for (std::size_t k = 1; k < chunks; ++k) {
        const float* part = partial_data + k * (pa + pc);
        for (std::size_t i = 0; i < pa; ++i) grads.actor[i] += part[i];
        for (std::size_t i = 0; i < pc; ++i) grads.critic[i] += part[pa + i];
    }

    float policy_loss = ordered_sum(rows.policy_term) / count;
    float value_loss = (ordered_sum(rows.value_term) / count) * 0.5f;
    float entropy = ordered_sum(rows.entropy) / count;
    float kl_sum = -0.0f;
    std::size_t clipped = 0;
    for (std::size_t i = 0; i < n; ++i) {
        kl_sum = kl_sum + ((-1.0f + rows.ratio[i]) - rows.log_ratio[i]);
        if (std::fabs(-1.0f + rows.ratio[i]) > c.clip_eps) ++clipped;
    }
    float approx_kl = kl_sum / count;
    float clip_fraction = static_cast<float>(clipped) / count;
    return {{"policy_loss", policy_loss},
            {"value_loss", value_loss},
            {"entropy", entropy},
            {"approx_kl", approx_kl},
            {"clip_fraction", clip_fraction}};
}

}  // namespace vesk::nn
