// The core Pipeline: both ends of one bounded channel of RolloutBatch records, and its operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/core_error.hpp"
#include "pipeline/channel.hpp"
#include "pipeline/rollout_batch.hpp"

namespace vesk::pipeline {

// Batches move in and out of the channel without being copied. The owner may give `sender` away (the
// collection thread then holds the only sending end); the operations below need the end they use.
struct Pipeline {
    Sender<RolloutBatch> sender;
    Receiver<RolloutBatch> receiver;

    Pipeline(Sender<RolloutBatch> tx, Receiver<RolloutBatch> rx) : sender(std::move(tx)), receiver(std::move(rx)) {}
    Pipeline(Pipeline&&) noexcept = default;
    // Copying would clone both ends and keep the channel connected behind the owner's back.
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    // The sending end goes first, then the receiving end (with the last one, every batch still queued).
    ~Pipeline() { sender.reset(); }
};

// A pipeline holding `capacity` batches; a capacity of 0 panics "Pipeline capacity must be at least 1".
Pipeline pipeline_new(std::uint64_t capacity);

// The error of a send with every receiver gone, or a receive with every sender gone and nothing queued:
// Buffer "pipeline channel disconnected".
CoreError pipeline_disconnected();

// Waits while the pipeline is full. When every receiving end is gone the batch is dropped and the result
// is pipeline_disconnected().
Status pipeline_send(const Pipeline& pipeline, RolloutBatch batch);

// Waits while the pipeline is empty; pipeline_disconnected() once every sender is gone and nothing is queued.
Result<RolloutBatch> pipeline_recv(const Pipeline& pipeline);

// A queued batch, or nothing when the pipeline is empty or disconnected and drained. Never waits.
std::optional<RolloutBatch> pipeline_try_recv(const Pipeline& pipeline);

std::uint64_t pipeline_len(const Pipeline& pipeline);
bool pipeline_is_empty(const Pipeline& pipeline);

// One bounded slice of a blocking receive, for a caller that must act between slices (check for signals)
// and then wait again.
RecvResult<RolloutBatch> pipeline_recv_for(const Pipeline& pipeline, std::chrono::nanoseconds timeout);
// A slice of waiting that takes nothing (Receiver::wait_for): Received once a batch is queued.
RecvStatus pipeline_wait_for(const Pipeline& pipeline, std::chrono::nanoseconds timeout);
// A slice of waiting that sends nothing (Sender::wait_for): Sent once there is room.
SendStatus pipeline_wait_room_for(const Pipeline& pipeline, std::chrono::nanoseconds timeout);
// A send that never waits (Sender::try_send): a full or disconnected pipeline hands the batch back.
SendResult<RolloutBatch> pipeline_try_send(const Pipeline& pipeline, RolloutBatch batch);
// As pipeline_try_send, leaving a receiver unwoken where all that wait are prompt (Sender::try_send_owing_wake);
// pipeline_owed_wake(pipeline).pay() wakes one later.
SendResult<RolloutBatch> pipeline_try_send_owing_wake(const Pipeline& pipeline, RolloutBatch batch);
OwedWake<RolloutBatch> pipeline_owed_wake(const Pipeline& pipeline);
// The batch just sent with `ticket`, taken back while it is the newest and no receiver has it
// (Sender::take_back).
std::optional<RolloutBatch> pipeline_take_back(const Pipeline& pipeline, std::uint64_t ticket);
// For a waiter that a wake-up reached but that gives up (pass_wake_up): another receiver is woken when a
// batch is queued, another sender when there is room.
void pipeline_pass_batch_on(const Pipeline& pipeline);
void pipeline_pass_room_on(const Pipeline& pipeline);

}  // namespace vesk::pipeline
