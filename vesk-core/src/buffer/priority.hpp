// Sum and min trees over buffer slots, and the proportional prioritized replay buffer built on them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/core_error.hpp"
#include "common/large_pages.hpp"

namespace vesk::buffer {

// A column allocated once at full size and kept for the buffer's life.
template <class T>
using Column = std::vector<T, LargePageAllocator<T>>;

// Two complete binary trees in 1-based heap layout: node 1 is the root, node i has children 2i and 2i+1,
// and slot s is leaf leaf_count + s. Node 0 is unused.
// Invariant: every inner node of sum_tree is exactly sum_tree[2i] + sum_tree[2i+1] and every inner node
// of min_tree is fmin of its children, both recomputed from the children on each update (never adjusted
// by a difference), so no rounding error accumulates however long the tree lives.
// Leaves of never-written and padding slots hold 0.0 and +inf, so they add nothing and are never the minimum.
struct PriorityTree {
    std::uint64_t leaf_count = 1;  // smallest power of two >= max(capacity, 1)
    Column<double> sum_tree;  // 2 * leaf_count
    Column<double> min_tree;  // 2 * leaf_count

    double total() const { return sum_tree[1]; }
    double minimum() const { return min_tree[1]; }
    double leaf(std::uint64_t slot) const { return sum_tree[leaf_count + slot]; }
};

// A tree with room for `capacity` slots; a Buffer error when it cannot be allocated.
Result<PriorityTree> priority_tree_new(std::uint64_t capacity);

// Sets the leaf of `slot` (< leaf_count) to `value` and recomputes its ancestors up to the root.
void priority_tree_update(PriorityTree& tree, std::uint64_t slot, double value);

// priority_tree_update(tree, slots[k], pow(priorities[k], alpha)) for every k, with the same final tree:
// the leaves are written in order, then their ancestors are recomputed level by level across all slots.
void priority_tree_update_many(PriorityTree& tree, std::span<const std::uint64_t> slots,
                               std::span<const double> priorities, double alpha);

// For each target u, descends from the root (left when u < sum of the left child, else subtract it and go
// right) and writes the leaf's slot number. The descents advance level by level across all targets, so
// the loads of one level are independent and the next level's nodes are prefetched while the rest of the
// level runs.
void priority_tree_find(const PriorityTree& tree, std::span<const double> targets, std::span<std::uint64_t> slots);

// The proportional prioritized replay buffer: flat row-major columns like the transition ring, plus a
// priority tree whose leaf s holds pow(priority, alpha) of slot s.
struct PrioritizedBuffer {
    PriorityTree tree;
    Column<float> obs;             // capacity * obs_dim
    Column<float> next_obs;        // capacity * obs_dim
    Column<float> actions;         // capacity * act_dim
    Column<float> rewards;         // capacity
    Column<std::uint8_t> terminated;  // capacity, 0 or 1
    Column<std::uint8_t> truncated;   // capacity, 0 or 1
    std::uint64_t obs_dim = 0;
    std::uint64_t act_dim = 0;
    std::uint64_t capacity = 0;
    double alpha = 0.6;
    double beta = 0.4;
    std::uint64_t write_pos = 0;
    std::uint64_t count = 0;
};

// One prioritized sample of batch_size rows; element k of every column belongs to the k-th draw.
struct PrioritizedBatch {
    std::vector<float> obs;
    std::vector<float> next_obs;
    std::vector<float> actions;
    std::vector<float> rewards;
    std::vector<std::uint8_t> terminated;
    std::vector<std::uint8_t> truncated;
    std::vector<double> weights;
    std::vector<std::uint64_t> indices;
    std::uint64_t obs_dim = 0;
    std::uint64_t act_dim = 0;
    std::uint64_t batch_size = 0;
};

// Allocates every column at full size, zero-filled; a Buffer error when the sizes overflow or cannot be
// allocated.
Result<PrioritizedBuffer> prioritized_new(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim,
                                          double alpha, double beta);

// Checks (first failure wins, nothing changed): priority < 0, priority NaN, obs, next_obs and action
// lengths, capacity 0. Then writes row write_pos and its leaf pow(priority, alpha).
Status prioritized_push(PrioritizedBuffer& buf, std::span<const float> obs, std::span<const float> next_obs,
                        std::span<const float> action, float reward, double priority, bool terminated,
                        bool truncated);

// Sets the leaf of each indices[k] to pow(priorities[k], alpha), in order. Different lengths or a NaN
// priority anywhere change nothing; a negative priority or an index >= count stops at that pair, the
// pairs before it staying applied.
Status prioritized_update_priorities(PrioritizedBuffer& buf, std::span<const std::uint64_t> indices,
                                     std::span<const double> priorities);

// Stratified proportional sample of batch_size rows with importance weights; reads only.
Result<PrioritizedBatch> prioritized_sample(const PrioritizedBuffer& buf, std::uint64_t batch_size,
                                            std::uint64_t seed);

}  // namespace vesk::buffer
