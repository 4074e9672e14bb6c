// Observations: flattening, views, and the broken invariant of viewing a dict observation as flat.
#include <gtest/gtest.h>

#include <vector>

#include "env/observation.hpp"
#include "panic_message.hpp"

namespace {

using vesk::env::Observation;

TEST(Observation, FlattenKeepsFlatValuesAndConcatenatesDictParts) {
    std::vector<float> values{1, 2};
    const float* storage = values.data();
    std::vector<float> flat = Observation::flat(std::move(values)).flatten();
    EXPECT_EQ(flat, (std::vector<float>{1, 2}));
    EXPECT_EQ(flat.data(), storage);  // moved, not copied

    EXPECT_EQ(Observation::dict({{"a", {1, 2}}, {"b", {3}}}).flatten(), (std::vector<float>{1, 2, 3}));
    // Parts are joined in the order given, not sorted by key.
    EXPECT_EQ(Observation::dict({{"b", {3}}, {"a", {1, 2}}}).flatten(), (std::vector<float>{3, 1, 2}));
    // An empty dict flattens to an empty vector.
    EXPECT_TRUE(Observation::dict({}).flatten().empty());
}

TEST(Observation, Views) {
    const Observation flat = Observation::flat({4, 5, 6});
    EXPECT_TRUE(flat.is_flat());
    ASSERT_EQ(flat.as_slice().size(), 3u);
    EXPECT_EQ(flat.as_slice()[2], 6.0f);
    ASSERT_TRUE(flat.try_as_slice().has_value());
    // try_as_slice views the same storage as as_slice.
    EXPECT_EQ(flat.try_as_slice()->data(), flat.as_slice().data());

    const Observation dict = Observation::dict({{"a", {1}}});
    EXPECT_FALSE(dict.is_flat());
    EXPECT_FALSE(dict.try_as_slice().has_value());
    // as_slice on a dict panics with this message, while try_as_slice returns an empty optional.
    EXPECT_EQ(vesk::panic_message([&] { (void)dict.as_slice(); }),
              "Observation::as_slice() called on Dict variant; use try_as_slice() or flatten() instead");
}

}  // namespace
