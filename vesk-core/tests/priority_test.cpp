// Priority trees and the prioritized buffer, against linear-scan references over the leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "buffer/priority.hpp"
#include "common/rng.hpp"

namespace {

using vesk::buffer::PrioritizedBatch;
using vesk::buffer::PrioritizedReplayBuffer;
using vesk::buffer::PriorityTree;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PriorityTree make_tree(std::uint64_t capacity) {
    auto t = PriorityTree::create(capacity);
    EXPECT_TRUE(t.ok());
    return std::move(t).value();
}

PrioritizedReplayBuffer make_buffer(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim,
                                    double alpha = 0.6, double beta = 0.4) {
    auto b = PrioritizedReplayBuffer::create(capacity, obs_dim, act_dim, alpha, beta);
    EXPECT_TRUE(b.ok());
    return std::move(b).value();
}

template <class T>
std::vector<T> copy_of(std::span<const T> s) {
    return {s.begin(), s.end()};
}

// Pushes a row whose obs values encode the push number, so sampled rows can be traced to their push.
vesk::Status push_tagged(PrioritizedReplayBuffer& buf, int tag, double priority) {
    std::vector<float> obs(buf.ring().obs_dim()), next(buf.ring().obs_dim()), act(buf.ring().act_dim());
    for (std::size_t j = 0; j < obs.size(); ++j) {
        obs[j] = static_cast<float>(tag * 10 + static_cast<int>(j));
        next[j] = -obs[j];
    }
    for (std::size_t j = 0; j < act.size(); ++j) act[j] = static_cast<float>(tag) + 0.5f;
    return buf.push(obs, next, act, static_cast<float>(tag), priority, tag % 2 == 0, tag % 3 == 0);
}

// The slot a target falls in, by a linear scan of running sums over the leaves.
std::uint64_t scan_slot(const PriorityTree& t, std::uint64_t n, double u) {
    double acc = 0.0;
    for (std::uint64_t s = 0; s < n; ++s) {
        acc += t.leaf(s);
        if (u < acc) return s;
    }
    return n - 1;
}

TEST(PriorityTree, LeafCountAndInitialNodes) {
    const std::uint64_t cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {5, 8}, {8, 8}, {9, 16}, {1000, 1024}};
    for (auto [capacity, leaves] : cases) {
        PriorityTree t = make_tree(capacity);
        EXPECT_EQ(t.leaf_count(), leaves) << capacity;
        ASSERT_EQ(t.sum_nodes().size(), 2 * leaves);
        for (std::size_t i = 1; i < t.sum_nodes().size(); ++i) {
            EXPECT_EQ(t.sum_nodes()[i], 0.0);
            EXPECT_EQ(t.min_nodes()[i], kInf);
        }
    }
    EXPECT_FALSE(PriorityTree::create(std::uint64_t{1} << 62).ok());
}

// After a long run of random updates every inner node is exactly the sum (and NaN-ignoring minimum) of its
// children: a tree that adjusted its ancestors by differences would drift here.
TEST(PriorityTree, InnerNodesStayExactOverLongRuns) {
    PriorityTree t = make_tree(1000);
    vesk::Rng rng(7);
    for (int step = 0; step < 200000; ++step) {
        const std::uint64_t slot = rng.below(1000);
        double v = rng.uniform_f64(0.0, 1e3) * (rng.below(4) == 0 ? 1e-9 : 1.0);
        if (step % 9973 == 0) v = 0.0;
        t.update(slot, v);
    }
    t.update(3, kNaN);
    for (std::uint64_t i = 1; i < t.leaf_count(); ++i) {
        const double l = t.min_nodes()[2 * i], r = t.min_nodes()[2 * i + 1];
        const double want_min = std::isnan(l) ? r : std::isnan(r) ? l : (l < r ? l : r);
        ASSERT_TRUE(want_min == t.min_nodes()[i] || (std::isnan(want_min) && std::isnan(t.min_nodes()[i]))) << i;
    }
    EXPECT_FALSE(std::isnan(t.minimum()));
    t.update(3, 1.0);
    for (std::uint64_t i = 1; i < t.leaf_count(); ++i)
        ASSERT_EQ(t.sum_nodes()[i], t.sum_nodes()[2 * i] + t.sum_nodes()[2 * i + 1]) << i;
}

