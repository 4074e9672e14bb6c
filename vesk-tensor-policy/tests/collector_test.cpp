// The shared policy: flat weight exchange with its texts, the callables, poisoning, writes announced and
// claimed ahead of readers (those of other threads held back, the writing thread's own let through, and
// those of other threads let in while the write is withdrawn), and act and value running on other threads
// while weights are loaded.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/panic.hpp"
#include "panic_message.hpp"
#include "tensor_policy/collector.hpp"

namespace {

using namespace vesk::tensor_policy;
using namespace std::chrono_literals;

SharedPolicy make_shared(std::size_t obs_dim = 4, std::size_t n_actions = 2, std::size_t hidden = 8) {
    return SharedPolicy(std::move(TensorPolicy::create(obs_dim, n_actions, hidden, 3, 2.5e-4)).value());
}

// A stop request 10 s after it was made (none once released first): what cuts short a wait that never ends.
struct Watchdog {
    std::stop_source stop;
    std::jthread timer{[this](std::stop_token released) {
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable_any().wait_for(lock, released, 10s, [] { return false; });
        if (!released.stop_requested()) stop.request_stop();
    }};
    std::stop_token token() const { return stop.get_token(); }
};

TEST(SharedPolicy, FlatWeightsRoundTrip) {
    SharedPolicy p = make_shared();
    auto w = flatten_policy_weights(p);
    ASSERT_TRUE(w);
    ASSERT_EQ(w.value().size(), 251u);
    ASSERT_TRUE(load_policy_weights(p, w.value()));
    EXPECT_EQ(flatten_policy_weights(p).value(), w.value());
    // Positions follow the store: the critic's last bias is the last value.
    std::vector<float> marked = w.value();
    marked.back() = 123.0f;
    ASSERT_TRUE(load_policy_weights(p, marked));
    std::vector<float> obs(4, 0.0f);
    auto [act, value] = make_policy_fns(p, 4);
    std::vector<float> zero(251, 0.0f);
    zero.back() = 123.0f;
    ASSERT_TRUE(load_policy_weights(p, zero));
    EXPECT_EQ(value(obs), std::vector<double>{123.0});
}

// The layout's own test covers every wrong length; here one shows its refusal reaching the caller, with
// nothing written: 250 values would fill every tensor but the critic's last bias.
TEST(SharedPolicy, AWrongLengthIsRefusedWithTheLayoutsTextAndWritesNothing) {
    SharedPolicy p = make_shared();
    const std::vector<float> before = flatten_policy_weights(p).value();
    auto st = load_policy_weights(p, std::vector<float>(250, 7.0f));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "Shape mismatch: expected at least 251 elements, got 250 elements");
    EXPECT_EQ(flatten_policy_weights(p).value(), before);
}

TEST(SharedPolicy, CallablesCutRowsAndWidenLogProbs) {
    SharedPolicy p = make_shared();
    EXPECT_EQ(p.holders(), 1);
    auto [act, value] = make_policy_fns(p, 4);
    EXPECT_EQ(p.holders(), 3);
    ASSERT_TRUE(load_policy_weights(p, std::vector<float>(251, 0.0f)));
    std::vector<float> obs(8, 0.25f);
    auto [actions, log_probs] = act(obs);
    ASSERT_EQ(actions.size(), 2u);
    ASSERT_EQ(log_probs.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(actions[i] == 0.0f || actions[i] == 1.0f);
        EXPECT_EQ(log_probs[i], static_cast<double>(static_cast<float>(log_probs[i])));
        EXPECT_NEAR(log_probs[i], -std::log(2.0), 1e-6);
    }
    EXPECT_EQ(value(obs).size(), 2u);
    std::vector<float> six(6, 0.0f);
    EXPECT_EQ(
        vesk::panic_message([&] { (void)act(six); }),
        "policy act failed: Backend(\"Shape mismatch, got buffer of size 6 which is compatible with shape [1, 4]\")");
    EXPECT_EQ(
        vesk::panic_message([&] { (void)value(six); }),
        "policy value failed: Backend(\"Shape mismatch, got buffer of size 6 which is compatible with shape [1, 4]\")");
    auto zero_dim = make_policy_fns(p, 0);
    EXPECT_EQ(vesk::panic_message([&] { (void)zero_dim.first(obs); }), "attempt to divide by zero");
}

