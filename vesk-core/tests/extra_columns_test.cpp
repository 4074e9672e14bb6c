// Extra columns: registration, writes at the newest slot, gathering into samples, and their errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "buffer/extra_columns.hpp"
#include "buffer/ringbuf.hpp"
#include "common/rng.hpp"
#include "panic_message.hpp"

namespace {

using vesk::buffer::ExtraColumns;
using vesk::buffer::RingBuffer;

RingBuffer make_ring(std::uint64_t capacity) {
    auto r = RingBuffer::create(capacity, 1, 1);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

// Pushes a row whose observation is `tag`, so a sampled row names its push.
void push_tagged(RingBuffer& ring, float tag) {
    // The tag goes into every array argument of the push.
    const float v[1] = {tag};
    ASSERT_TRUE(ring.push(v, v, 0.0f, v, false, false).ok());
}

// register_column returns indices in registration order. A column holds capacity × dim floats, so
// it stays empty until set_capacity(3) sizes "a" to 6 and "b" to 3.
TEST(ExtraColumns, StoreRegistersResizesWritesAndGathers) {
    ExtraColumns store;
    EXPECT_EQ(store.register_column("a", 2).value(), 0u);
    EXPECT_EQ(store.register_column("b", 1).value(), 1u);
    EXPECT_TRUE(store.column(0).empty());  // capacity 0: no rows yet
    ASSERT_TRUE(store.set_capacity(3).ok());
    EXPECT_EQ(store.column(0).size(), 6u);
    EXPECT_EQ(store.column(1).size(), 3u);
    EXPECT_EQ(store.register_column("c", 0).value(), 2u);

    // push_values writes row r at offset r × dim, so row 2 of "a" fills entries 4 and 5. The dim-0
    // column takes an empty write.
    ASSERT_TRUE(store.push_values(0, 2, std::vector<float>{1.5f, 2.5f}).ok());
    ASSERT_TRUE(store.push_values(0, 0, std::vector<float>{-1.0f, -2.0f}).ok());
    ASSERT_TRUE(store.push_values(1, 1, std::vector<float>{7.0f}).ok());
    ASSERT_TRUE(store.push_values(2, 2, std::vector<float>{}).ok());

    // Positions may repeat and come in any order. Gathering {2, 1, 2, 0} from "a" gives row 2, the
    // unwritten row 1 as zeros, row 2 again, then row 0.
    const std::vector<std::uint64_t> positions = {2, 1, 2, 0};
    auto a = store.gather_column(0, positions);
    EXPECT_EQ(a, (vesk::UninitVector<float>{1.5f, 2.5f, 0.0f, 0.0f, 1.5f, 2.5f, -1.0f, -2.0f}));
    // gather_all returns every column in registration order with its name, dim and gathered
    // values. A dim-0 column gives no values.
    auto all = store.gather_all(positions);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "a");
    EXPECT_EQ(all[1].name, "b");
    EXPECT_EQ(all[1].dim, 1u);
    EXPECT_EQ(all[1].values, (vesk::UninitVector<float>{0.0f, 7.0f, 0.0f, 0.0f}));
    EXPECT_EQ(all[2].dim, 0u);
    EXPECT_TRUE(all[2].values.empty());

    // Growing keeps the rows written so far and zero-fills the new ones.
    ASSERT_TRUE(store.set_capacity(5).ok());
    // Row 0 kept its {-1, -2}, while row 4 is new and reads zeros.
    EXPECT_EQ(store.gather_column(0, std::vector<std::uint64_t>{0, 4}),
              (vesk::UninitVector<float>{-1.0f, -2.0f, 0.0f, 0.0f}));
}

// A wrong length or a row at or past capacity is an error result. The maximum uint64 row is
// reported in full.
TEST(ExtraColumns, PushValueErrorsWriteNothing) {
    ExtraColumns store;
    (void)store.register_column("log_prob", 1);
    (void)store.register_column("w", 2);
    ASSERT_TRUE(store.set_capacity(3).ok());
    struct Case {
        std::size_t column;
        std::uint64_t row;
        std::vector<float> values;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, {1, 2}, "Shape mismatch: expected extra column 'log_prob' dim=1, got values.len()=2"},
        {1, 0, {}, "Shape mismatch: expected extra column 'w' dim=2, got values.len()=0"},
        {1, 3, {1, 2}, "Buffer error: extra column position 3 out of bounds (allocated for 3)"},
        {0,
         ~std::uint64_t{0},
         {1},
         "Buffer error: extra column position 18446744073709551615 out of bounds "
         "(allocated for 3)"},
    };
    for (const Case& c : cases) {
        auto st = store.push_values(c.column, c.row, c.values);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().display(), c.text);
    }
    // None of the rejected writes touched the zero-filled columns.
    for (float v : store.column(0)) EXPECT_EQ(v, 0.0f);
    for (float v : store.column(1)) EXPECT_EQ(v, 0.0f);

    // A column index past the registered ones, or a gather position past capacity, panics instead
    // of returning an error.
    EXPECT_EQ(vesk::panic_message([&] { (void)store.push_values(2, 0, std::vector<float>{}); }),
              "extra column index 2 out of range (2 columns)");
    EXPECT_EQ(vesk::panic_message([&] { (void)store.gather_column(0, std::vector<std::uint64_t>{3}); }),
              "extra column position 3 out of bounds (allocated for 3)");
}

