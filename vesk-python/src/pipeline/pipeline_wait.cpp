// Pipeline sends and receives in bounded slices without the interpreter lock, with signal checks between.
#include "src/pipeline/pipeline_wait.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "src/frame/gil.hpp"

namespace vesk::py {

using pipeline::RecvStatus;
using pipeline::RolloutBatch;
using pipeline::SendStatus;

Status send_interruptibly(const pipeline::Pipeline& pipeline, RolloutBatch batch) {
    for (;;) {
        // Signals are handled before every attempt, and the attempt never waits: a send interrupted by a
        // signal handler's exception has sent nothing. The attempt runs without the interpreter lock, so a
        // receiver woken by it can take that lock at once.
        check_signals();
        auto result = without_gil([&] { return pipeline::pipeline_try_send(pipeline, std::move(batch)); });
        switch (result.status) {
            case SendStatus::Sent: return Status{};
            case SendStatus::Full: batch = std::move(*result.unsent); break;
            default: return pipeline::pipeline_disconnected();  // every receiver is gone; the batch is dropped
        }
        // Full: wait for room, then try again (another sender may take the room first).
        const SendStatus room = wait_interruptibly([&](std::chrono::nanoseconds slice) -> std::optional<SendStatus> {
            const SendStatus waited = pipeline::pipeline_wait_room_for(pipeline, slice);
            if (waited == SendStatus::TimedOut) return std::nullopt;
            return waited;
        });
        if (room == SendStatus::Disconnected) return pipeline::pipeline_disconnected();
    }
}

Result<RolloutBatch> recv_interruptibly(const pipeline::Pipeline& pipeline) {
    for (;;) {
        const RecvStatus status = wait_interruptibly([&](std::chrono::nanoseconds slice) -> std::optional<RecvStatus> {
            const RecvStatus waited = pipeline::pipeline_wait_for(pipeline, slice);
            if (waited == RecvStatus::TimedOut) return std::nullopt;
            return waited;
        });
        // A signal that arrived with the batch is handled while the batch is still queued.
        if (std::optional<RolloutBatch> batch = try_recv_after_signals(pipeline)) return std::move(*batch);
        if (status == RecvStatus::Disconnected) return pipeline::pipeline_disconnected();
        // Another receiver took the batch first: wait again.
    }
}

std::optional<RolloutBatch> try_recv_after_signals(const pipeline::Pipeline& pipeline) {
    check_signals();
    return pipeline::pipeline_try_recv(pipeline);
}

}  // namespace vesk::py
