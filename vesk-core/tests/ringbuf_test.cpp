// The transition ring: pushes, wrap-around, batch pushes, seeded sampling, capacity 0 and size overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "buffer/ringbuf.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "panic_message.hpp"

namespace {

using vesk::buffer::RingBuffer;
using vesk::buffer::SampledBatch;
using vesk::buffer::Transition;

// Transition number i, with every field distinct per i so a row identifies its push.
Transition row(int i, std::size_t obs_dim, std::size_t act_dim) {
    // For example, row 4 with obs_dim 2 and act_dim 1 gives obs {400, 401}, next_obs {400.5,
    // 401.5}, action {-40} and reward 1.0, which are the values checked in WrapsOverTheOldestSlot.
    Transition t;
    for (std::size_t j = 0; j < obs_dim; ++j) {
        t.obs.push_back(static_cast<float>(i * 100 + static_cast<int>(j)));
        t.next_obs.push_back(static_cast<float>(i * 100 + static_cast<int>(j)) + 0.5f);
    }
    for (std::size_t j = 0; j < act_dim; ++j) t.action.push_back(-static_cast<float>(i * 10 + static_cast<int>(j)));
    t.reward = static_cast<float>(i) * 0.25f;
    // terminated is set on odd i and truncated on multiples of 3, so row 4 has neither flag and
    // row 3 has both.
    t.terminated = i % 2 == 1;
    t.truncated = i % 3 == 0;
    return t;
}

RingBuffer make_ring(std::uint64_t capacity, std::uint64_t obs_dim, std::uint64_t act_dim) {
    auto r = RingBuffer::create(capacity, obs_dim, act_dim);
    // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT_* macros can only be used in
    // functions returning void.
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

void push_rows(RingBuffer& ring, int first, int n) {
    for (int i = first; i < first + n; ++i) {
        // A fatal assertion inside a helper returns only from the helper; the calling test keeps
        // running.
        ASSERT_TRUE(ring.push_row(row(i, ring.obs_dim(), ring.act_dim())).ok());
    }
}

// Row k of the batch equals stored transition number i.
void expect_batch_row_is(const SampledBatch& b, std::size_t k, int i) {
    // Rebuilds transition i and compares it with row k of the flat batch columns, where row k of
    // obs occupies indices k*obs_dim through k*obs_dim + obs_dim - 1.
    const Transition t = row(i, b.obs_dim, b.act_dim);
    const std::size_t od = b.obs_dim, ad = b.act_dim;
    for (std::size_t j = 0; j < od; ++j) {
        ASSERT_EQ(b.obs[k * od + j], t.obs[j]) << "row " << k;
        ASSERT_EQ(b.next_obs[k * od + j], t.next_obs[j]) << "row " << k;
    }
    for (std::size_t j = 0; j < ad; ++j) ASSERT_EQ(b.actions[k * ad + j], t.action[j]) << "row " << k;
    ASSERT_EQ(b.rewards[k], t.reward);
    // The batch stores flags as the integers 1 and 0, so each bool is mapped before comparing.
    ASSERT_EQ(b.terminated[k], t.terminated ? 1 : 0);
    ASSERT_EQ(b.truncated[k], t.truncated ? 1 : 0);
}

// Every column and counter of two rings is equal.
void expect_same_state(const RingBuffer& a, const RingBuffer& b) {
    EXPECT_EQ(a.count(), b.count());
    EXPECT_EQ(a.write_pos(), b.write_pos());
    // The four-iterator form of std::equal also fails when the lengths differ.
    auto eq = [](auto x, auto y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); };
    EXPECT_TRUE(eq(a.obs(), b.obs()));
    EXPECT_TRUE(eq(a.next_obs(), b.next_obs()));
    EXPECT_TRUE(eq(a.actions(), b.actions()));
    EXPECT_TRUE(eq(a.rewards(), b.rewards()));
    EXPECT_TRUE(eq(a.terminated(), b.terminated()));
    EXPECT_TRUE(eq(a.truncated(), b.truncated()));
}

TEST(RingBuffer, NewRingIsZeroedAndSamplesOnlyEmptyBatches) {
    // Columns are allocated up front at capacity*dim: capacity 3 gives 12 obs floats and 6 action
    // floats, all zero before any push.
    RingBuffer ring = make_ring(3, 4, 2);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.write_pos(), 0u);
    EXPECT_EQ(ring.obs().size(), 12u);
    EXPECT_EQ(ring.actions().size(), 6u);
    for (float v : ring.obs()) EXPECT_EQ(v, 0.0f);
    for (auto f : ring.terminated()) EXPECT_EQ(f, 0);

