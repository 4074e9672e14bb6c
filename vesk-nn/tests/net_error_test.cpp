// NetError texts and the shape text.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "nn/net_error.hpp"

namespace {

using vesk::nn::NetError;

TEST(NetError, DisplayTexts) {
    // display prefixes each kind with its own label; shape_mismatch joins its two parts with ",
    // got ".
    EXPECT_EQ(NetError::shape_mismatch("2D [batch, obs_dim]", "[12]").display(),
              "Shape mismatch: expected 2D [batch, obs_dim], got [12]");
    // A backend message is passed through verbatim, even when its text reads like a shape error.
    EXPECT_EQ(
        NetError::backend("Shape mismatch, got buffer of size 10 which is compatible with shape [3, 3]").display(),
        "Backend error: Shape mismatch, got buffer of size 10 which is compatible with shape [3, 3]");
    EXPECT_EQ(NetError::device("x").display(), "Device error: x");
    EXPECT_EQ(NetError::serialization("x").display(), "Serialization error: x");
    EXPECT_EQ(NetError::not_supported("x").display(), "Not supported: x");
}

TEST(NetError, DebugQuotesAndEscapes) {
    // debug quotes the text and escapes quote, backslash and newline, each with a backslash.
    EXPECT_EQ(NetError::backend("a \"b\"\\\n").debug(), "Backend(\"a \\\"b\\\"\\\\\\n\")");
    // The shape-mismatch form names both of its fields.
    EXPECT_EQ(NetError::shape_mismatch("251 total elements", "252 elements").debug(),
              "ShapeMismatch { expected: \"251 total elements\", got: \"252 elements\" }");
    EXPECT_EQ(NetError::not_supported(std::string("\x01", 1)).debug(), "NotSupported(\"\\u{1}\")");
}

TEST(NetError, ShapeText) {
    std::array<std::uint64_t, 2> s{3, 4};
    EXPECT_EQ(vesk::nn::shape_text(s), "[3, 4]");
    // An empty shape gives a pair of brackets with nothing between.
    EXPECT_EQ(vesk::nn::shape_text({}), "[]");
    std::array<std::uint64_t, 1> one{12};
    EXPECT_EQ(vesk::nn::shape_text(one), "[12]");
}

}  // namespace