TEST(SharedPolicy, TheFusedCallableGivesWhatValueThenActGive) {
    SharedPolicy fused = make_shared(), separate = make_shared();
    ASSERT_TRUE(load_policy_weights(separate, flatten_policy_weights(fused).value()));
    auto act_value = make_act_value_fn(fused, 4);
    auto [act, value] = make_policy_fns(separate, 4);
    std::vector<float> obs(4 * 40);
    for (std::size_t i = 0; i < obs.size(); ++i) obs[i] = static_cast<float>(i % 7) * 0.3f - 1.0f;
    for (std::size_t rows : {3u, 40u}) {
        const std::span<const float> part(obs.data(), rows * 4);
        auto both = act_value(part);
        EXPECT_EQ(both.values, value(part));
        auto [actions, log_probs] = act(part);
        EXPECT_EQ(both.actions, actions);
        EXPECT_EQ(both.log_probs, log_probs);
    }
    std::vector<float> six(6, 0.0f);
    EXPECT_EQ(vesk::panic_message([&] { (void)act_value(six); }),
              "policy value failed: Backend(\"Shape mismatch, got buffer of size 6 which is compatible with "
              "shape [1, 4]\")");
}

TEST(SharedPolicy, PoisonedByAPanickingWriter) {
    SharedPolicy p = make_shared();
    auto [act, value] = make_policy_fns(p, 4);
    EXPECT_EQ(vesk::panic_message([&] { p.with_write([](TensorPolicy&) { vesk::panic("writer failed"); }); }),
              "writer failed");
    EXPECT_TRUE(p.poisoned());
    auto w = flatten_policy_weights(p);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(),
              "Backend error: Failed to acquire read lock: poisoned lock: another task failed inside");
    auto st = load_policy_weights(p, std::vector<float>(251));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(),
              "Backend error: Failed to acquire write lock: poisoned lock: another task failed inside");
    std::vector<float> obs(4, 0.0f);
    EXPECT_EQ(vesk::panic_message([&] { (void)act(obs); }),
              "policy lock poisoned: poisoned lock: another task failed inside");
}

TEST(SharedPolicy, AnAnnouncedWriteWaitsOutTheReaderInsideAndKeepsNewReadersOut) {
    SharedPolicy p = make_shared();
    std::atomic<bool> reading{false}, release{false}, second_read{false};
    std::thread reader([&] {
        p.with_read([&](const TensorPolicy&) {
            reading = true;
            while (!release) std::this_thread::yield();
        });
    });
    while (!reading) std::this_thread::yield();
    std::optional<PendingWrite> write(std::in_place, p);
    std::thread late_reader([&] { second_read = p.with_read([](const TensorPolicy&) {}); });
    EXPECT_FALSE(write->claim_for(20ms)) << "the claim waits for the reader inside";
    release = true;
    reader.join();
    ASSERT_TRUE(write->claim_for(30s));
    EXPECT_FALSE(second_read) << "a reader that came after the announcement waits for the write";
    EXPECT_TRUE(write->write([](TensorPolicy&) {}));
    write.reset();  // the claim ends, and the reader goes on
    late_reader.join();
    EXPECT_TRUE(second_read);
}

// Four threads read in a loop, so that one of them nearly always holds a read lock: a lock that lets readers
// in while a writer waits would keep the write waiting for as long as they loop.
TEST(SharedPolicy, ReadersInALoopLetAnAnnouncedWriteThroughAfterTheReadsInside) {
    SharedPolicy p = make_shared(4, 2, 64);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!done) {
                ASSERT_TRUE(flatten_policy_weights(p));
                ++reads;
            }
        });
    while (reads < 100) std::this_thread::yield();
    long during = 0;
    {
        PendingWrite write(p);
        const long announced_at = reads;
        write.claim();
        during = reads - announced_at;
        EXPECT_TRUE(write.write([](TensorPolicy&) {}));
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_LE(during, 4) << "only the reads inside at the announcement finish before the write";
}