// The level-by-level batch update leaves exactly the tree that one update per pair leaves, duplicates and
// blocks of more than one batch included.
TEST(PriorityTree, BatchUpdateEqualsOneUpdatePerPair) {
    for (std::uint64_t capacity : {1u, 3u, 1000u, 70000u}) {
        PriorityTree batched = make_tree(capacity), single = make_tree(capacity);
        vesk::Rng rng(capacity + 1);
        std::vector<std::uint64_t> slots;
        std::vector<double> priorities;
        for (int k = 0; k < 600; ++k) {
            slots.push_back(rng.below(k % 3 == 0 ? 4 : capacity) % capacity);
            priorities.push_back(rng.uniform_f64(0.0, 5.0));
        }
        for (std::size_t k = 0; k < slots.size(); ++k) single.update(slots[k], std::pow(priorities[k], 0.6));
        batched.update_many(slots, priorities, 0.6);
        EXPECT_EQ(copy_of(batched.sum_nodes()), copy_of(single.sum_nodes())) << capacity;
        EXPECT_EQ(copy_of(batched.min_nodes()), copy_of(single.min_nodes())) << capacity;
    }
}

// Integer leaves keep every partial sum exact, so the descent must agree with the linear scan exactly,
// also for targets on a boundary and for blocks of more than one descent batch.
TEST(PriorityTree, DescentMatchesLinearScan) {
    for (std::uint64_t capacity : {1u, 2u, 5u, 300u, 4096u}) {
        PriorityTree t = make_tree(capacity);
        vesk::Rng rng(capacity);
        for (std::uint64_t s = 0; s < capacity; ++s) t.update(s, static_cast<double>(rng.below(5)));
        t.update(0, 1.0);
        std::vector<double> targets;
        for (int k = 0; k < 700; ++k) targets.push_back(rng.uniform_f64(0.0, t.total()));
        for (double b = 0.0; b < t.total(); b += 1.0) targets.push_back(b);
        std::vector<std::uint64_t> slots(targets.size());
        t.find(targets, slots);
        for (std::size_t k = 0; k < targets.size(); ++k)
            ASSERT_EQ(slots[k], scan_slot(t, capacity, targets[k])) << "capacity " << capacity << " u " << targets[k];
    }
}

// Rows, indices and weights of a sample against a reference built from the same generator stream: one
// 64-bit output per row inside its stratum, the slot by linear scan, weights min_leaf / leaf (alpha = beta = 1).
TEST(PrioritizedReplayBuffer, SampleMatchesStratifiedReference) {
    PrioritizedReplayBuffer buf = make_buffer(50, 3, 2, 1.0, 1.0);
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(push_tagged(buf, i, 1.0 + (i * 7) % 11).ok());
    ASSERT_EQ(buf.count(), 50u);
    for (std::uint64_t batch : {1u, 7u, 50u}) {
        auto got = buf.sample(batch, 1234);
        ASSERT_TRUE(got.ok());
        const PrioritizedBatch& b = got.value();
        ASSERT_EQ(b.rows.batch_size, batch);
        vesk::Rng rng(1234);
        const double total = buf.tree().total(), seg = total / static_cast<double>(batch);
        double min_leaf = kInf;
        for (std::uint64_t s = 0; s < 50; ++s) min_leaf = std::fmin(min_leaf, buf.tree().leaf(s));
        for (std::uint64_t k = 0; k < batch; ++k) {
            const double r = static_cast<double>(rng.next_u64() >> 12) * 0x1p-52;
            const double lo = seg * static_cast<double>(k), hi = seg * static_cast<double>(k + 1);
            const std::uint64_t slot = scan_slot(buf.tree(), 50, std::fmin(r * (hi - lo) + lo, total - 1e-12));
            ASSERT_EQ(b.indices[k], slot);
            // Slot s holds push s + 50 when s < 20 (overwritten), else push s.
            const int tag = static_cast<int>(slot < 20 ? slot + 50 : slot);
            EXPECT_EQ(b.rows.obs[k * 3 + 2], static_cast<float>(tag * 10 + 2));
            EXPECT_EQ(b.rows.next_obs[k * 3], -static_cast<float>(tag * 10));
            EXPECT_EQ(b.rows.actions[k * 2 + 1], static_cast<float>(tag) + 0.5f);
            EXPECT_EQ(b.rows.rewards[k], static_cast<float>(tag));
            EXPECT_EQ(b.rows.terminated[k], tag % 2 == 0 ? 1 : 0);
            EXPECT_EQ(b.rows.truncated[k], tag % 3 == 0 ? 1 : 0);
            EXPECT_NEAR(b.weights[k], min_leaf / buf.tree().leaf(slot), 1e-12);
            EXPECT_LE(b.weights[k], 1.0 + 1e-12);
        }
    }
}

TEST(PrioritizedReplayBuffer, EqualPrioritiesGiveOneSlotPerStratum) {
    PrioritizedReplayBuffer buf = make_buffer(8, 1, 1);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(push_tagged(buf, i, 3.0).ok());
    auto got = buf.sample(8, 99);
    ASSERT_TRUE(got.ok());
    for (std::uint64_t k = 0; k < 8; ++k) {
        EXPECT_EQ(got.value().indices[k], k);
        EXPECT_EQ(got.value().weights[k], 1.0);
    }
    auto again = buf.sample(8, 99);
    EXPECT_EQ(again.value().indices, got.value().indices);
    EXPECT_EQ(again.value().rows.obs, got.value().rows.obs);
}

