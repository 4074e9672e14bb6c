// The core Pipeline: batches pass in order without being copied, disconnection becomes the pipeline's
// Buffer error, slices of waiting and sends that cannot wait hand the batch back, and dropping the record
// releases waiting ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "panic_message.hpp"
#include "pipeline/pipeline.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::pipeline::Pipeline;
using vesk::pipeline::RecvStatus;
using vesk::pipeline::RolloutBatch;
using vesk::pipeline::SendStatus;
namespace pl = vesk::pipeline;

// A complete record of n_steps 2, n_envs 2, obs_dim 2, act_dim 1 whose values all derive from `tag`.
RolloutBatch tagged_batch(int tag) {
    // Every field is derived from the tag, so batches with different tags differ everywhere.
    const double t = tag;
    const float f = static_cast<float>(tag);
    return RolloutBatch{
        .observations = {f, f + 1, f + 2, f + 3, f + 4, f + 5, f + 6, f + 7},
        .actions = {f, -f, f, -f},
        .rewards = {t, t, t + 1, t + 1},
        .dones = {0.0, 0.0, 1.0, 0.0},
        .log_probs = {-t, -t, -t, -t},
        .values = {t / 2, t / 2, t / 4, t / 4},
        .advantages = {t, -t, t, -t},
        .returns = {t * 3, t * 3, t * 5, t * 5},
        .obs_dim = 2,
        .act_dim = 1,
        .n_steps = 2,
        .n_envs = 2,
    };
}

// Compares field by field, including the dimensions, so each mismatch is reported on its own.
void expect_batch(const RolloutBatch& got, const RolloutBatch& want) {
    EXPECT_EQ(got.observations, want.observations);
    EXPECT_EQ(got.actions, want.actions);
    EXPECT_EQ(got.rewards, want.rewards);
    EXPECT_EQ(got.dones, want.dones);
    EXPECT_EQ(got.log_probs, want.log_probs);
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(got.advantages, want.advantages);
    EXPECT_EQ(got.returns, want.returns);
    EXPECT_EQ(got.obs_dim, want.obs_dim);
    EXPECT_EQ(got.act_dim, want.act_dim);
    EXPECT_EQ(got.n_steps, want.n_steps);
    EXPECT_EQ(got.n_envs, want.n_envs);
}

TEST(Pipeline, ZeroCapacityPanics) {
    EXPECT_EQ(vesk::panic_message([] { (void)pl::pipeline_new(0); }), "Pipeline capacity must be at least 1");
}

// try_recv on an empty pipeline returns an empty optional without waiting.
TEST(Pipeline, NewPipelineIsEmpty) {
    Pipeline p = pl::pipeline_new(4);
    EXPECT_EQ(pl::pipeline_len(p), 0u);
    EXPECT_TRUE(pl::pipeline_is_empty(p));
    EXPECT_FALSE(pl::pipeline_try_recv(p).has_value());
}

TEST(Pipeline, BatchesArriveInOrderWithTheirVectorsMovedNotCopied) {
    Pipeline p = pl::pipeline_new(4);
    RolloutBatch a = tagged_batch(1);
    RolloutBatch b = tagged_batch(2);
    // A caller-built record may have per-step vectors of other lengths; they pass unchanged.
    b.dones = {1.0};
    b.values.clear();
    // Copied before b is moved, so that what was sent can still be compared.
    const RolloutBatch b_sent = b;
    // The data pointers are taken before the move. Finding them unchanged after receiving shows
    // that the buffers travelled through the queue rather than being copied.
    const float* a_observations = a.observations.data();
    const double* a_returns = a.returns.data();

    ASSERT_TRUE(pl::pipeline_send(p, std::move(a)).ok());
    ASSERT_TRUE(pl::pipeline_send(p, std::move(b)).ok());
    EXPECT_EQ(pl::pipeline_len(p), 2u);
    EXPECT_FALSE(pl::pipeline_is_empty(p));

    // Batches come out first in, first out: a before b.
    auto first = pl::pipeline_recv(p);
    ASSERT_TRUE(first.ok());
    expect_batch(first.value(), tagged_batch(1));
    EXPECT_EQ(first.value().observations.data(), a_observations);
    EXPECT_EQ(first.value().returns.data(), a_returns);

    auto second = pl::pipeline_try_recv(p);
    ASSERT_TRUE(second.has_value());
    expect_batch(*second, b_sent);
    EXPECT_TRUE(pl::pipeline_is_empty(p));
}

