// The core Pipeline's operations over its channel ends.
#include "pipeline/pipeline.hpp"

#include <utility>

#include "common/panic.hpp"

namespace vesk::pipeline {

// Forwards each Pipeline operation to the sending or receiving end of the one bounded channel
// built here. Blocking sends and receives that fail become the shared Buffer error from
// pipeline_disconnected; the non-blocking and timed calls hand back the channel's own results. A
// capacity of zero panics before any channel exists.
Pipeline pipeline_new(std::uint64_t capacity) {
    if (capacity == 0) panic("Pipeline capacity must be at least 1");
    auto [sender, receiver] = make_channel<RolloutBatch>(capacity);
    return Pipeline(std::move(sender), std::move(receiver));
}

CoreError pipeline_disconnected() { return CoreError::buffer("pipeline channel disconnected"); }

Status pipeline_send(const Pipeline& pipeline, RolloutBatch batch) {
    // A send that reports not sent means every receiver is gone; the batch goes out of scope with
    // the discarded result.
    if (pipeline.sender.send(std::move(batch)).sent()) return {};
    return pipeline_disconnected();
}

Result<RolloutBatch> pipeline_recv(const Pipeline& pipeline) {
    auto received = pipeline.receiver.recv();
    // Not received means every sender is gone and nothing is queued, so the disconnect error is
    // returned rather than an empty batch.
    if (received.received()) return std::move(*received.message);
    return pipeline_disconnected();
}

std::optional<RolloutBatch> pipeline_try_recv(const Pipeline& pipeline) {
    // An empty pipeline and a drained, disconnected one both give nothing here; the receive status
    // is discarded, so callers cannot tell them apart.
    return std::move(pipeline.receiver.try_recv().message);
}

std::uint64_t pipeline_len(const Pipeline& pipeline) { return pipeline.receiver.size(); }

bool pipeline_is_empty(const Pipeline& pipeline) { return pipeline.receiver.empty(); }

RecvResult<RolloutBatch> pipeline_recv_for(const Pipeline& pipeline, std::chrono::nanoseconds timeout) {
    return pipeline.receiver.recv_for(timeout);
}

RecvStatus pipeline_wait_for(const Pipeline& pipeline, std::chrono::nanoseconds timeout) {
    return pipeline.receiver.wait_for(timeout);
}

SendStatus pipeline_wait_room_for(const Pipeline& pipeline, std::chrono::nanoseconds timeout) {
    return pipeline.sender.wait_for(timeout);
}

SendResult<RolloutBatch> pipeline_try_send(const Pipeline& pipeline, RolloutBatch batch) {
    return pipeline.sender.try_send(std::move(batch));
}

SendResult<RolloutBatch> pipeline_try_send_owing_wake(const Pipeline& pipeline, RolloutBatch batch) {
    return pipeline.sender.try_send_owing_wake(std::move(batch));
}

OwedWake<RolloutBatch> pipeline_owed_wake(const Pipeline& pipeline) { return pipeline.sender.owed_wake(); }

std::optional<RolloutBatch> pipeline_take_back(const Pipeline& pipeline, std::uint64_t ticket) {
    return pipeline.sender.take_back(ticket);
}

void pipeline_pass_batch_on(const Pipeline& pipeline) { pipeline.receiver.pass_wake_up(); }

void pipeline_pass_room_on(const Pipeline& pipeline) { pipeline.sender.pass_wake_up(); }

}  // namespace vesk::pipeline
