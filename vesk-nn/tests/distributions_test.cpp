// Categorical sampling and log-probabilities: known answers and the NaN and infinity rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "nn/distributions.hpp"
#include "panic_message.hpp"

namespace {

using namespace vesk::nn;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Categorical, EqualLogitsKnownAnswers) {
    std::vector<float> x{0.0f, 0.0f};
    EXPECT_EQ(categorical_sample(x, 0.25f), 0u);
    EXPECT_EQ(categorical_sample(x, 0.5f), 1u);  // 0.5 < 0.5 fails at index 0
    // Two equal logits give each index probability 1/2, so both log-probabilities are ln 0.5
    // rounded to float32, compared exactly.
    EXPECT_EQ(categorical_log_prob(x, 0), -0.6931472f);
    EXPECT_EQ(categorical_log_prob(x, 1), -0.6931472f);
    std::vector<float> four(4, 3.5f);
    // Four equal logits give -ln 4 whatever their common value; this one is checked to within a
    // few ulps, not bit for bit.
    EXPECT_FLOAT_EQ(categorical_log_prob(four, 2), -std::log(4.0f));
}

TEST(Categorical, SingleLogitAndUEdges) {
    std::vector<float> one{-7.25f};
    // 0.99999994 is the largest float below 1, the highest uniform a row can be given, so these
    // cover both ends of the range.
    for (float u : {0.0f, 0.5f, 0.99999994f}) EXPECT_EQ(categorical_sample(one, u), 0u);
    EXPECT_EQ(categorical_log_prob(one, 0), 0.0f);

    // u = 0 picks the first index with probability above 0; -inf has none.
    std::vector<float> x{-kInf, 1.0f, 2.0f};
    EXPECT_EQ(categorical_sample(x, 0.0f), 1u);
    EXPECT_EQ(categorical_log_prob(x, 0), -kInf);
    // A u at or past the accumulated total gives the last index.
    std::vector<float> y{0.0f, 0.0f, 0.0f};
    EXPECT_EQ(categorical_sample(y, 0.99999994f), 2u);
}

TEST(Categorical, NaNAndInfinityRows) {
    std::vector<float> nan_row{1.0f, kNaN, 2.0f};
    // A NaN anywhere in the row sends every u to the last index and makes every log-probability
    // NaN, not only the NaN entry's.
    for (float u : {0.0f, 0.3f, 0.9f}) EXPECT_EQ(categorical_sample(nan_row, u), 2u);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(categorical_log_prob(nan_row, i)));
    std::vector<float> inf_row{0.0f, kInf};
    // A +inf logit takes the draw here even though the other entry is finite.
    EXPECT_EQ(categorical_sample(inf_row, 0.1f), 1u);
    std::vector<float> all_neg_inf{-kInf, -kInf};
    // With every logit -inf no index has probability above 0: the draw falls to the last index and
    // the log-probability is NaN.
    EXPECT_EQ(categorical_sample(all_neg_inf, 0.1f), 1u);
    EXPECT_TRUE(std::isnan(categorical_log_prob(all_neg_inf, 0)));
}

TEST(Categorical, ShiftInvarianceAndDrawAgreesWithSeparateCalls) {
    std::vector<float> x{0.3f, -1.2f, 2.0f, 0.7f};
    std::vector<float> shifted;
    for (float v : x) shifted.push_back(v + 5.0f);
    // Steps of 1/16 are exact in float, so the loop visits exactly sixteen values of u in [0, 1).
    for (float u = 0.0f; u < 1.0f; u += 0.0625f) {
        // Adding 5 to every logit must not move any draw.
        EXPECT_EQ(categorical_sample(x, u), categorical_sample(shifted, u));
        CategoricalDraw d = categorical_draw(x, u);
        EXPECT_EQ(d.index, categorical_sample(x, u));
        // categorical_draw must match the two separate calls bit for bit.
        EXPECT_EQ(d.log_prob, categorical_log_prob(x, d.index));
    }
    for (std::uint64_t i = 0; i < 4; ++i)
        EXPECT_NEAR(categorical_log_prob(x, i), categorical_log_prob(shifted, i), 1e-6);
}

TEST(Categorical, EmptyRowAndBadIndex) {
    // An empty row draws index 0 instead of panicking.
    EXPECT_EQ(categorical_sample({}, 0.5f), 0u);
    std::vector<float> x{0.0f, 1.0f};
    // An index equal to the row length panics with this exact message, length first, index second.
    EXPECT_EQ(vesk::panic_message([&] { (void)categorical_log_prob(x, 2); }),
              "index out of bounds: the len is 2 but the index is 2");
}

}  // namespace