// Alpha 0 makes every stored leaf 1 whatever the priority, zero included; padding leaves add nothing.
TEST(PrioritizedReplayBuffer, AlphaZeroAndPadding) {
    PrioritizedReplayBuffer buf = make_buffer(5, 1, 1, 0.0);
    const double priorities[] = {0.0, 2.0, 9.0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(push_tagged(buf, i, priorities[i]).ok());
    EXPECT_EQ(buf.tree().leaf_count(), 8u);
    EXPECT_EQ(buf.tree().total(), 3.0);
    EXPECT_EQ(buf.tree().leaf(3), 0.0);
    auto got = buf.sample(3, 5);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(copy_of<std::uint64_t>(got.value().indices), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(PrioritizedReplayBuffer, OverwriteTakesNewPriority) {
    PrioritizedReplayBuffer buf = make_buffer(3, 1, 1, 0.5);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(push_tagged(buf, i, 4.0).ok());
    ASSERT_TRUE(push_tagged(buf, 3, 9.0).ok());
    EXPECT_EQ(buf.count(), 3u);
    EXPECT_EQ(buf.ring().write_pos(), 1u);
    EXPECT_EQ(buf.tree().leaf(0), 3.0);
    EXPECT_EQ(buf.ring().obs()[0], 30.0f);
}

TEST(PrioritizedReplayBuffer, UpdatePriorities) {
    PrioritizedReplayBuffer buf = make_buffer(8, 1, 1, 0.5);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(push_tagged(buf, i, 1.0).ok());

    // A slot named twice keeps the later priority; alpha applies again.
    const std::uint64_t idx[] = {2, 4, 2};
    const double pr[] = {9.0, 16.0, 25.0};
    ASSERT_TRUE(buf.update_priorities(idx, pr).ok());
    EXPECT_EQ(buf.tree().leaf(2), 5.0);
    EXPECT_EQ(buf.tree().leaf(4), 4.0);

    // The failing pair ends the call; pairs before it stay applied.
    const std::uint64_t idx2[] = {0, 7};
    const double pr2[] = {4.0, 1.0};
    auto err = buf.update_priorities(idx2, pr2);
    EXPECT_EQ(err.error().display(), "Buffer error: index 7 >= buffer len 5");
    EXPECT_EQ(buf.tree().leaf(0), 2.0);

    const std::uint64_t idx3[] = {1, 9};
    const double pr3[] = {4.0, -1.0};
    err = buf.update_priorities(idx3, pr3);
    EXPECT_EQ(err.error().display(), "Buffer error: priority must be non-negative");
    EXPECT_EQ(buf.tree().leaf(1), 2.0);

    // Mismatched lengths, and a NaN in a pair that would be applied, change nothing.
    const auto sum_before = copy_of(buf.tree().sum_nodes()), min_before = copy_of(buf.tree().min_nodes());
    const std::uint64_t idx4[] = {3, 0};
    const double pr4[] = {9.0, kNaN};
    err = buf.update_priorities(idx4, pr4);
    EXPECT_EQ(err.error().display(), "Buffer error: priority must not be NaN");
    err = buf.update_priorities(idx4, std::span<const double>(pr4, 1));
    EXPECT_EQ(err.error().display(), "Buffer error: indices and priorities must have same length");
    EXPECT_EQ(copy_of(buf.tree().sum_nodes()), sum_before);
    EXPECT_EQ(copy_of(buf.tree().min_nodes()), min_before);

    // A pair that fails before the NaN is reached keeps its own error; a NaN pair whose index is out of
    // range reports the index.
    const std::uint64_t idx5[] = {3, 1, 0};
    const double pr5[] = {16.0, -1.0, kNaN};
    EXPECT_EQ(buf.update_priorities(idx5, pr5).error().display(), "Buffer error: priority must be non-negative");
    EXPECT_EQ(buf.tree().leaf(3), 4.0);
    const std::uint64_t idx6[] = {6};
    const double pr6[] = {kNaN};
    EXPECT_EQ(buf.update_priorities(idx6, pr6).error().display(), "Buffer error: index 6 >= buffer len 5");
    EXPECT_TRUE(buf.update_priorities({}, {}).ok());
}

TEST(PrioritizedReplayBuffer, PushRefusalsChangeNothing) {
    PrioritizedReplayBuffer buf = make_buffer(4, 3, 2);
    ASSERT_TRUE(push_tagged(buf, 1, 1.0).ok());
    const std::vector<float> three(3), two(2), four(4), one(1);
    struct Case {
        std::vector<float> obs, next, act;
        double priority;
        std::string want;
    };
    const Case cases[] = {
        {four, four, one, -0.5, "Buffer error: priority must be non-negative"},
        {three, three, two, kNaN, "Buffer error: priority must not be NaN"},
        {three, three, one, kNaN, "Shape mismatch: expected act_dim=2, got action.len()=1"},
        {four, three, two, 1.0, "Shape mismatch: expected obs_dim=3, got obs.len()=4"},
        {three, one, two, 1.0, "Shape mismatch: expected obs_dim=3, got next_obs.len()=1"},
        {three, three, three, 1.0, "Shape mismatch: expected act_dim=2, got action.len()=3"},
    };
    const std::uint64_t count = buf.count(), write_pos = buf.ring().write_pos();
    const auto obs_before = copy_of(buf.ring().obs());
    const auto sum_before = copy_of(buf.tree().sum_nodes());
    for (const Case& c : cases) {
        auto st = buf.push(c.obs, c.next, c.act, 1.0f, c.priority, true, true);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().display(), c.want);
        EXPECT_EQ(buf.count(), count);
        EXPECT_EQ(buf.ring().write_pos(), write_pos);
        EXPECT_EQ(copy_of(buf.ring().obs()), obs_before);
        EXPECT_EQ(copy_of(buf.tree().sum_nodes()), sum_before);
    }
    EXPECT_TRUE(buf.push(three, three, two, 0.0f, -0.0, false, false).ok());
}

TEST(PrioritizedReplayBuffer, CapacityZeroNeverCrashes) {
    PrioritizedReplayBuffer buf = make_buffer(0, 2, 1);
    EXPECT_EQ(buf.tree().leaf_count(), 1u);
    const std::vector<float> two(2), one(1);
    auto st = buf.push(two, two, one, 0.0f, 1.0, false, false);
    EXPECT_EQ(st.error().display(), "Buffer error: cannot push into a buffer of capacity 0");
    EXPECT_EQ(buf.count(), 0u);
    EXPECT_EQ(buf.sample(0, 1).error().display(), "Buffer error: cannot sample from empty buffer");
}

TEST(PrioritizedReplayBuffer, SampleSizeChecks) {
    PrioritizedReplayBuffer buf = make_buffer(8, 2, 1);
    EXPECT_EQ(buf.sample(0, 1).error().display(), "Buffer error: cannot sample from empty buffer");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(push_tagged(buf, i, 1.0).ok());
    EXPECT_EQ(buf.sample(6, 1).error().display(), "Buffer error: batch_size 6 > buffer len 5");
    auto empty = buf.sample(0, 1);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().rows.batch_size, 0u);
    EXPECT_TRUE(empty.value().rows.obs.empty());
    EXPECT_EQ(empty.value().rows.obs_dim, 2u);
    EXPECT_TRUE(buf.sample(5, 1).ok());
}

// A zero, infinite or NaN total leaves no finite stratum: the sample fails (batch 0 still succeeds).
TEST(PrioritizedReplayBuffer, DegenerateTotalIsAnError) {
    struct Case {
        double alpha, priority;
        const char* want;
    };
    const Case cases[] = {
        {0.6, 0.0, "Buffer error: cannot sample: total priority is 0"},
        {1.0, kInf, "Buffer error: cannot sample: total priority is inf"},
        {-1.0, 0.0, "Buffer error: cannot sample: total priority is inf"},
        {kNaN, 2.0, "Buffer error: cannot sample: total priority is NaN"},
    };
    for (const Case& c : cases) {
        PrioritizedReplayBuffer buf = make_buffer(4, 1, 1, c.alpha);
        ASSERT_TRUE(push_tagged(buf, 0, c.priority).ok());
        ASSERT_TRUE(push_tagged(buf, 1, c.priority).ok());
        EXPECT_EQ(buf.sample(1, 3).error().display(), c.want);
        EXPECT_TRUE(buf.sample(0, 3).ok());
    }
}

// A zero leaf among positive ones drops the normalisation: p_min is 1/N and weights are (leaf/total*N)^-beta.
TEST(PrioritizedReplayBuffer, ZeroLeafWeightsAreUnnormalised) {
    PrioritizedReplayBuffer buf = make_buffer(4, 1, 1, 1.0, 0.5);
    ASSERT_TRUE(push_tagged(buf, 0, 0.0).ok());
    ASSERT_TRUE(push_tagged(buf, 1, 3.0).ok());
    ASSERT_TRUE(push_tagged(buf, 2, 1.0).ok());
    auto got = buf.sample(3, 11);
    ASSERT_TRUE(got.ok());
    for (std::uint64_t k = 0; k < 3; ++k) {
        const std::uint64_t slot = got.value().indices[k];
        EXPECT_NE(slot, 0u);
        EXPECT_DOUBLE_EQ(got.value().weights[k], std::pow(buf.tree().leaf(slot) / 4.0 * 3.0, -0.5));
    }
}

}  // namespace
