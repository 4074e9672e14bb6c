// Blocking pipeline sends and receives for binding bodies: they wait without the interpreter lock and stay
// interruptible by signals.
#pragma once

#include <functional>
#include <optional>

#include "common/core_error.hpp"
#include "pipeline/pipeline.hpp"

namespace vesk::py {

// Run after every look at signals, when given: a check of what a signal handler may have changed (that the
// process is still the one that owns the pipeline's other end). What it throws goes on as a handler's
// exception does.
using AfterLook = std::function<void()>;

// pipeline_send, called with the interpreter lock held: sends at once when there is room, else waits for room
// with the lock released, in slices, handling signals between them (wait_interruptibly). Signals are handled
// once more before every attempt to send and once after the batch went in (with the lock held, so no receiver
// in Python took it meanwhile): a send interrupted by a signal handler's exception has sent nothing, unless the
// handler let another thread receive the batch or send after it.
// The room a wait was woken for goes on to another sender when the look after it raises.
Status send_interruptibly(const pipeline::Pipeline& pipeline, pipeline::RolloutBatch batch);

// pipeline_recv, called with the interpreter lock held, waiting as send_interruptibly does. Signals are
// handled once more after a batch has arrived and before it is taken: a receive interrupted by a signal
// handler's exception has taken nothing from the pipeline, and another waiting receiver is woken for the batch.
Result<pipeline::RolloutBatch> recv_interruptibly(const pipeline::Pipeline& pipeline,
                                                  const AfterLook& after_look = nullptr);

// pipeline_try_recv after handling pending signals (the lock must be held): a signal handler's exception
// leaves the batch queued, where the interpreter would otherwise raise it just after the batch was taken.
std::optional<pipeline::RolloutBatch> try_recv_after_signals(const pipeline::Pipeline& pipeline,
                                                             const AfterLook& after_look = nullptr);

}  // namespace vesk::py
