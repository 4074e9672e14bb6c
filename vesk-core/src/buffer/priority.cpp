// Sum/min priority trees and the proportional prioritized replay buffer.
#include "buffer/priority.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/checked.hpp"
#include "common/float_text.hpp"
#include "common/rng.hpp"

namespace vesk::buffer {
namespace {

using std::to_string;

CoreError too_large(std::uint64_t capacity) {
    return CoreError::buffer("capacity " + to_string(capacity) + " is too large to allocate");
}

// NaN-ignoring minimum, as std::fmin: if one operand is NaN the other is taken. Inlined, and branch-free
// apart from the NaN test (`a < b ? a : b` is one minsd), because the smaller child is unpredictable.
inline double nan_min(double a, double b) { return b != b ? a : (a < b ? a : b); }

// Copies row `slot` of a column of width `dim` to the end of `out` at row `row`.
template <class T>
void copy_row(const Column<T>& column, std::uint64_t dim, std::uint64_t slot, T* out, std::uint64_t row) {
    if (dim != 0) std::memcpy(out + row * dim, column.data() + slot * dim, dim * sizeof(T));
}

}  // namespace

Result<PriorityTree> priority_tree_new(std::uint64_t capacity) {
    // 2 * leaf_count doubles per tree must stay addressable.
    constexpr std::uint64_t kMaxLeaves = std::uint64_t{1} << 58;
    if (capacity > kMaxLeaves) return too_large(capacity);
    PriorityTree tree;
    tree.leaf_count = std::bit_ceil(std::max<std::uint64_t>(capacity, 1));
    try {
        tree.sum_tree.assign(2 * tree.leaf_count, 0.0);
        tree.min_tree.assign(2 * tree.leaf_count, std::numeric_limits<double>::infinity());
    } catch (const std::bad_alloc&) {
        return too_large(capacity);
    } catch (const std::length_error&) {
        return too_large(capacity);
    }
    return tree;
}

void priority_tree_update(PriorityTree& tree, std::uint64_t slot, double value) {
    double* sum = tree.sum_tree.data();
    double* min = tree.min_tree.data();
    std::uint64_t i = tree.leaf_count + slot;
    sum[i] = value;
    min[i] = value;
    while (i >= 2) {
        i >>= 1;
        sum[i] = sum[2 * i] + sum[2 * i + 1];
        min[i] = nan_min(min[2 * i], min[2 * i + 1]);
    }
}

void priority_tree_find(const PriorityTree& tree, std::span<const double> targets, std::span<std::uint64_t> slots) {
    const double* sum = tree.sum_tree.data();
    const std::uint64_t leaves = tree.leaf_count;
    constexpr std::size_t kBlock = 256;
    std::uint64_t node[kBlock];
    double u[kBlock];
    for (std::size_t base = 0; base < targets.size(); base += kBlock) {
        const std::size_t m = std::min(kBlock, targets.size() - base);
        for (std::size_t r = 0; r < m; ++r) {
            node[r] = 1;
            u[r] = targets[base + r];
        }
        for (std::uint64_t width = 1; width < leaves; width <<= 1) {
            // After the last level the node is a leaf, whose value the caller reads next.
            const bool last = (width << 1) >= leaves;
            for (std::size_t r = 0; r < m; ++r) {
                const std::uint64_t left = 2 * node[r];
                const double s = sum[left];
                // Branch-free: the direction is a coin flip the predictor cannot learn. All sums are
                // finite here, so subtracting s * 0.0 leaves u unchanged.
                const bool right = !(u[r] < s);
                u[r] -= s * static_cast<double>(right);
                node[r] = left + right;
                __builtin_prefetch(sum + (last ? node[r] : 2 * node[r]));
            }
        }
        for (std::size_t r = 0; r < m; ++r) slots[base + r] = node[r] - leaves;
    }
}

void priority_tree_update_many(PriorityTree& tree, std::span<const std::uint64_t> slots,
                               std::span<const double> priorities, double alpha) {
    double* sum = tree.sum_tree.data();
    double* min = tree.min_tree.data();
    const std::uint64_t leaves = tree.leaf_count;
    constexpr std::size_t kBlock = 256;
    std::uint64_t node[kBlock];
    double value[kBlock];
    for (std::size_t base = 0; base < slots.size(); base += kBlock) {
        const std::size_t m = std::min(kBlock, slots.size() - base);
        // The leaves' lines arrive while the powers are computed.
        for (std::size_t r = 0; r < m; ++r) {
            node[r] = leaves + slots[base + r];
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
        // Parents level by level: an inner node depends only on its children, so recomputing a node twice
        // (two pairs under one parent) gives the value one pass per pair would, and the recomputations of
        // one level are independent loads that overlap in memory.
        for (std::uint64_t width = leaves; width > 1; width >>= 1) {
            for (std::size_t r = 0; r < m; ++r) {
                const std::uint64_t i = node[r] >> 1;
                sum[i] = sum[2 * i] + sum[2 * i + 1];
                min[i] = nan_min(min[2 * i], min[2 * i + 1]);
                node[r] = i;
                __builtin_prefetch(sum + (i >> 1), 1);
                __builtin_prefetch(min + (i >> 1), 1);
            }
        }
    }
}

Result<PrioritizedBuffer> prioritized_new(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim,
                                          double alpha, double beta) {
    auto obs_len = checked_mul(capacity, obs_dim);
    auto act_len = checked_mul(capacity, act_dim);
    if (!obs_len || !act_len) return too_large(capacity);
    auto tree = priority_tree_new(capacity);
    if (!tree) return tree.take_error();
    PrioritizedBuffer buf;
    buf.tree = std::move(tree).value();
    try {
        buf.obs.assign(*obs_len, 0.0f);
        buf.next_obs.assign(*obs_len, 0.0f);
        buf.actions.assign(*act_len, 0.0f);
        buf.rewards.assign(capacity, 0.0f);
        buf.terminated.assign(capacity, 0);
        buf.truncated.assign(capacity, 0);
    } catch (const std::bad_alloc&) {
        return too_large(capacity);
    } catch (const std::length_error&) {
        return too_large(capacity);
    }
    buf.obs_dim = obs_dim;
    buf.act_dim = act_dim;
    buf.capacity = capacity;
    buf.alpha = alpha;
    buf.beta = beta;
    return buf;
}

Status prioritized_push(PrioritizedBuffer& buf, std::span<const float> obs, std::span<const float> next_obs,
                        std::span<const float> action, float reward, double priority, bool terminated,
                        bool truncated) {
    if (priority < 0) return CoreError::buffer("priority must be non-negative");
    // A NaN leaf would make the total NaN and every later sample meaningless.
    if (std::isnan(priority)) return CoreError::buffer("priority must not be NaN");
    if (obs.size() != buf.obs_dim)
        return CoreError::shape_mismatch("obs_dim=" + to_string(buf.obs_dim), "obs.len()=" + to_string(obs.size()));
    if (next_obs.size() != buf.obs_dim)
        return CoreError::shape_mismatch("obs_dim=" + to_string(buf.obs_dim),
                                         "next_obs.len()=" + to_string(next_obs.size()));
    if (action.size() != buf.act_dim)
        return CoreError::shape_mismatch("act_dim=" + to_string(buf.act_dim),
                                         "action.len()=" + to_string(action.size()));
    if (buf.capacity == 0) return CoreError::buffer("cannot push into a buffer of capacity 0");

    const std::uint64_t p = buf.write_pos;
    if (buf.obs_dim != 0) {
        std::memcpy(buf.obs.data() + p * buf.obs_dim, obs.data(), buf.obs_dim * sizeof(float));
        std::memcpy(buf.next_obs.data() + p * buf.obs_dim, next_obs.data(), buf.obs_dim * sizeof(float));
    }
    if (buf.act_dim != 0)
        std::memcpy(buf.actions.data() + p * buf.act_dim, action.data(), buf.act_dim * sizeof(float));
    buf.rewards[p] = reward;
    buf.terminated[p] = terminated ? 1 : 0;
    buf.truncated[p] = truncated ? 1 : 0;
    priority_tree_update(buf.tree, p, std::pow(priority, buf.alpha));
    buf.write_pos = p + 1 == buf.capacity ? 0 : p + 1;
    if (buf.count < buf.capacity) ++buf.count;
    return {};
}

Status prioritized_update_priorities(PrioritizedBuffer& buf, std::span<const std::uint64_t> indices,
                                     std::span<const double> priorities) {
    if (indices.size() != priorities.size())
        return CoreError::buffer("indices and priorities must have same length");
    for (double p : priorities)
        if (std::isnan(p)) return CoreError::buffer("priority must not be NaN");
    // Pairs before the first failing one are applied, the rest are not.
    std::size_t applied = 0;
    std::optional<CoreError> failure;
    for (; applied < indices.size(); ++applied) {
        if (priorities[applied] < 0) {
            failure = CoreError::buffer("priority must be non-negative");
            break;
        }
        if (indices[applied] >= buf.count) {
            failure = CoreError::buffer("index " + to_string(indices[applied]) + " >= buffer len " +
                                        to_string(buf.count));
            break;
        }
    }
    priority_tree_update_many(buf.tree, indices.first(applied), priorities.first(applied), buf.alpha);
    if (failure) return std::move(*failure);
    return {};
}

Result<PrioritizedBatch> prioritized_sample(const PrioritizedBuffer& buf, std::uint64_t batch_size,
                                            std::uint64_t seed) {
    const std::uint64_t n = buf.count;
    if (n == 0) return CoreError::buffer("cannot sample from empty buffer");
    if (batch_size > n)
        return CoreError::buffer("batch_size " + to_string(batch_size) + " > buffer len " + to_string(n));

    const double total = buf.tree.total();
    const double m = buf.tree.minimum();
    const double nf = static_cast<double>(n);
    double p_min;
    if (total == 0.0)
        p_min = 1.0;
    else if (std::isfinite(m) && m > 0.0)
        p_min = m / total;
    else
        p_min = 1.0 / nf;
    const double max_weight = std::pow(p_min * nf, -buf.beta);

    const std::uint64_t b = batch_size;
    PrioritizedBatch out;
    out.obs_dim = buf.obs_dim;
    out.act_dim = buf.act_dim;
    if (b == 0) return out;
    // Strata of a zero, NaN or infinite total have no finite width: no row can be drawn.
    if (!(total > 0.0) || !std::isfinite(total))
        return CoreError::buffer("cannot sample: total priority is " + float_text(total));

    // b <= count, so every size below is bounded by a column that already exists.
    try {
        out.obs.resize(b * buf.obs_dim);
        out.next_obs.resize(b * buf.obs_dim);
        out.actions.resize(b * buf.act_dim);
        out.rewards.resize(b);
        out.terminated.resize(b);
        out.truncated.resize(b);
        out.weights.resize(b);
        out.indices.resize(b);
    } catch (const std::bad_alloc&) {
        return CoreError::buffer("batch_size " + to_string(b) + " is too large to allocate");
    }

    // One 64-bit draw per row, inside its own stratum of the total; the targets wait in `weights`.
    Rng rng(seed);
    const double seg = total / static_cast<double>(b);
    for (std::uint64_t k = 0; k < b; ++k) {
        const double lo = seg * static_cast<double>(k);
        const double hi = seg * static_cast<double>(k + 1);
        out.weights[k] = nan_min(rng.uniform_f64(lo, hi), total - 1e-12);
    }
    priority_tree_find(buf.tree, out.weights, out.indices);

    // The rows are scattered over large columns: request every row's lines before the first copy.
    for (std::uint64_t k = 0; k < b; ++k) {
        const std::uint64_t slot = std::min(out.indices[k], n - 1);
        out.indices[k] = slot;
        __builtin_prefetch(buf.obs.data() + slot * buf.obs_dim);
        __builtin_prefetch(buf.next_obs.data() + slot * buf.obs_dim);
        __builtin_prefetch(buf.actions.data() + slot * buf.act_dim);
        __builtin_prefetch(buf.rewards.data() + slot);
        __builtin_prefetch(buf.terminated.data() + slot);
        __builtin_prefetch(buf.truncated.data() + slot);
    }
    for (std::uint64_t k = 0; k < b; ++k) {
        const std::uint64_t slot = out.indices[k];
        copy_row(buf.obs, buf.obs_dim, slot, out.obs.data(), k);
        copy_row(buf.next_obs, buf.obs_dim, slot, out.next_obs.data(), k);
        copy_row(buf.actions, buf.act_dim, slot, out.actions.data(), k);
        out.rewards[k] = buf.rewards[slot];
        out.terminated[k] = buf.terminated[slot];
        out.truncated[k] = buf.truncated[slot];
        out.weights[k] = std::pow((buf.tree.leaf(slot) / total) * nf, -buf.beta) / max_weight;
    }
    out.batch_size = b;
    return out;
}

}  // namespace vesk::buffer