    // A zero-row sample succeeds even on an empty ring and still carries both dimensions.
    auto empty = ring.sample(0, 7);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().batch_size, 0u);
    EXPECT_TRUE(empty.value().obs.empty());
    EXPECT_EQ(empty.value().obs_dim, 4u);
    EXPECT_EQ(empty.value().act_dim, 2u);

    // Any positive batch size above count fails, including 1 on an empty ring.
    auto fail = ring.sample(1, 7);
    ASSERT_FALSE(fail.ok());
    EXPECT_EQ(fail.error().display(), "Buffer error: batch_size 1 > buffer len 0");
}

TEST(RingBuffer, WrapsOverTheOldestSlot) {
    RingBuffer ring = make_ring(3, 2, 1);
    // Rows 1, 2 and 3 fill slots 0 to 2, then row 4 wraps into slot 0. count stays 3, write_pos
    // moves to 1, and the newest row is in slot 0.
    push_rows(ring, 1, 4);
    EXPECT_EQ(ring.count(), 3u);
    EXPECT_EQ(ring.write_pos(), 1u);
    EXPECT_EQ(ring.newest_slot(), 0u);
    EXPECT_EQ(ring.get(0).obs[0], row(4, 2, 1).obs[0]);  // fourth push overwrote the first
    EXPECT_EQ(ring.get(1).obs[0], row(2, 2, 1).obs[0]);
    EXPECT_EQ(ring.get(2).obs[0], row(3, 2, 1).obs[0]);
    auto ref = ring.get(0);
    EXPECT_EQ(ref.next_obs[1], 401.5f);
    EXPECT_EQ(ref.action[0], -40.0f);
    EXPECT_EQ(ref.reward, 1.0f);
    EXPECT_FALSE(ref.terminated);
    EXPECT_FALSE(ref.truncated);
    // A window of 1 admits only the newest row, so every seed, including all ones, must draw row
    // 4.
    for (std::uint64_t seed : {0ull, 1ull, 99ull, ~0ull}) {
        auto b = ring.sample_recent(1, 1, seed);
        ASSERT_TRUE(b.ok());
        expect_batch_row_is(b.value(), 0, 4);
    }
}

TEST(RingBuffer, PushLengthErrorsWriteNothing) {
    // One row is pushed first so slot 1 is the next write target; after each failed push it must
    // still be zero.
    RingBuffer ring = make_ring(4, 4, 2);
    push_rows(ring, 1, 1);
    const std::vector<float> ok4(4, 1.0f), short3(3, 1.0f), act2(2, 1.0f), act3(3, 1.0f);
    struct Case {
        std::vector<float> obs, next_obs, action;
        const char* text;
    };
    const Case cases[] = {
        {short3, ok4, act2, "Shape mismatch: expected obs_dim=4, got obs.len()=3"},
        {ok4, short3, act2, "Shape mismatch: expected obs_dim=4, got next_obs.len()=3"},
        {ok4, ok4, act3, "Shape mismatch: expected act_dim=2, got action.len()=3"},
        {short3, short3, act3, "Shape mismatch: expected obs_dim=4, got obs.len()=3"},  // first check wins
    };
    for (const Case& c : cases) {
        // Reward 9 and both flags true would show up in slot 1 if a push wrote anything before
        // failing its checks.
        auto st = ring.push(c.obs, c.next_obs, 9.0f, c.action, true, true);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().display(), c.text);
        EXPECT_EQ(ring.count(), 1u);
        EXPECT_EQ(ring.write_pos(), 1u);
        EXPECT_EQ(ring.rewards()[1], 0.0f);
        EXPECT_EQ(ring.terminated()[1], 0);
    }
}

