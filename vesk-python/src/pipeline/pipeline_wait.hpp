// Blocking pipeline sends and receives for binding bodies: they wait without the interpreter lock and stay
// interruptible by signals.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "common/core_error.hpp"
#include "pipeline/pipeline.hpp"
#include "src/frame/gil.hpp"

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
// A receiver that began to wait a moment ago may be woken only when this thread next waits (detail::try_send).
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

namespace detail {

// Runs f(); when it throws, runs undo() first and lets the exception go on.
template <class F, class Undo>
void undone_if_thrown(F&& f, Undo&& undo) {
    try {
        std::forward<F>(f)();
    } catch (...) {
        std::forward<Undo>(undo)();
        throw;
    }
}

// Waits for room as send_interruptibly does (the lock must be held): Sent once there is room, or Disconnected.
pipeline::SendStatus wait_for_room(const pipeline::Pipeline& pipeline);

// pipeline_try_send for a send of this thread. When the thread waits on a pipeline soon after its sends, a
// receiver that began to wait a moment ago is not woken (pipeline_try_send_owing_wake): the thread wakes it
// at the start of its next wait, once it has released the interpreter lock (woken now, the receiver would
// only wait for that lock), or at its end; otherwise the receiver finds the batch by itself within a moment.
pipeline::SendResult<pipeline::RolloutBatch> try_send(const pipeline::Pipeline& pipeline, pipeline::RolloutBatch batch);

// send_interruptibly with `look_after_push()` as its look once the batch is in: the module's send passes
// check_signals. A test extension passes a look that raises or receives exactly there, which a signal cannot
// be made to do.
template <class LookAfterPush>
Status send_then_look(const pipeline::Pipeline& pipeline, pipeline::RolloutBatch batch,
                      LookAfterPush&& look_after_push) {
    bool woken_for_room = false;
    for (;;) {
        // Signals are handled before every attempt, and the attempt never waits. It keeps the interpreter
        // lock, and receivers in Python take batches only while holding that lock: after the push, signals
        // are handled once more, and a handler's exception takes the batch back from the queue, where no
        // receiver can have taken it (but one the handler let run meanwhile). Pushed without the lock, the
        // batch could be taken while this thread waited to take the lock back, and a signal arriving
        // meanwhile would raise after the send had taken effect.
        undone_if_thrown(check_signals, [&] {
            if (woken_for_room) pipeline::pipeline_pass_room_on(pipeline);
        });
        auto result = try_send(pipeline, std::move(batch));
        switch (result.status) {
            case pipeline::SendStatus::Sent:
                undone_if_thrown(look_after_push, [&] { pipeline::pipeline_take_back(pipeline, result.ticket); });
                return Status{};
            case pipeline::SendStatus::Full: batch = std::move(*result.unsent); break;
            default: return pipeline::pipeline_disconnected();  // every receiver is gone; the batch is dropped
        }
        // Full: wait for room, then try again (another sender may take the room first).
        if (wait_for_room(pipeline) == pipeline::SendStatus::Disconnected) return pipeline::pipeline_disconnected();
        woken_for_room = true;
    }
}

}  // namespace detail

}  // namespace vesk::py