// 2^30 × 2^40 = 2^70 overflows 64 bits. The call leaves everything unchanged: capacity stays 0,
// and even the small column, which would fit, stays empty.
TEST(ExtraColumns, SetCapacityOverflowChangesNothing) {
    ExtraColumns store;
    (void)store.register_column("small", 1);
    (void)store.register_column("huge", std::uint64_t{1} << 40);
    auto st = store.set_capacity(std::uint64_t{1} << 30);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "Buffer error: capacity 1073741824 * dim 1099511627776 overflows");
    EXPECT_EQ(store.capacity(), 0u);
    EXPECT_TRUE(store.column(0).empty());
}

TEST(ExtraColumns, RingPushExtraWritesTheNewestSlot) {
    RingBuffer ring = make_ring(3);
    // Columns registered on a ring are sized to the ring's capacity at once.
    EXPECT_EQ(ring.register_column("log_prob", 1).value(), 0u);
    EXPECT_EQ(ring.register_column("value", 1).value(), 1u);
    EXPECT_EQ(ring.extra_columns().capacity(), 3u);
    // push_extra writes the slot of the latest push, so with nothing pushed it has no slot and
    // returns an error.
    EXPECT_EQ(ring.push_extra(0, std::vector<float>{1.0f}).error().display(),
              "Buffer error: push_extra called before any push()");

    // With capacity 3, pushes 1 to 4 land in slots 0, 1, 2 and 0. Each push_extra writes the slot
    // just filled.
    for (int i = 1; i <= 4; ++i) {
        push_tagged(ring, static_cast<float>(i));
        ASSERT_TRUE(ring.push_extra(0, std::vector<float>{static_cast<float>(i) * 10}).ok());
    }
    // The fourth push went to slot 0, and so did its extra value.
    EXPECT_EQ(ring.extra_columns().column(0)[0], 40.0f);
    EXPECT_EQ(ring.extra_columns().column(0)[1], 20.0f);
    EXPECT_EQ(ring.push_extra(0, std::vector<float>{1, 2}).error().display(),
              "Shape mismatch: expected extra column 'log_prob' dim=1, got values.len()=2");

    // After a batch push the newest slot is the batch's last row.
    const float v[2] = {5, 6};
    const bool f[2] = {false, false};
    // After four pushes the next slot is 1, so the two batch rows fill slots 1 and 2, and
    // push_extra writes slot 2.
    ASSERT_TRUE(ring.push_batch(v, v, v, v, f, f).ok());
    ASSERT_TRUE(ring.push_extra(1, std::vector<float>{66.0f}).ok());
    EXPECT_EQ(ring.extra_columns().column(1)[2], 66.0f);
}