TEST(RingBuffer, PushBatchChecksEveryLengthFirst) {
    RingBuffer ring = make_ring(4, 2, 1);
    // With n = 2, obs_dim 2 and act_dim 1, each float column of obs and next_obs needs 4 values
    // and every other column 2. obs has 6 and trunc 1, and the message reports all six lengths
    // together.
    const std::vector<float> obs(6), next_obs(4), act(2), rew(2);
    const std::uint8_t flags[2] = {1, 0};
    auto st = ring.push_batch(obs, next_obs, act, rew, std::span<const std::uint8_t>(flags, 2),
                              std::span<const std::uint8_t>(flags, 1));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(),
              "Shape mismatch: expected n=2, obs_dim=2, act_dim=1, got obs=6, next_obs=4, act=2, rew=2, term=2, "
              "trunc=1");
    EXPECT_EQ(ring.count(), 0u);
    for (float v : ring.obs()) EXPECT_EQ(v, 0.0f);

    // All six empty: succeeds and changes nothing.
    ASSERT_TRUE(ring.push_batch({}, {}, {}, {}, std::span<const bool>(), std::span<const bool>()).ok());
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.write_pos(), 0u);
}

// A batch push leaves the ring exactly as the same rows pushed one by one, whatever the wrap.
TEST(RingBuffer, PushBatchEqualsSinglePushes) {
    struct Case {
        std::uint64_t capacity;
        int before, n;
    };
    // The cases cover a batch that wraps, one that fills the ring exactly, starts mid-ring, wraps
    // more than once ({5, 1, 11}), starts on an already wrapped ring ({4, 6, 1}), capacity 1, and
    // an empty batch.
    const Case cases[] = {{3, 0, 5}, {3, 0, 3}, {3, 2, 2}, {5, 4, 3}, {5, 1, 11}, {4, 6, 1}, {1, 0, 4}, {7, 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " before " + std::to_string(c.before) + " n " +
                     std::to_string(c.n));
        RingBuffer batched = make_ring(c.capacity, 3, 2);
        RingBuffer single = make_ring(c.capacity, 3, 2);
        // The earlier rows start at 100, so any slot the batch fails to overwrite holds visibly
        // different data.
        push_rows(batched, 100, c.before);
        push_rows(single, 100, c.before);
        std::vector<float> obs, next_obs, act, rew;
        std::vector<std::uint8_t> term, trunc;
        for (int i = 0; i < c.n; ++i) {
            // The batch rows are copied into the flat columns before push_row takes t by move.
            Transition t = row(i, 3, 2);
            obs.insert(obs.end(), t.obs.begin(), t.obs.end());
            next_obs.insert(next_obs.end(), t.next_obs.begin(), t.next_obs.end());
            act.insert(act.end(), t.action.begin(), t.action.end());
            rew.push_back(t.reward);
            term.push_back(t.terminated ? 7 : 0);  // any non-zero byte is true
            trunc.push_back(t.truncated ? 1 : 0);
            ASSERT_TRUE(single.push_row(std::move(t)).ok());
        }
        ASSERT_TRUE(batched.push_batch(obs, next_obs, act, rew, term, trunc).ok());
        expect_same_state(batched, single);
    }
}

TEST(RingBuffer, PushBatchLongerThanCapacityKeepsItsLastRows) {
    RingBuffer ring = make_ring(3, 1, 1);
    // Capacity 3 with five one-wide rows: rows 0 to 2 go to slots 0 to 2, then rows 3 and 4
    // overwrite slots 0 and 1. write_pos ends at 2, and slot 2 still holds row 2 with its
    // terminated flag. The same vector is passed for all four float columns.
    const std::vector<float> obs = {0, 1, 2, 3, 4};
    const bool flags[5] = {false, false, true, false, false};
    ASSERT_TRUE(ring.push_batch(obs, obs, obs, obs, flags, flags).ok());
    EXPECT_EQ(ring.count(), 3u);
    EXPECT_EQ(ring.write_pos(), 2u);
    EXPECT_EQ(ring.get(0).obs[0], 3.0f);
    EXPECT_EQ(ring.get(1).obs[0], 4.0f);
    EXPECT_EQ(ring.get(2).obs[0], 2.0f);
    EXPECT_TRUE(ring.get(2).terminated);
}

TEST(RingBuffer, GetBeyondCountPanics) {
    RingBuffer ring = make_ring(4, 1, 1);
    push_rows(ring, 0, 2);
    // get takes a slot index that must be below count; after two pushes, slot 2 panics even though
    // capacity is 4.
    EXPECT_EQ(vesk::panic_message([&] { (void)ring.get(2); }), "index 2 out of bounds (count=2)");
}

