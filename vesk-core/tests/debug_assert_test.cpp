// Debug assertions: a panic naming the condition and message where checks are on, no evaluation where off.
#include <gtest/gtest.h>

#include <string>

#include "common/debug_assert.hpp"
#include "panic_message.hpp"

namespace {

TEST(DebugAssert, PanicsWithTheConditionAndMessageOnlyWhereEnabled) {
    int evaluated = 0;
    auto holds = [&](bool v) {
        ++evaluated;
        return v;
    };
    VESK_DEBUG_ASSERT(holds(true), "never shown");
#if defined(VESK_DEBUG_ASSERTS)
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(vesk::panic_message([&] { VESK_DEBUG_ASSERT(holds(false), "count " + std::to_string(3)); }),
              "debug assertion failed: holds(false): count 3");
    EXPECT_EQ(evaluated, 2);
#else
    VESK_DEBUG_ASSERT(holds(false), "count " + std::to_string(3));
    EXPECT_EQ(evaluated, 0);
#endif
}

}  // namespace
