// Pipeline sends and receives in bounded slices without the interpreter lock, with signal checks between.
#include "src/pipeline/pipeline_wait.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::py {

using pipeline::RecvStatus;
using pipeline::RolloutBatch;
using pipeline::SendStatus;

namespace {

using Clock = std::chrono::steady_clock;

// A send followed this soon by a wait of the same thread on a pipeline counts as followed by it.
constexpr std::chrono::milliseconds kSoonAfterSending{1};

void look(const AfterLook& after_look) {
    check_signals();
    if (after_look) after_look();
}

// The wake-ups a thread's sends left owed, and whether it waits on a pipeline soon after sending, which pays
// them. Touched by its own thread only, and never with Python objects.
struct OwedWakes {
    std::vector<pipeline::OwedWake<RolloutBatch>> owed;
    Clock::time_point last_send{};
    bool waits_after_sending = false;

    void pay() {
        for (const auto& wake : owed) wake.pay();  // runs no Python code, so nothing is owed meanwhile
        owed.clear();
    }
    // A thread that ends pays what it still owes.
    ~OwedWakes() { pay(); }
};

thread_local OwedWakes t_wakes;

// At the start of a wait on a pipeline, with the interpreter lock held: whether the thread's next sends may
// leave their wake-ups owed.
void note_wait() { t_wakes.waits_after_sending = Clock::now() - t_wakes.last_send < kSoonAfterSending; }

// Runs a wait slice without the interpreter lock, after paying this thread's owed wake-ups: the receivers
// woken can take the lock at once.
template <class Slice>
auto paying_first(Slice&& slice) {
    return [slice = std::forward<Slice>(slice)](std::chrono::nanoseconds timeout) {
        if (!t_wakes.owed.empty()) t_wakes.pay();
        return slice(timeout);
    };
}

}  // namespace

namespace detail {

SendStatus wait_for_room(const pipeline::Pipeline& pipeline) {
    note_wait();
    return wait_interruptibly(paying_first([&](std::chrono::nanoseconds slice) -> std::optional<SendStatus> {
        const SendStatus waited = pipeline::pipeline_wait_room_for(pipeline, slice);
        if (waited == SendStatus::TimedOut) return std::nullopt;
        return waited;
    }));
}

pipeline::SendResult<RolloutBatch> try_send(const pipeline::Pipeline& pipeline, RolloutBatch batch) {
    auto result = t_wakes.waits_after_sending ? pipeline::pipeline_try_send_owing_wake(pipeline, std::move(batch))
                                              : pipeline::pipeline_try_send(pipeline, std::move(batch));
    if (result.sent()) t_wakes.last_send = Clock::now();
    if (result.wake_owed) t_wakes.owed.push_back(pipeline::pipeline_owed_wake(pipeline));
    return result;
}

}  // namespace detail

Status send_interruptibly(const pipeline::Pipeline& pipeline, RolloutBatch batch) {
    return detail::send_then_look(pipeline, std::move(batch), check_signals);
}

Result<RolloutBatch> recv_interruptibly(const pipeline::Pipeline& pipeline, const AfterLook& after_look) {
    note_wait();
    for (;;) {
        const RecvStatus status =
            wait_interruptibly(paying_first([&](std::chrono::nanoseconds slice) -> std::optional<RecvStatus> {
                                   const RecvStatus waited = pipeline::pipeline_wait_for(pipeline, slice);
                                   if (waited == RecvStatus::TimedOut) return std::nullopt;
                                   return waited;
                               }),
                               [&] {
                                   if (after_look) after_look();
                               });
        // A signal that arrived with the batch is handled while the batch is still queued; the wake-up that
        // brought this thread here then goes to another receiver.
        detail::undone_if_thrown([&] { look(after_look); }, [&] { pipeline::pipeline_pass_batch_on(pipeline); });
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