TEST(Pipeline, DisconnectionIsTheBufferError) {
    {
        Pipeline p = pl::pipeline_new(2);
        { auto gone = std::move(p.receiver); }
        // The receiver was moved into a temporary that is destroyed at its brace, so sending has
        // no one to receive.
        auto sent = pl::pipeline_send(p, tagged_batch(1));
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().display(), "Buffer error: pipeline channel disconnected");
    }
    {
        Pipeline p = pl::pipeline_new(2);
        ASSERT_TRUE(pl::pipeline_send(p, tagged_batch(5)).ok());
        { auto gone = std::move(p.sender); }
        // A batch queued before the sender was dropped is still delivered.
        auto queued = pl::pipeline_recv(p);
        ASSERT_TRUE(queued.ok()) << "a batch queued before the sender went is still delivered";
        expect_batch(queued.value(), tagged_batch(5));
        // Once that batch is drained, each receive form reports disconnection rather than waiting
        // or timing out.
        auto drained = pl::pipeline_recv(p);
        ASSERT_FALSE(drained.ok());
        EXPECT_EQ(drained.error().display(), "Buffer error: pipeline channel disconnected");
        EXPECT_FALSE(pl::pipeline_try_recv(p).has_value());
        EXPECT_EQ(pl::pipeline_recv_for(p, 1ms).status, RecvStatus::Disconnected);
    }
}

TEST(Pipeline, SlicesOfWaitingAndSendsThatCannotWaitHandTheBatchBackIntact) {
    // Capacity 1, so a single batch fills the pipeline.
    Pipeline p = pl::pipeline_new(1);
    EXPECT_EQ(pl::pipeline_recv_for(p, 1ms).status, RecvStatus::TimedOut);
    // While there is room, waiting for room reports Sent without taking a batch.
    EXPECT_EQ(pl::pipeline_wait_room_for(p, 1ms), SendStatus::Sent);
    ASSERT_TRUE(pl::pipeline_try_send(p, tagged_batch(1)).sent());
    EXPECT_EQ(pl::pipeline_wait_room_for(p, 1ms), SendStatus::TimedOut);

    RolloutBatch waiting = tagged_batch(2);
    const float* observations = waiting.observations.data();
    // try_send on a full pipeline does not wait. It returns Full and hands the batch back with the
    // same buffers, and the queue is left at one.
    auto refused = pl::pipeline_try_send(p, std::move(waiting));
    EXPECT_EQ(refused.status, SendStatus::Full);
    ASSERT_TRUE(refused.unsent.has_value());
    expect_batch(*refused.unsent, tagged_batch(2));
    EXPECT_EQ(refused.unsent->observations.data(), observations);
    EXPECT_EQ(pl::pipeline_len(p), 1u);

    // The batch that filled the pipeline is still the one received.
    auto received = pl::pipeline_recv_for(p, 1ms);
    ASSERT_TRUE(received.received());
    expect_batch(*received.message, tagged_batch(1));
}

TEST(Pipeline, ThreadsExchangeBatchesThroughASmallPipeline) {
    constexpr int batches = 200;
    // With capacity 2 and 200 batches, the producer must repeatedly wait for room.
    Pipeline p = pl::pipeline_new(2);
    std::thread producer([&p] {
        for (int i = 0; i < batches; ++i) ASSERT_TRUE(pl::pipeline_send(p, tagged_batch(i)).ok());
    });
    for (int i = 0; i < batches; ++i) {
        // Receive in bounded slices, as a caller that checks for interruptions between them does.
        auto r = pl::pipeline_recv_for(p, 100us);
        while (!r.received()) {
            // Only timeouts may interrupt the wait; any other status fails the test.
            ASSERT_EQ(r.status, RecvStatus::TimedOut);
            r = pl::pipeline_recv_for(p, 100us);
        }
        expect_batch(*r.message, tagged_batch(i));
    }
    // Joined before checking for emptiness, so that every send has finished.
    producer.join();
    EXPECT_TRUE(pl::pipeline_is_empty(p));
}

TEST(Pipeline, DroppingTheRecordReleasesEndsWaitingElsewhere) {
    std::optional<Pipeline> full(pl::pipeline_new(1));
    ASSERT_TRUE(pl::pipeline_send(*full, tagged_batch(1)).ok());
    std::optional<Pipeline> empty(pl::pipeline_new(1));

    SendStatus send_status = SendStatus::Sent;
    RecvStatus recv_status = RecvStatus::Received;
    // Each thread holds its own copy of one end. The other end it depends on is held only by the
    // record, so destroying the records must wake both threads with Disconnected.
    std::thread blocked_sender([tx = full->sender, &send_status] { send_status = tx.send(tagged_batch(2)).status; });
    std::thread blocked_receiver([rx = empty->receiver, &recv_status] { recv_status = rx.recv().status; });
    // Whether a thread starts waiting before or after the reset, the other end is gone by the time
    // it is checked, so the expected status is the same.
    full.reset();
    empty.reset();
    blocked_sender.join();
    blocked_receiver.join();
    EXPECT_EQ(send_status, SendStatus::Disconnected);
    EXPECT_EQ(recv_status, RecvStatus::Disconnected);
}

}  // namespace