// One rng.below(count) per row, in row order: the rows are the slots of that sequence, with or without
// extra columns, and one seed gives one batch.
TEST(RingBuffer, SampleRowsFollowTheSeededDrawSequence) {
    // 37 pushes into 50 slots leave row i in slot i, so a drawn slot number is also the row
    // number.
    RingBuffer ring = make_ring(50, 3, 2);
    push_rows(ring, 0, 37);
    for (int with_extra = 0; with_extra < 2; ++with_extra) {
        if (with_extra) {
            // Registering an extra column adds an entry to b.extra but must not change which rows
            // are drawn.
            ASSERT_TRUE(ring.register_column("v", 2).ok());
        }
        for (std::uint64_t seed : {0ull, 5ull, 0xdeadbeefull}) {
            auto got = ring.sample(37, seed);  // B = count: with replacement, duplicates and misses
            ASSERT_TRUE(got.ok());
            const SampledBatch& b = got.value();
            ASSERT_EQ(b.batch_size, 37u);
            ASSERT_EQ(b.obs.size(), 37u * 3);
            ASSERT_EQ(b.actions.size(), 37u * 2);
            ASSERT_EQ(b.extra.size(), static_cast<std::size_t>(with_extra));
            vesk::Rng rng(seed);
            for (std::size_t k = 0; k < 37; ++k) expect_batch_row_is(b, k, static_cast<int>(rng.below(37)));
            // Sampling again with the same seed must return the same rows.
            auto again = ring.sample(37, seed);
            EXPECT_TRUE(std::equal(b.obs.begin(), b.obs.end(), again.value().obs.begin()));
        }
    }
}

// W = 0 is the newest push; the window counts back through the push order, wrapping past slot 0.
TEST(RingBuffer, SampleRecentDrawsBackFromTheNewest) {
    struct Case {
        std::uint64_t capacity, window;
        int pushes;
    };
    // Not full; full with write_pos inside the ring, at 0, and windows wider than the ring.
    const Case cases[] = {{64, 30, 40}, {64, 64, 150}, {64, 1000, 150}, {64, 50, 128}, {64, 20, 70}};
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " window " + std::to_string(c.window) + " pushes " +
                     std::to_string(c.pushes));
        RingBuffer ring = make_ring(c.capacity, 2, 1);
        push_rows(ring, 0, c.pushes);
        // Example: 150 pushes into 64 slots with window 1000 give count 64, so eff is 64.
        const std::uint64_t eff = std::min<std::uint64_t>(ring.count(), c.window);
        auto got = ring.sample_recent(eff, c.window, 11);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(got.value().batch_size, eff);
        vesk::Rng rng(11);
        for (std::size_t k = 0; k < eff; ++k) {
            // Draw d maps to push pushes-1-d, so d = 0 is the newest. With 128 pushes into 64
            // slots, write_pos is back at 0, so a window of 50 runs from slot 63 downward.
            expect_batch_row_is(got.value(), k, c.pushes - 1 - static_cast<int>(rng.below(eff)));
        }
    }
}