// A sample names each of its fields and columns once: the ring's own field names and names already taken are
// refused, and a refused registration changes nothing.
TEST(ExtraColumns, RingRefusesNamesASampleAlreadyUses) {
    RingBuffer ring = make_ring(3);
    ASSERT_EQ(ring.register_column("lp", 1).value(), 0u);
    // The six standard sample keys are reserved, and "lp" is already taken by the registration
    // above.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"obs", "column name 'obs' is reserved for a standard sample key"},
        {"next_obs", "column name 'next_obs' is reserved for a standard sample key"},
        {"actions", "column name 'actions' is reserved for a standard sample key"},
        {"rewards", "column name 'rewards' is reserved for a standard sample key"},
        {"terminated", "column name 'terminated' is reserved for a standard sample key"},
        {"truncated", "column name 'truncated' is reserved for a standard sample key"},
        {"lp", "column name 'lp' is already registered"},
    };
    for (const auto& [name, text] : cases) {
        auto r = ring.register_column(name, 2);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().kind(), vesk::CoreError::Kind::Argument);
        EXPECT_EQ(r.error().display(), text);
    }
    // Only "lp" remains registered after all the refusals.
    EXPECT_EQ(ring.extra_columns().size(), 1u);
    EXPECT_EQ(ring.register_column("Obs", 1).value(), 1u);  // names are compared exactly
}

// Samples carry the extra rows of the drawn slots; a slot pushed without push_extra keeps what it held,
// and a column registered after pushes reads zeros.
TEST(ExtraColumns, SamplesGatherTheDrawnSlots) {
    RingBuffer ring = make_ring(4);
    push_tagged(ring, 0.0f);
    push_tagged(ring, 1.0f);
    // These columns are registered after two pushes, so slots 0 and 1 read zeros in them until
    // written.
    const auto late = ring.register_column("late", 3).value();
    const auto lp = ring.register_column("lp", 1).value();
    (void)ring.register_column("empty", 0);
    ASSERT_TRUE(ring.push_extra(lp, std::vector<float>{1.5f}).ok());       // slot 1
    // Pushes 2 to 5 fill slots 2, 3, 0 and 1. Push 5 reuses slot 1, and the 1.5 stored there for
    // "lp" stays.
    for (int i = 2; i < 6; ++i) push_tagged(ring, static_cast<float>(i));  // slot 1 overwritten, no push_extra
    ASSERT_TRUE(ring.push_extra(late, std::vector<float>{7, 8, 9}).ok());  // slot 1 again: push 5

    // Each sample draws its slots with that seed's Rng, one below(4) per row in order. Matching
    // obs against get(slot) confirms the slot before its extra rows are checked.
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        auto got = ring.sample(4, seed);
        ASSERT_TRUE(got.ok());
        const auto& b = got.value();
        ASSERT_EQ(b.extra.size(), 3u);
        EXPECT_EQ(b.extra[0].name, "late");
        EXPECT_EQ(b.extra[0].dim, 3u);
        EXPECT_EQ(b.extra[1].name, "lp");
        EXPECT_EQ(b.extra[2].name, "empty");
        EXPECT_TRUE(b.extra[2].values.empty());
        // "late" has dim 3, so four rows give 12 values, with row k starting at 3k.
        ASSERT_EQ(b.extra[0].values.size(), 12u);
        vesk::Rng rng(seed);
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint64_t slot = rng.below(4);
            ASSERT_EQ(b.obs[k], ring.get(slot).obs[0]);
            const bool at_one = slot == 1;
            EXPECT_EQ(b.extra[1].values[k], at_one ? 1.5f : 0.0f);
            EXPECT_EQ(b.extra[0].values[3 * k + 0], at_one ? 7.0f : 0.0f);
            EXPECT_EQ(b.extra[0].values[3 * k + 2], at_one ? 9.0f : 0.0f);
        }
    }

    auto recent = ring.sample_recent(1, 1, 9);  // only the newest: slot 1
    ASSERT_TRUE(recent.ok());
    // This is the row of "late" written into slot 1 after push 5.
    EXPECT_EQ(recent.value().extra[0].values, (vesk::UninitVector<float>{7, 8, 9}));
}

}  // namespace
