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

namespace {

void look(const AfterLook& after_look) {
    check_signals();
    if (after_look) after_look();
}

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

}  // namespace

Status send_interruptibly(const pipeline::Pipeline& pipeline, RolloutBatch batch) {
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
        auto result = pipeline::pipeline_try_send(pipeline, std::move(batch));
        switch (result.status) {
            case SendStatus::Sent:
                undone_if_thrown(check_signals, [&] { pipeline::pipeline_take_back(pipeline, result.ticket); });
                return Status{};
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
        woken_for_room = true;
    }
}

Result<RolloutBatch> recv_interruptibly(const pipeline::Pipeline& pipeline, const AfterLook& after_look) {
    for (;;) {
        const RecvStatus status = wait_interruptibly(
            [&](std::chrono::nanoseconds slice) -> std::optional<RecvStatus> {
                const RecvStatus waited = pipeline::pipeline_wait_for(pipeline, slice);
                if (waited == RecvStatus::TimedOut) return std::nullopt;
                return waited;
            },
            [&] {
                if (after_look) after_look();
            });
        // A signal that arrived with the batch is handled while the batch is still queued; the wake-up that
        // brought this thread here then goes to another receiver.
        undone_if_thrown([&] { look(after_look); }, [&] { pipeline::pipeline_pass_batch_on(pipeline); });
        if (std::optional<RolloutBatch> batch = pipeline::pipeline_try_recv(pipeline)) return std::move(*batch);
        if (status == RecvStatus::Disconnected) return pipeline::pipeline_disconnected();
        // Another receiver took the batch first: wait again.
    }
}

std::optional<RolloutBatch> try_recv_after_signals(const pipeline::Pipeline& pipeline, const AfterLook& after_look) {
    look(after_look);
    return pipeline::pipeline_try_recv(pipeline);
}

}  // namespace vesk::py