TEST(RingBuffer, SampleRecentWindowErrors) {
    RingBuffer ring = make_ring(8, 1, 1);
    push_rows(ring, 0, 3);
    // Batch 0 with window 0 succeeds even though the window admits no rows.
    auto empty = ring.sample_recent(0, 0, 1);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().batch_size, 0u);
    struct Case {
        std::uint64_t batch, window;
        const char* text;
    };
    // The effective window is min(window_size, count): 0, 3 and 2 in these cases, each one below
    // its batch size.
    const Case cases[] = {
        {1, 0, "Buffer error: batch_size 1 > effective window 0 (window_size=0, count=3)"},
        {4, 10, "Buffer error: batch_size 4 > effective window 3 (window_size=10, count=3)"},
        {3, 2, "Buffer error: batch_size 3 > effective window 2 (window_size=2, count=3)"},
    };
    for (const Case& c : cases) {
        auto r = ring.sample_recent(c.batch, c.window, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST(RingBuffer, CapacityZeroRefusesPushesAndSamples) {
    // Capacity 0 is accepted at creation, but every non-empty push then reports the capacity
    // error.
    RingBuffer ring = make_ring(0, 3, 1);
    const std::vector<float> obs(3), act(1), rew(1);
    const bool flag[1] = {true};
    auto st = ring.push(obs, obs, 1.0f, act, false, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "Buffer error: cannot push into a buffer of capacity 0");
    auto sb = ring.push_batch(obs, obs, act, rew, flag, flag);
    ASSERT_FALSE(sb.ok());
    EXPECT_EQ(sb.error().display(), "Buffer error: cannot push into a buffer of capacity 0");
    // An empty batch on a capacity-0 ring still succeeds.
    EXPECT_TRUE(ring.push_batch({}, {}, {}, {}, std::span<const bool>(), std::span<const bool>()).ok());
    // A length error is still reported as such.
    EXPECT_EQ(ring.push(act, obs, 1.0f, act, false, false).error().display(),
              "Shape mismatch: expected obs_dim=3, got obs.len()=1");
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.write_pos(), 0u);

    EXPECT_EQ(ring.sample(1, 0).error().display(), "Buffer error: batch_size 1 > buffer len 0");
    EXPECT_EQ(ring.sample_recent(1, 5, 0).error().display(),
              "Buffer error: batch_size 1 > effective window 0 (window_size=5, count=0)");
    EXPECT_TRUE(ring.sample(0, 0).ok());

    // A column can be registered on a capacity-0 ring; push_extra then fails because no push has
    // ever succeeded.
    auto handle = ring.register_column("x", 4);
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(ring.push_extra(handle.value(), std::vector<float>(4)).error().display(),
              "Buffer error: push_extra called before any push()");
}

TEST(RingBuffer, ColumnSizeOverflowIsAnError) {
    // Example: 2^62 times 4 is 2^64, which wraps to 0 in 64 bits, so the product has to be checked
    // rather than passed straight to an allocation.
    const std::uint64_t big = std::uint64_t{1} << 62;
    struct Case {
        std::uint64_t capacity, obs_dim, act_dim;
        std::string text;
    };
    const Case cases[] = {
        {big, 4, 1, "Buffer error: capacity " + std::to_string(big) + " * obs_dim 4 overflows"},
        {123, ~std::uint64_t{0}, 1, "Buffer error: capacity 123 * obs_dim 18446744073709551615 overflows"},
        {4, 1, big, "Buffer error: capacity 4 * act_dim " + std::to_string(big) + " overflows"},
    };
    for (const Case& c : cases) {
        auto r = RingBuffer::create(c.capacity, c.obs_dim, c.act_dim);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.text);
    }

    RingBuffer ring = make_ring(4, 1, 1);
    auto col = ring.register_column("x", big);
    // capacity 4 times dim 2^62 overflows the same way, and the failed registration leaves no
    // column behind.
    ASSERT_FALSE(col.ok());
    EXPECT_EQ(col.error().display(), "Buffer error: capacity 4 * dim " + std::to_string(big) + " overflows");
    EXPECT_EQ(ring.extra_columns().size(), 0u);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(RingBuffer, UnallocatableSizeThrowsBadAlloc) {
    // The products fit in 64 bits but not in memory: the allocation fails as bad_alloc, never short.
    EXPECT_THROW((void)RingBuffer::create(std::uint64_t{1} << 61, 1, 1), std::bad_alloc);
}
#endif

// Rows wide enough that batch pushes and samples are split over the pool: same state and same rows as
// single pushes and a one-worker run.
TEST(RingBuffer, LargeBatchesSplitOverThePoolGiveTheSameResult) {
    const vesk::pool::ShareAlways share;  // the pool splits the work whatever it has learnt
    const std::uint64_t cap = 3000, od = 256, ad = 3;
    const int n = 3500;  // wraps: the first 500 rows are overwritten
    RingBuffer batched = make_ring(cap, od, ad);
    RingBuffer single = make_ring(cap, od, ad);
    // Five single pushes first, so the batch starts at slot 5 and wraps past the end of the ring.
    push_rows(batched, 0, 5);
    push_rows(single, 0, 5);
    std::vector<float> obs, next_obs, act, rew;
    std::vector<std::uint8_t> term, trunc;
    for (int i = 0; i < n; ++i) {
        Transition t = row(i, od, ad);
        obs.insert(obs.end(), t.obs.begin(), t.obs.end());
        next_obs.insert(next_obs.end(), t.next_obs.begin(), t.next_obs.end());
        act.insert(act.end(), t.action.begin(), t.action.end());
        rew.push_back(t.reward);
        // The bools are stored in the byte vectors as 1 or 0.
        term.push_back(t.terminated);
        trunc.push_back(t.truncated);
        ASSERT_TRUE(single.push_row(std::move(t)).ok());
    }
    ASSERT_TRUE(batched.push_batch(obs, next_obs, act, rew, term, trunc).ok());
    expect_same_state(batched, single);

    auto pooled = batched.sample(cap, 42);
    ASSERT_TRUE(pooled.ok());
    vesk::Rng rng(42);
    for (std::size_t k = 0; k < cap; ++k) {
        const std::uint64_t slot = rng.below(cap);
        // Slot s holds the row pushed last into it: pushes 0..4 then batch rows 0..n-1 from slot 5.
        const int pushed = static_cast<int>(slot >= 5 ? slot - 5 : slot + cap - 5);
        // Slot 10: pushed is 5, and 5 + 3000 < 3500, so it holds batch row 3005. Slot 600: pushed
        // is 595, and 3595 is not below 3500, so it holds row 595. Slot 2: pushed is 2997, so it
        // holds row 2997.
        const int batch_row = pushed + static_cast<int>(pushed + cap < static_cast<std::uint64_t>(n) ? cap : 0);
        expect_batch_row_is(pooled.value(), k, batch_row);
    }
    auto pooled_recent = batched.sample_recent(cap, cap, 42);
    // A one-thread arena runs the same seeded sample on a single worker, and its columns must
    // equal the pooled run element for element.
    tbb::task_arena one(1);
    one.execute([&] {
        auto one_worker = batched.sample_recent(cap, cap, 42);
        EXPECT_EQ(one_worker.value().obs, pooled_recent.value().obs);
        EXPECT_EQ(one_worker.value().actions, pooled_recent.value().actions);
        EXPECT_EQ(one_worker.value().truncated, pooled_recent.value().truncated);
    });
}

TEST(RingBuffer, AppendRowsIntoAReservedBatch) {
    RingBuffer ring = make_ring(6, 3, 2);
    push_rows(ring, 0, 6);
    // Space is reserved for 4 rows of obs_dim 3 and act_dim 2, but the batch holds none and
    // batch_size stays 0.
    SampledBatch b = vesk::buffer::sampled_batch_with_capacity(4, 3, 2);
    EXPECT_EQ(b.batch_size, 0u);
    EXPECT_TRUE(b.obs.empty());
    EXPECT_GE(b.obs.capacity(), 12u);
    EXPECT_GE(b.actions.capacity(), 8u);
    EXPECT_GE(b.truncated.capacity(), 4u);
    // Six pushes into six slots put row i in slot i. Slot 5 is appended twice, and batch_size has
    // to be set by hand afterwards.
    for (std::uint64_t p : {5u, 0u, 5u, 2u}) ring.append_row(b, p);
    b.batch_size = 4;
    const int want[] = {5, 0, 5, 2};
    for (std::size_t k = 0; k < 4; ++k) expect_batch_row_is(b, k, want[k]);
}

}  // namespace

namespace {

// gather: the rows at the given slots in list order (repeats allowed); a slot beyond the stored rows panics.
TEST(RingBuffer, GatherGivenSlots) {
    RingBuffer ring = make_ring(5, 3, 2);
    push_rows(ring, 0, 4);
    const std::uint64_t slots[] = {3, 0, 3, 1};
    SampledBatch b = ring.gather(slots);
    ASSERT_EQ(b.batch_size, 4u);
    const int want[] = {3, 0, 3, 1};
    for (std::size_t k = 0; k < 4; ++k) expect_batch_row_is(b, k, want[k]);
    // An empty slot list gives an empty batch without panicking.
    EXPECT_EQ(ring.gather({}).batch_size, 0u);
    const std::uint64_t beyond[] = {4};
    EXPECT_EQ(vesk::panic_message([&] { (void)ring.gather(beyond); }), "index 4 out of bounds (count=4)");
}

}  // namespace
