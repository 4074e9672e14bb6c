// The batch operations every environment gets from the interface: step_into and reset_into written over
// step and reset, flattening into a caller's row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/env.hpp"
#include "panic_message.hpp"
#include "scripted_env.hpp"

namespace {

using vesk::env::Action;
using vesk::env::ActionRef;
using vesk_test::ScriptedEnv;

// Each step_into and reset_into overwrites all three row entries, so none of the -1 fill survives.
// With episode_len 2, the second step terminates.
TEST(EnvDefaults, StepIntoAndResetIntoFlattenIntoTheRow) {
    ScriptedEnv env(7, {.episode_len = 2});
    EXPECT_TRUE(env.check_step(Action::discrete(3)));
    std::vector<float> row(3, -1.0f);
    auto r = env.step_into(ActionRef::discrete(3), row);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().reward, 703.0);
    EXPECT_FALSE(r.value().terminated);
    EXPECT_EQ(row, (std::vector<float>{7, 1, 0}));
    r = env.step_into(ActionRef::discrete(0), row);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value().terminated);
    EXPECT_EQ(row, (std::vector<float>{7, 2, 0}));
    ASSERT_TRUE(env.reset_into(std::nullopt, row));
    EXPECT_EQ(row, (std::vector<float>{7, 0, 1}));
}

// Step 1 and every reset are scripted to fail. The errors come back as results, and the row keeps
// its fill of 5.0.
TEST(EnvDefaults, FailuresLeaveTheRowAlone) {
    ScriptedEnv env(1, {.fail_step = 1, .fail_resets = true});
    std::vector<float> row(3, 5.0f);
    auto r = env.step_into(ActionRef::discrete(0), row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Environment error: scripted failure of env 1");
    auto reset = env.reset_into(std::nullopt, row);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().display(), "Environment error: scripted reset failure");
    EXPECT_EQ(row, std::vector<float>(3, 5.0f));
}

// A width mismatch panics rather than returning an error result, and step_into and reset_into use
// the same text.
TEST(EnvDefaults, ObservationOfAnotherWidthPanics) {
    ScriptedEnv env(1, {.wide = true});
    std::vector<float> row(3);
    const std::string wider = "observation of 4 values does not fit a row of 3";
    EXPECT_EQ(vesk::panic_message([&] { (void)env.step_into(ActionRef::discrete(0), row); }), wider);
    EXPECT_EQ(vesk::panic_message([&] { (void)env.reset_into(std::nullopt, row); }), wider);
}

}  // namespace
