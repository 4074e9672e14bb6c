// The state writer and reader: a round trip of every kind of value, and each refusal of the reader naming its key.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "buffer/priority.hpp"
#include "common/state.hpp"

namespace {

using vesk::state::DType;
using vesk::state::Reader;
using vesk::state::StateError;
using vesk::state::View;
using vesk::state::Writer;

// Builds the sample state through a Writer for class "Thing" at version 2. It writes a uint64
// scalar, a 3x2 float array, a text value and a double inside the "env" scope. Alongside them the
// entries carry "__class__" and "__version__" keys, which the refusal cases look up.
std::vector<vesk::state::Entry> sample_state() {
    Writer w("Thing", 2);
    w.scalar<std::uint64_t>("capacity", 4);
    // The last element is negative zero, so the round trip must keep the sign bit and not only a
    // value that compares equal.
    const float rows[6] = {1, 2, 3, 4, 5, -0.0f};
    w.values<float>("rows", std::span<const float>(rows), {3, 2});
    w.text("name", "ab");
    {
        // While this scope lives, keys get the "env." prefix; the messages below name the key
        // "env.x". The block ends it before take().
        auto scope = w.scope("env");
        w.scalar<double>("x", 0.5);
    }
    // take() is called on an rvalue, so the writer is not used after it.
    return std::move(w).take();
}

TEST(State, EveryValueComesBackAsWritten) {
    const auto entries = sample_state();
    // The views carry data pointers, so `entries` must outlive `views` and every reader built on
    // them.
    const std::vector<View> views = vesk::state::views_of(entries);
    EXPECT_EQ(vesk::state::state_class(views), "Thing");
    // The third argument is the newest version this reader accepts. Version 2 was written, 2 <= 3
    // passes, and version() reports the written 2.
    Reader r(views, "Thing", 3);
    EXPECT_EQ(r.version(), 2);
    EXPECT_EQ(r.scalar<std::uint64_t>("capacity"), 4u);
    EXPECT_EQ(r.shape<float>("rows", 2), (vesk::state::Shape{3, 2}));
    const auto rows = r.vector<float>("rows", {3, 2});
    // Equality cannot tell -0.0f from 0.0f, hence the sign-bit check on the next line.
    EXPECT_EQ(std::vector<float>(rows.begin(), rows.end()), (std::vector<float>{1, 2, 3, 4, 5, -0.0f}));
    EXPECT_TRUE(std::signbit(rows[5]));
    EXPECT_EQ(r.text("name"), "ab");
    {
        // The reader's scope mirrors the writer's, so "x" resolves to "env.x".
        auto scope = r.scope("env");
        EXPECT_EQ(r.scalar<double>("x"), 0.5);
    }
    // Every key has been read, so finish() has nothing left over to refuse.
    EXPECT_NO_THROW(r.finish());
}

// One case: spoil corrupts fresh views, and read drives the reader. A null read means the
// constructor itself must throw, with the given kind and exact message.
struct Refusal {
    const char* label;
    std::function<void(std::vector<View>&)> spoil;
    std::function<void(Reader&)> read;  // after construction; nothing when the constructor refuses
    StateError::Kind kind;
    const char* message;
};

// Reads every key of sample_state, so a case fails only on its own fault. The scope stays open
// until return.
void read_all(Reader& r) {
    (void)r.scalar<std::uint64_t>("capacity");
    (void)r.vector<float>("rows", {3, 2});
    (void)r.text("name");
    auto scope = r.scope("env");
    (void)r.scalar<double>("x");
}

// Returns null for an absent key; the cases look up only keys the sample state has.
View* find(std::vector<View>& views, const std::string& key) {
    for (View& v : views)
        if (v.key == key) return &v;
    return nullptr;
}

// These live at namespace scope so the version views pointed at them stay valid for the whole
// loop.
const std::int64_t kVersion3 = 3, kVersion0 = 0;
// 2^62. A shape of {kHuge, kHuge} has an element count that overflows std::size_t; the "huge" case
// expects a plain shape mismatch.
const std::uint64_t kHuge = std::uint64_t{1} << 62;

TEST(State, TheReaderRefusesEachFaultNamingTheKey) {
    const Refusal cases[] = {
        {"missing key", [](auto& v) { std::erase_if(v, [](const View& x) { return x.key == "env.x"; }); }, read_all,
         StateError::Kind::Value, "state is missing key 'env.x'"},
        {"extra key", [](auto& v) { v.push_back(View{"more", DType::U8, {}, v[0].data}); },
         [](Reader& r) {
             // Everything expected is read first, so the only leftover is the added key "more".
             read_all(r);
             // finish() is where a key nobody read is refused.
             r.finish();
         },
         StateError::Kind::Value, "state has unexpected key 'more' for a Thing"},
        {"twice", [](auto& v) { v.push_back(v[2]); }, nullptr, StateError::Kind::Value, "state has key 'capacity' twice"},
        {"dtype", [](auto& v) { find(v, "capacity")->dtype = DType::I64; }, read_all, StateError::Kind::Type,
         "state key 'capacity' has dtype int64, expected uint64"},
        {"dimensions", [](auto& v) { find(v, "capacity")->shape = {1}; }, read_all, StateError::Kind::Value,
         "state key 'capacity' has shape (1,), expected 0 dimensions"},
        {"shape", [](auto& v) { find(v, "rows")->shape = {2, 3}; }, read_all, StateError::Kind::Value,
         "state key 'rows' has shape (2, 3), expected (3, 2)"},
        {"empty", [](auto& v) { find(v, "rows")->shape = {0, 2}; }, read_all, StateError::Kind::Value,
         "state key 'rows' is an empty array of shape (0, 2), expected (3, 2)"},
        // A shape whose size overflows is a mismatch, never an allocation.
        {"huge", [](auto& v) { find(v, "rows")->shape = {3, 2}; },
         [](Reader& r) { (void)r.vector<float>("rows", {kHuge, kHuge}); }, StateError::Kind::Value,
         "state key 'rows' has shape (3, 2), expected (4611686018427387904, 4611686018427387904)"},
        {"class", [](auto& v) { find(v, "__class__")->shape = {2}; }, nullptr, StateError::Kind::Value,
         "state key '__class__' is 'Th', not 'Thing': the state belongs to another class"},
        {"class dtype", [](auto& v) { find(v, "__class__")->dtype = DType::U32; }, nullptr, StateError::Kind::Type,
         "state key '__class__' has dtype uint32, expected uint8"},
        {"newer", [](auto& v) { find(v, "__version__")->data = reinterpret_cast<const std::byte*>(&kVersion3); },
         nullptr, StateError::Kind::Value, "state key '__version__' is 3, newer than version 2 that this Thing reads"},
        {"version 0", [](auto& v) { find(v, "__version__")->data = reinterpret_cast<const std::byte*>(&kVersion0); },
         nullptr, StateError::Kind::Value, "state key '__version__' is 0, which no Thing wrote"},
    };
    // Entries are built once; each case takes fresh views, so one case's spoil never reaches the
    // next.
    const auto entries = sample_state();
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<View> views = vesk::state::views_of(entries);
        c.spoil(views);
        try {
            // Version 2 here is why the "newer" case, written as 3, is refused by the constructor.
            Reader r(views, "Thing", 2);
            // A case with a null read expects the constructor to throw, so reaching this line
            // means it accepted the state.
            ASSERT_TRUE(c.read) << "the constructor accepted the state";
            c.read(r);
            // Reached only when neither the constructor nor the read threw.
            FAIL() << "no refusal";
        } catch (const StateError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(State, AValueTheObjectRefusesNamesItsFullKey) {
    const auto entries = sample_state();
    const std::vector<View> views = vesk::state::views_of(entries);
    Reader r(views, "Thing", 2);
    // Keys named inside this scope are reported with the "env." prefix.
    auto scope = r.scope("env");
    try {
        // invalid() throws a StateError of kind Value whose message puts the full key in front of
        // the given text.
        r.invalid("x", "is too large");
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.kind(), StateError::Kind::Value);
        EXPECT_STREQ(e.what(), "state key 'env.x' is too large");
    }
}

// Trees rebuilt from saved leaves are the trees the pushes and updates built, node for node.
TEST(State, PriorityTreesRebuiltFromTheirLeavesMatchTheOnesUpdatesBuilt) {
    // Capacity 1, a power of two, and two sizes that are neither, so uneven trees are covered too.
    for (std::uint64_t capacity : {1u, 5u, 8u, 13u}) {
        auto built = vesk::buffer::PriorityTree::create(capacity).value();
        // The last slot stays unwritten, except in a tree of one.
        const std::uint64_t written = capacity > 1 ? capacity - 1 : 1;
        std::vector<double> leaves;
        for (std::uint64_t s = 0; s < written; ++s) {
            // Distinct positive priorities: s = 2 gives 0.1*4 + 0.3 = 0.7.
            built.update(s, 0.1 * static_cast<double>(s * s) + 0.3);
            // The stored leaf is read back instead of the value passed, so the rebuilt tree gets
            // exactly what the built one holds.
            leaves.push_back(built.leaf(s));
        }
        auto rebuilt = vesk::buffer::PriorityTree::from_leaves(capacity, leaves).value();
        ASSERT_EQ(rebuilt.sum_nodes().size(), built.sum_nodes().size());
        // memcmp compares bits, so every sum must be identical, not merely close. Element 0 is
        // left out of both comparisons.
        EXPECT_EQ(std::memcmp(rebuilt.sum_nodes().data() + 1, built.sum_nodes().data() + 1,
                              (built.sum_nodes().size() - 1) * sizeof(double)),
                  0)
            << capacity;
        EXPECT_EQ(std::memcmp(rebuilt.min_nodes().data() + 1, built.min_nodes().data() + 1,
                              (built.min_nodes().size() - 1) * sizeof(double)),
                  0)
            << capacity;
    }
}

}  // namespace
