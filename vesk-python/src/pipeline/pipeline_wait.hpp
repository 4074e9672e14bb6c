// Blocking pipeline sends and receives for binding bodies: they wait without the interpreter lock and stay
// interruptible by signals.
#pragma once

#include <optional>

#include "common/core_error.hpp"
#include "pipeline/pipeline.hpp"

namespace vesk::py {

// pipeline_send, called with the interpreter lock held: sends at once when there is room, else waits for room
// with the lock released, in slices, handling signals between them (wait_interruptibly). Signals are handled
// once more before every attempt to send, so a send interrupted by a signal handler's exception
// (KeyboardInterrupt) has sent nothing, and the batch is dropped.
Status send_interruptibly(const pipeline::Pipeline& pipeline, pipeline::RolloutBatch batch);

// pipeline_recv, called with the interpreter lock held, waiting as send_interruptibly does. Signals are
// handled once more after a batch has arrived and before it is taken: a receive interrupted by a signal
// handler's exception has taken nothing from the pipeline.
Result<pipeline::RolloutBatch> recv_interruptibly(const pipeline::Pipeline& pipeline);

// pipeline_try_recv after handling pending signals (the lock must be held): a signal handler's exception
// leaves the batch queued, where the interpreter would otherwise raise it just after the batch was taken.
std::optional<pipeline::RolloutBatch> try_recv_after_signals(const pipeline::Pipeline& pipeline);

}  // namespace vesk::py
