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
    // Holds the batch between slices: a slice that runs out of time hands it back.
    std::optional<RolloutBatch> unsent(std::move(batch));
    return wait_interruptibly([&](std::chrono::nanoseconds slice) -> std::optional<Status> {
        auto result = pipeline::pipeline_send_for(pipeline, std::move(*unsent), slice);
        switch (result.status) {
            case SendStatus::Sent: return Status{};
            case SendStatus::TimedOut: unsent = std::move(result.unsent); return std::nullopt;
            default:  // every receiver is gone; the batch is dropped with `result`
                return Status{pipeline::pipeline_disconnected()};
        }
    });
}

Result<RolloutBatch> recv_interruptibly(const pipeline::Pipeline& pipeline) {
    return wait_interruptibly([&](std::chrono::nanoseconds slice) -> std::optional<Result<RolloutBatch>> {
        auto result = pipeline::pipeline_recv_for(pipeline, slice);
        switch (result.status) {
            case RecvStatus::Received: return std::move(*result.message);
            case RecvStatus::TimedOut: return std::nullopt;
            default:  // every sender is gone and nothing is queued
                return pipeline::pipeline_disconnected();
        }
    });
}

}  // namespace vesk::py