// Code that runs on the writing thread between its announcement or claim and its write (a signal handler)
// reads and writes the policy without waiting for that thread. A wait that never ends would be cut short
// by the stop request after 10 s, and fail.
TEST(SharedPolicy, TheWritingThreadReadsAndWritesThroughItsOwnAnnouncementAndClaim) {
    SharedPolicy p = make_shared();
    const std::vector<float> before = flatten_policy_weights(p).value();
    std::vector<float> after = before;
    after[0] += 1.0f;
    Watchdog give_up;
    const auto read = [&] { return p.with_read([](const TensorPolicy&) {}, give_up.token()); };

    PendingWrite outer(p);
    EXPECT_EQ(read(), ReadOutcome::Done);
    {
        PendingWrite nested(p);
        EXPECT_TRUE(nested.claim_for(10s));
        ASSERT_TRUE(load_policy_weights(nested, after));
    }
    ASSERT_TRUE(outer.claim_for(10s));
    EXPECT_EQ(read(), ReadOutcome::Done);
    {
        PendingWrite nested(p);
        EXPECT_TRUE(nested.claim_for(0ns)) << "a claim taken again by its holder is granted at once";
        ASSERT_TRUE(load_policy_weights(nested, before));
    }
    // Still held by the outer write: another thread's reader waits, until a stop request ends its wait.
    std::stop_source stop;
    std::atomic<ReadOutcome> other{ReadOutcome::Done};
    std::thread other_reader([&] { other = p.with_read([](const TensorPolicy&) {}, stop.get_token()); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    other_reader.join();
    EXPECT_EQ(other, ReadOutcome::Stopped);
    ASSERT_TRUE(load_policy_weights(outer, after));
}

// A signal handler runs on the writing thread between the announcement and the write, and may wait for a
// reader of another thread (join it). With the write withdrawn meanwhile, that reader gets in; a wait that
// never ended would be cut short by the stop request after 10 s, and fail.
TEST(SharedPolicy, CodeRunWithTheWriteWithdrawnMayWaitForAReaderOfAnotherThread) {
    SharedPolicy p = make_shared();
    std::vector<float> after = flatten_policy_weights(p).value();
    after[0] += 1.0f;
    Watchdog give_up;
    std::optional<PendingWrite> write(std::in_place, p);
    std::atomic<ReadOutcome> read{ReadOutcome::Stopped};
    std::thread reader([&] { read = p.with_read([](const TensorPolicy&) {}, give_up.token()); });
    write->withdrawn([&] { reader.join(); });
    EXPECT_EQ(read, ReadOutcome::Done);
    // Announced again: a reader of another thread that comes now waits for the write.
    std::atomic<bool> second{false};
    std::thread late_reader([&] { second = p.with_read([](const TensorPolicy&) {}); });
    ASSERT_TRUE(write->claim_for(10s));
    ASSERT_TRUE(load_policy_weights(*write, after));
    EXPECT_FALSE(second);
    write.reset();
    late_reader.join();
    EXPECT_TRUE(second);
    EXPECT_EQ(flatten_policy_weights(p).value(), after);
}

TEST(SharedPolicy, ActAndValueOnOtherThreadsSeeWholeLoads) {
    // Two weight sets whose log-probabilities differ: all-zero (ln 1/2 everywhere) and one whose actor
    // bias makes action 1 certain. Each act call must see one set for all its rows.
    SharedPolicy p = make_shared();
    std::vector<float> uniform(251, 0.0f), certain(251, 0.0f);
    certain[32 + 8 + 64 + 8 + 16 + 1] = 100.0f;  // actor.layer_2.bias[1]
    ASSERT_TRUE(load_policy_weights(p, uniform));
    auto [act, value] = make_policy_fns(p, 4);
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, seen_uniform{0}, seen_certain{0};
    std::vector<float> obs(4 * 16, 0.5f);
    std::thread actor([&, act = act] {
        for (int i = 0; i < 3000; ++i) {
            auto [actions, log_probs] = act(obs);
            bool all_uniform = true, all_certain = true;
            for (std::size_t r = 0; r < actions.size(); ++r) {
                all_uniform &= std::fabs(log_probs[r] + std::log(2.0)) < 1e-6;
                all_certain &= actions[r] == 1.0f && log_probs[r] == 0.0;
            }
            if (all_uniform)
                ++seen_uniform;
            else if (all_certain)
                ++seen_certain;
            else
                ++mixed;
        }
        done = true;
    });
    std::thread valuer([&, value = value] {
        while (!done) EXPECT_EQ(value(obs), std::vector<double>(16, 0.0));
    });
    for (int i = 0; !done; ++i) {
        ASSERT_TRUE(load_policy_weights(p, i % 2 ? uniform : certain));
        auto w = flatten_policy_weights(p);
        ASSERT_TRUE(w.value() == uniform || w.value() == certain);
    }
    actor.join();
    valuer.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(seen_uniform + seen_certain, 3000);
}

}  // namespace
