// Sum and min trees over buffer slots, and the proportional prioritized replay buffer built on them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "buffer/ringbuf.hpp"
#include "common/core_error.hpp"
#include "common/state.hpp"
#include "common/uninit_vector.hpp"
#include "common/zeroed_array.hpp"

namespace vesk::buffer {

// Two complete binary trees in 1-based heap layout: node 1 is the root, node i has children 2i and 2i+1,
// and slot s is leaf leaf_count + s (node 0 is unused; with one leaf the leaf is the root).
// Invariant: every inner node of the sum tree is exactly sum[2i] + sum[2i+1] and every inner node of the
// min tree the NaN-ignoring minimum of its children, both recomputed from the children on each update
// (never adjusted by a difference), so no rounding error accumulates however long the tree lives.
// Leaves of never-written and padding slots hold 0.0 and +inf: they add nothing and are never the minimum.
class PriorityTree {
public:
    // leaf_count = the smallest power of two >= max(capacity, 1). A Buffer error when the trees cannot be
    // addressed; throws std::bad_alloc when they cannot be allocated.
    static Result<PriorityTree> create(std::uint64_t capacity);

    // Sets the leaf of `slot` (< leaf_count) to `value` and recomputes its ancestors up to the root.
    void update(std::uint64_t slot, double value);
    // update(slots[k], pow(priorities[k], alpha)) for every k in order, leaving the same tree: the leaves are
    // written in order, then their ancestors are recomputed level by level across all slots, so the loads of
    // one level overlap in memory instead of waiting on each other.
    void update_many(std::span<const std::uint64_t> slots, std::span<const double> priorities, double alpha);
    // For each target u: from the root, go left when u < the left child's sum, else subtract that sum and go
    // right; write the leaf's slot number. The descents advance level by level across all targets, and each
    // one prefetches the node it reads at the next level while the rest of the level runs.
    void find(std::span<const double> targets, std::span<std::uint64_t> slots) const;

    // A tree for `capacity` slots whose first leaves are `leaves` (the rest unwritten), every inner node computed
    // from its children as update() would leave it. A Buffer error as create; leaves.size() <= capacity.
    static Result<PriorityTree> from_leaves(std::uint64_t capacity, std::span<const double> leaves);

    std::uint64_t leaf_count() const { return leaf_count_; }
    double total() const { return sum_[1]; }
    double minimum() const { return min_[1]; }
    double leaf(std::uint64_t slot) const { return sum_[leaf_count_ + slot]; }
    // All 2 * leaf_count nodes of each tree, node 0 included.
    std::span<const double> sum_nodes() const { return sum_.span(); }
    std::span<const double> min_nodes() const { return min_.span(); }

private:
    explicit PriorityTree(std::uint64_t leaf_count);

    std::uint64_t leaf_count_;
    ZeroedArray<double> sum_;
    ZeroedArray<double> min_;
};

// One prioritized sample: the six row columns (no extra columns), then a float64 importance weight and
// the slot number of every row. Element k of every column belongs to the k-th draw.
struct PrioritizedBatch {
    SampledBatch rows;
    UninitVector<double> weights;
    UninitVector<std::uint64_t> indices;
};

// Proportional prioritized replay: a transition ring for the rows (it never has extra columns) and a
// priority tree whose leaf s holds pow(priority, alpha) of ring slot s. Not synchronised: one writer at a
// time; the const members only read.
class PrioritizedReplayBuffer {
public:
    // A Buffer error when a column size overflows; std::bad_alloc when the columns cannot be allocated.
    static Result<PrioritizedReplayBuffer> create(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim,
                                                  double alpha, double beta);

    // Checks in order, the first failure changing nothing: priority < 0, the obs, next_obs and action
    // lengths, priority NaN, capacity 0. Then writes row write_pos and its leaf pow(priority, alpha).
    Status push(std::span<const float> obs, std::span<const float> next_obs, std::span<const float> action,
                float reward, double priority, bool terminated, bool truncated);

    // Sets the leaf of each indices[k] to pow(priorities[k], alpha), in order. Different lengths change
    // nothing; a negative priority or an index >= count ends the call at that pair, the pairs before it
    // staying applied; a NaN priority in a pair before that point changes nothing.
    Status update_priorities(std::span<const std::uint64_t> indices, std::span<const double> priorities);

    // batch_size rows, row k drawn with one 64-bit output inside the k-th of batch_size equal strata of the
    // total priority, with importance weights (exponent beta) normalised by the smallest priority's weight.
    // Errors: empty buffer, batch_size > count, and (for batch_size >= 1) a total that is not positive and
    // finite.
    Result<PrioritizedBatch> sample(std::uint64_t batch_size, std::uint64_t seed) const;

    void set_beta(double beta) { beta_ = beta; }

    // State: the ring's keys without columns, "alpha" (configuration), "beta" and "priorities" (float64, one per
    // row: the trees' leaves, pow(priority, alpha)). The trees are rebuilt from the leaves; a NaN or negative
    // leaf, a NaN alpha or beta is refused.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer& w) const;
    void save_state(state::Writer& w) const;
    static PrioritizedReplayBuffer load_state(state::Reader& r);

    const PriorityTree& tree() const { return tree_; }
    const RingBuffer& ring() const { return ring_; }
    std::uint64_t count() const { return ring_.count(); }
    double alpha() const { return alpha_; }
    double beta() const { return beta_; }

private:
    PrioritizedReplayBuffer(PriorityTree tree, RingBuffer ring, double alpha, double beta)
        : tree_(std::move(tree)), ring_(std::move(ring)), alpha_(alpha), beta_(beta) {}

    PriorityTree tree_;
    RingBuffer ring_;
    double alpha_;
    double beta_;
};

}  // namespace vesk::buffer
