// Sum/min priority trees and the proportional prioritized replay buffer.
#include "buffer/priority.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "buffer/row_check.hpp"
#include "common/debug_assert.hpp"
#include "common/float_text.hpp"
#include "common/rng.hpp"

namespace vesk::buffer {
namespace {

using std::to_string;

// Descents and updates run over blocks of this many slots at a time (their state lives on the stack).
constexpr std::size_t kBlock = 256;

// NaN-ignoring minimum, as std::fmin: if one operand is NaN the other is taken. Inlined, and branch-free
// apart from the NaN test (`a < b ? a : b` is one minsd), because the smaller child is unpredictable.
inline double nan_min(double a, double b) { return b != b ? a : (a < b ? a : b); }

// Equal as tree values: the same number, or both NaN.
inline bool same_value(double a, double b) { return a == b || (a != a && b != b); }

// The tree invariant along the path from node i to the root: each node is exactly the sum, and the
// NaN-ignoring minimum, of its children.
void check_path(const double* sum, const double* min, std::uint64_t i) {
    for (i >>= 1; i >= 1; i >>= 1) {
        VESK_DEBUG_ASSERT(
            same_value(sum[i], sum[2 * i] + sum[2 * i + 1]) && same_value(min[i], nan_min(min[2 * i], min[2 * i + 1])),
            "priority tree node " + std::to_string(i) + " differs from its children");
    }
}

}  // namespace

PriorityTree::PriorityTree(std::uint64_t leaf_count)
    : leaf_count_(leaf_count), sum_(2 * leaf_count), min_(2 * leaf_count) {
    std::fill(min_.data(), min_.data() + min_.size(), std::numeric_limits<double>::infinity());
}

Result<PriorityTree> PriorityTree::create(std::uint64_t capacity) {
    // Each tree holds 2 * leaf_count doubles, which must stay addressable.
    constexpr std::uint64_t kMaxLeaves = std::uint64_t{1} << 58;
    if (capacity > kMaxLeaves)
        return CoreError::buffer("capacity " + to_string(capacity) + " is too large for a priority tree");
    return PriorityTree(std::bit_ceil(std::max<std::uint64_t>(capacity, 1)));
}

Result<PriorityTree> PriorityTree::from_leaves(std::uint64_t capacity, std::span<const double> leaves) {
    auto made = create(capacity);
    if (!made) return made;
    PriorityTree& t = made.value();
    double* sum = t.sum_.data();
    double* min = t.min_.data();
    std::copy(leaves.begin(), leaves.end(), sum + t.leaf_count_);
    std::copy(leaves.begin(), leaves.end(), min + t.leaf_count_);
    for (std::uint64_t i = t.leaf_count_ - 1; i >= 1; --i) {
        sum[i] = sum[2 * i] + sum[2 * i + 1];
        min[i] = nan_min(min[2 * i], min[2 * i + 1]);
    }
    return made;
}

void PriorityTree::update(std::uint64_t slot, double value) {
    double* sum = sum_.data();
    double* min = min_.data();
    std::uint64_t i = leaf_count_ + slot;
    sum[i] = value;
    min[i] = value;
    while (i >= 2) {
        i >>= 1;
        sum[i] = sum[2 * i] + sum[2 * i + 1];
        min[i] = nan_min(min[2 * i], min[2 * i + 1]);
    }
}

void PriorityTree::update_many(std::span<const std::uint64_t> slots, std::span<const double> priorities, double alpha) {
    double* sum = sum_.data();
    double* min = min_.data();
    std::uint64_t node[kBlock];
    double value[kBlock];
    for (std::size_t base = 0; base < slots.size(); base += kBlock) {
        const std::size_t m = std::min(kBlock, slots.size() - base);
        // The leaves' lines arrive while the powers are computed.
        for (std::size_t r = 0; r < m; ++r) {
            node[r] = leaf_count_ + slots[base + r];
            __builtin_prefetch(sum + node[r], 1);
            __builtin_prefetch(min + node[r], 1);
        }
        for (std::size_t r = 0; r < m; ++r) value[r] = std::pow(priorities[base + r], alpha);
        // Leaves in pair order, so a slot named twice keeps its later value.
        for (std::size_t r = 0; r < m; ++r) {
            sum[node[r]] = value[r];
            min[node[r]] = value[r];
            __builtin_prefetch(sum + (node[r] >> 1), 1);
            __builtin_prefetch(min + (node[r] >> 1), 1);
        }
        // An inner node is a function of its children alone, so recomputing the ancestors once per level,
        // after all leaves are written, leaves the tree one pass per pair would (a node shared by two
        // pairs is merely recomputed twice).
        for (std::uint64_t width = leaf_count_; width > 1; width >>= 1) {
            for (std::size_t r = 0; r < m; ++r) {
                const std::uint64_t i = node[r] >> 1;
                sum[i] = sum[2 * i] + sum[2 * i + 1];
                min[i] = nan_min(min[2 * i], min[2 * i + 1]);
                node[r] = i;
                __builtin_prefetch(sum + (i >> 1), 1);
                __builtin_prefetch(min + (i >> 1), 1);
            }
        }
        for (std::size_t r = 0; r < m; ++r) check_path(sum, min, leaf_count_ + slots[base + r]);
    }
}

void PriorityTree::find(std::span<const double> targets, std::span<std::uint64_t> slots) const {
    const double* sum = sum_.data();
    std::uint64_t node[kBlock];
    double u[kBlock];
    for (std::size_t base = 0; base < targets.size(); base += kBlock) {
        const std::size_t m = std::min(kBlock, targets.size() - base);
        for (std::size_t r = 0; r < m; ++r) {
            node[r] = 1;
            u[r] = targets[base + r];
        }
        for (std::uint64_t width = 1; width < leaf_count_; width <<= 1) {
            // After the last level the node is a leaf, whose value the caller reads next.
            const bool last = (width << 1) >= leaf_count_;
            for (std::size_t r = 0; r < m; ++r) {
                const std::uint64_t left = 2 * node[r];
                const double s = sum[left];
                // Branch-free: the direction is a coin flip the predictor cannot learn. The sums are finite
                // whenever the caller descends, so subtracting s * 0.0 leaves u unchanged.
                const bool right = !(u[r] < s);
                u[r] -= s * static_cast<double>(right);
                node[r] = left + right;
                __builtin_prefetch(sum + (last ? node[r] : 2 * node[r]));
            }
        }
        for (std::size_t r = 0; r < m; ++r) slots[base + r] = node[r] - leaf_count_;
    }
}

Result<PrioritizedReplayBuffer> PrioritizedReplayBuffer::create(std::uint64_t capacity, std::uint64_t obs_dim,
                                                                std::uint64_t act_dim, double alpha, double beta) {
    auto ring = RingBuffer::create(capacity, obs_dim, act_dim);
    if (!ring) return ring.take_error();
    auto tree = PriorityTree::create(capacity);
    if (!tree) return tree.take_error();
    return PrioritizedReplayBuffer(std::move(tree).value(), std::move(ring).value(), alpha, beta);
}

Status PrioritizedReplayBuffer::push(std::span<const float> obs, std::span<const float> next_obs,
                                     std::span<const float> action, float reward, double priority, bool terminated,
                                     bool truncated) {
    if (priority < 0) return CoreError::buffer("priority must be non-negative");
    if (auto st = check_row_lengths(obs.size(), next_obs.size(), action.size(), ring_.obs_dim(), ring_.act_dim()); !st)
        return st;
    // A NaN leaf would make the total NaN and every later sample meaningless. Refused only once the row
    // is otherwise acceptable, so every other error is reported as it would be without this check.
    if (std::isnan(priority)) return CoreError::buffer("priority must not be NaN");
    const std::uint64_t slot = ring_.write_pos();
    Status pushed = ring_.push(obs, next_obs, reward, action, terminated, truncated);
    if (!pushed) return pushed;
    tree_.update(slot, std::pow(priority, alpha_));
    return {};
}

Status PrioritizedReplayBuffer::update_priorities(std::span<const std::uint64_t> indices,
                                                  std::span<const double> priorities) {
    if (indices.size() != priorities.size()) return CoreError::buffer("indices and priorities must have same length");
    // The pairs before the first failing one are applied, the rest are not. A NaN priority in a pair that
    // would be applied refuses the whole call instead: nothing has been written when it is found.
    std::size_t valid = 0;
    std::optional<CoreError> failure;
    for (; valid < indices.size(); ++valid) {
        if (priorities[valid] < 0) {
            failure = CoreError::buffer("priority must be non-negative");
            break;
        }
        if (indices[valid] >= count()) {
            failure = CoreError::buffer("index " + to_string(indices[valid]) + " >= buffer len " + to_string(count()));
            break;
        }
        if (std::isnan(priorities[valid])) return CoreError::buffer("priority must not be NaN");
    }
    tree_.update_many(indices.first(valid), priorities.first(valid), alpha_);
    if (failure) return std::move(*failure);
    return {};
}

Result<PrioritizedBatch> PrioritizedReplayBuffer::sample(std::uint64_t batch_size, std::uint64_t seed) const {
    const std::uint64_t n = count();
    if (n == 0) return CoreError::buffer("cannot sample from empty buffer");
    if (batch_size > n)
        return CoreError::buffer("batch_size " + to_string(batch_size) + " > buffer len " + to_string(n));

    const double total = tree_.total();
    const double m = tree_.minimum();
    const double nf = static_cast<double>(n);
    double p_min;
    if (total == 0.0)
        p_min = 1.0;
    else if (std::isfinite(m) && m > 0.0)
        p_min = m / total;
    else
        p_min = 1.0 / nf;
    const double max_weight = std::pow(p_min * nf, -beta_);

    PrioritizedBatch out;
    if (batch_size == 0) {
        out.rows = ring_.gather({});
        return out;
    }
    // The strata of a zero, NaN or infinite total have no finite width: no row can be drawn.
    if (!(total > 0.0) || !std::isfinite(total))
        return CoreError::buffer("cannot sample: total priority is " + float_text(total));

    // One 64-bit output per row, inside its own stratum; the targets wait in `weights`.
    out.weights = uninit_vector<double>(batch_size);
    out.indices = uninit_vector<std::uint64_t>(batch_size);
    Rng rng(seed);
    const double seg = total / static_cast<double>(batch_size);
    for (std::size_t k = 0; k < batch_size; ++k) {
        const double lo = seg * static_cast<double>(k);
        const double hi = seg * static_cast<double>(k + 1);
        out.weights[k] = nan_min(rng.uniform_f64(lo, hi), total - 1e-12);
    }
    tree_.find(out.weights, out.indices);
    for (std::size_t k = 0; k < batch_size; ++k) {
        const std::uint64_t slot = std::min(out.indices[k], n - 1);
        out.indices[k] = slot;
        out.weights[k] = std::pow((tree_.leaf(slot) / total) * nf, -beta_) / max_weight;
    }
    out.rows = ring_.gather(out.indices);
    return out;
}

void PrioritizedReplayBuffer::save_config(state::Writer& w) const {
    ring_.save_config(w);
    w.scalar<double>("alpha", alpha_);
}

void PrioritizedReplayBuffer::save_state(state::Writer& w) const {
    ring_.save_state(w, false);
    w.scalar<double>("beta", beta_);
    std::span<double> leaves = w.array<double>("priorities", {count()});
    for (std::uint64_t s = 0; s < leaves.size(); ++s) leaves[s] = tree_.leaf(s);
}

PrioritizedReplayBuffer PrioritizedReplayBuffer::load_state(state::Reader& r) {
    RingBuffer ring = RingBuffer::load_state(r, false);
    const auto alpha = r.scalar<double>("alpha");
    const auto beta = r.scalar<double>("beta");
    if (std::isnan(alpha)) r.invalid("alpha", "is NaN");
    if (std::isnan(beta)) r.invalid("beta", "is NaN");
    const UninitVector<double> leaves = r.vector<double>("priorities", {ring.count()});
    for (double p : leaves)
        if (!(p >= 0.0)) r.invalid("priorities", "holds " + float_text(p) + ": a priority is a number >= 0");
    auto tree = PriorityTree::from_leaves(ring.capacity(), leaves);
    if (!tree) r.invalid("capacity", "does not fit: " + tree.error().display());
    return PrioritizedReplayBuffer(std::move(tree).value(), std::move(ring), alpha, beta);
}

}  // namespace vesk::buffer
