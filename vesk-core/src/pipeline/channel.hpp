// A bounded multi-producer multi-consumer channel: counted, cloneable sending and receiving ends over one
// mutex-guarded queue, with blocking, timed, stop-cancellable and non-blocking operations, and sends that may
// leave the wake-up of a receiver for later. A process forked while other threads used the channel gets it
// whole: the queue as it was between two operations, its lock free and condition variables of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/fork_generation.hpp"
#include "common/object_lock.hpp"
#include "common/panic.hpp"

namespace vesk::pipeline {

enum class SendStatus {
    Sent,          // queued at the tail
    Disconnected,  // every receiving end is gone: nothing sent now could ever be received
    TimedOut,      // the timeout passed while the channel stayed full
    Stopped,       // a stop was requested while the channel stayed full
    Full,          // try_send only: no room at this moment, but receivers remain
};

// Unless the message was sent, it comes back in `unsent`: a send that fails, times out or is stopped loses
// nothing. A message sent gets a ticket, with which its sender may take it back (Sender::take_back).
template <class T>
struct [[nodiscard]] SendResult {
    SendStatus status;
    std::optional<T> unsent;
    std::uint64_t ticket = 0;  // when sent
    bool wake_owed = false;    // when sent by try_send_owing_wake and no receiver was woken (OwedWake)

    bool sent() const { return status == SendStatus::Sent; }
};

enum class RecvStatus {
    Received,
    Disconnected,  // every sending end is gone and nothing is queued
    TimedOut,      // the timeout passed while the channel stayed empty
    Empty,         // try_recv only: nothing queued at this moment, but senders remain
};

template <class T>
struct [[nodiscard]] RecvResult {
    RecvStatus status;
    std::optional<T> message;  // present exactly when status == Received

    bool received() const { return status == RecvStatus::Received; }
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class OwedWake;

// The first part of a Receiver::wait_for, during which its receiver is prompt: it looks at the queue again by
// itself before this time has passed, so a sender may leave it to find a message without being woken. Not
// much shorter than the kernel's tick: a sleep whose timer comes before the next tick costs the wake-up that
// ends it some 20 us more on a virtual machine (the timer is set and cancelled through the host).
inline constexpr std::chrono::milliseconds kPromptWait{5};

// A new channel with room for `capacity` messages (at least 1, else a panic), and its first two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

namespace detail {

using Clock = std::chrono::steady_clock;

// The condition variables of a channel.
struct Signals {
    std::condition_variable_any not_full;   // senders wait here for room, or for the last receiver to go
    std::condition_variable_any not_empty;  // receivers wait here for a message, or for the last sender to go
};

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    // Invariants, under `mutex`: queue.size() <= capacity; queue.size() == pushed - popped, the message at
    // queue[i] having been sent with ticket popped + i; `senders` and `receivers` count the live ends of each
    // kind, and a count that has reached 0 never rises again (only an existing end can be cloned). Once
    // receivers == 0 the queue stays empty. The mutex is held across forks: it is held only for a few
    // moves of the queue, and a message's move or release must neither take another channel's lock nor make or
    // drop a channel.
    ObjectLock mutex;
    std::deque<T> queue;  // grows on demand: a huge capacity costs nothing until it is used
    const std::size_t capacity;
    std::uint64_t pushed = 0;  // messages sent, less those taken back
    std::uint64_t popped = 0;  // messages received or dropped with the last receiver
    std::size_t senders = 1;
    std::size_t receivers = 1;
    // Receivers of this process asleep waiting for a message: prompt ones (in the first kPromptWait of a
    // wait_for), and the others, which only a notification or their own deadline wakes.
    std::size_t prompt_receivers = 0;
    std::size_t patient_receivers = 0;

    // The condition variables, under `mutex` (locked() renews them in a forked child). Their waiters at a
    // fork do not exist in the child, yet the copies count them, and their internal locks may be held there
    // for good: the child's copy of the channel needs new ones. The old ones are kept, never destroyed. A
    // state is released by its last end's reset(), after a locked(): the ones it destroys are this process's.
    Signals& signals() { return *signals_; }

    // Takes the lock; in a process forked since the last call here, first replaces the condition variables.
    // Every notification follows a locked() of the same operation, so none reaches the old ones in a child.
    std::unique_lock<ObjectLock> locked() {
        std::unique_lock lock(mutex);
        if (generation_ != process_generation()) {
            generation_ = process_generation();
            keep_forever(std::exchange(signals_, std::make_unique<Signals>()));
            prompt_receivers = patient_receivers = 0;  // the parent's waiters
        }
        return lock;
    }

private:
    std::unique_ptr<Signals> signals_ = std::make_unique<Signals>();
    std::uint64_t generation_ = process_generation();  // the process the signals belong to
};

// now + timeout; a timeout too large for the clock means no deadline, one of zero or less the present.
inline std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds timeout) {
    const auto now = Clock::now();
    if (timeout <= Clock::duration::zero()) return now;
    if (timeout > Clock::time_point::max() - now) return std::nullopt;
    return now + timeout;
}

// Counts its owner among the waiting receivers of one kind while it lives; made and destroyed under the lock.
class Waiting {
public:
    explicit Waiting(std::size_t& count) : count_(count) { ++count_; }
    ~Waiting() { --count_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    std::size_t& count_;
};

// Sleeps on `cv` until ready() holds, the deadline passes or a stop is requested, re-checking ready() after
// every wake-up. A stop_token that cannot be stopped and an absent deadline leave only ready().
template <class Ready>
void wait(std::condition_variable_any& cv, std::unique_lock<ObjectLock>& lock,
          const std::optional<Clock::time_point>& deadline, const std::stop_token& stop, Ready ready) {
    if (deadline)
        cv.wait_until(lock, stop, *deadline, ready);
    else
        cv.wait(lock, stop, ready);
}

}  // namespace detail

// A sending end. Copying an end clones it (one more sender); moving leaves the source empty. When the last
// sending end goes, receivers waiting on an empty channel are woken and report Disconnected. The operations
// are const and may run on one end from any number of threads at once; using an empty end panics.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (!state_) return;
        auto lock = state_->locked();
        ++state_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this end now; the end is empty afterwards.
    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        detail::Signals* signals;
        bool last;
        {
            auto lock = state->locked();
            signals = &state->signals();
            last = --state->senders == 0;
        }
        if (last) signals->not_empty.notify_all();
    }

    // Waits while the channel is full. Sent, or Disconnected with the message handed back.
    SendResult<T> send(T message) const { return send_impl(std::move(message), std::nullopt, {}); }

    // As send, but a stop request through `stop` ends the wait for room: Stopped with the message handed
    // back. A stop requested earlier does not prevent a send that finds room at once.
    SendResult<T> send(T message, const std::stop_token& stop) const {
        return send_impl(std::move(message), std::nullopt, stop);
    }

    // As send, waiting at most `timeout` for room: TimedOut with the message handed back after that.
    SendResult<T> send_for(T message, std::chrono::nanoseconds timeout) const {
        return send_impl(std::move(message), detail::deadline_after(timeout), {});
    }

    // Waits as send_for does but sends nothing: Sent when there is room (another sender may still take it
    // first), Disconnected or TimedOut as send_for. For a caller that must check something between the wait
    // and the sending.
    SendStatus wait_for(std::chrono::nanoseconds timeout) const {
        auto& s = state();
        auto lock = s.locked();
        detail::wait(s.signals().not_full, lock, detail::deadline_after(timeout), {}, [&s] { return send_can_end(s); });
        if (s.receivers == 0) return SendStatus::Disconnected;
        return s.queue.size() < s.capacity ? SendStatus::Sent : SendStatus::TimedOut;
    }

    // Never waits: Sent, or Full or Disconnected with the message handed back.
    SendResult<T> try_send(T message) const { return try_push(std::move(message), false); }

    // As try_send, but when the receivers waiting for a message are all prompt (kPromptWait), none is woken:
    // each finds the message by itself soon, and `wake_owed` tells the caller it may wake one earlier with
    // owed_wake().pay(). For a sender that holds a lock which a woken receiver would need at once (a woken
    // thread that must wait for the lock again costs the host one more wake-up): it pays once it has
    // released that lock. A receiver in any other wait is woken as by try_send.
    SendResult<T> try_send_owing_wake(T message) const { return try_push(std::move(message), true); }

    // What pays a wake-up that try_send_owing_wake left owed, whenever the sender can.
    OwedWake<T> owed_wake() const {
        state();
        return OwedWake<T>(state_);
    }

    // The message sent with `ticket`, taken out of the queue, when it is still there and the newest (no
    // receiver has it, and nothing was sent after it); its room goes to a sender waiting for one. For a
    // sender that finds right after its send that its caller must not have sent after all. A ticket serves
    // one take_back, right after its send: once taken back, its number goes to the next message sent.
    std::optional<T> take_back(std::uint64_t ticket) const {
        auto& s = state();
        auto lock = s.locked();
        if (ticket + 1 != s.pushed || ticket < s.popped) return std::nullopt;
        std::optional<T> message(std::move(s.queue.back()));
        s.queue.pop_back();
        --s.pushed;
        detail::Signals& signals = s.signals();
        lock.unlock();
        signals.not_full.notify_one();
        return message;
    }

    // Wakes one sender waiting for room, if there is room: for a sender whose wait a wake-up ended (Sent
    // from wait_for) but that will not send, so that the room it was woken for goes to another.
    void pass_wake_up() const {
        auto& s = state();
        auto lock = s.locked();
        if (s.receivers == 0 || s.queue.size() == s.capacity) return;
        detail::Signals& signals = s.signals();
        lock.unlock();
        signals.not_full.notify_one();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    detail::ChannelState<T>& state() const {
        if (!state_) panic("send on an empty channel end");
        return *state_;
    }

    SendResult<T> send_impl(T message, const std::optional<detail::Clock::time_point>& deadline,
                            const std::stop_token& stop) const {
        auto& s = state();
        auto lock = s.locked();
        detail::wait(s.signals().not_full, lock, deadline, stop, [&s] { return send_can_end(s); });
        if (s.receivers == 0) return {SendStatus::Disconnected, std::move(message)};
        if (s.queue.size() < s.capacity) return push_back(s, lock, std::move(message), false);
        return {stop.stop_requested() ? SendStatus::Stopped : SendStatus::TimedOut, std::move(message)};
    }

    SendResult<T> try_push(T message, bool may_owe_wake) const {
        auto& s = state();
        auto lock = s.locked();
        if (s.receivers == 0) return {SendStatus::Disconnected, std::move(message)};
        if (s.queue.size() == s.capacity) return {SendStatus::Full, std::move(message)};
        return push_back(s, lock, std::move(message), may_owe_wake);
    }

    // A send stops waiting once there is room or no receiver is left.
    static bool send_can_end(const detail::ChannelState<T>& s) {
        return s.receivers == 0 || s.queue.size() < s.capacity;
    }

    // Queues a message on a channel with room and wakes one receiver waiting for a message, unless
    // `may_owe_wake` and only prompt receivers wait.
    static SendResult<T> push_back(detail::ChannelState<T>& s, std::unique_lock<ObjectLock>& lock, T message,
                                   bool may_owe_wake) {
        s.queue.push_back(std::move(message));
        const std::uint64_t ticket = s.pushed++;
        if (may_owe_wake && s.patient_receivers == 0)
            return {SendStatus::Sent, std::nullopt, ticket, s.prompt_receivers != 0};
        detail::Signals& signals = s.signals();
        lock.unlock();
        signals.not_empty.notify_one();
        return {SendStatus::Sent, std::nullopt, ticket};
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A receiving end. Copying an end clones it (one more receiver); moving leaves the source empty. When the
// last receiving end goes, the messages still queued are dropped and every waiting and later send fails with
// Disconnected. The operations are const and may run on one end from any number of threads at once; using an
// empty end panics.
template <class T>
class Receiver {
public:
    Receiver(const Receiver& other) : state_(other.state_) {
        if (!state_) return;
        auto lock = state_->locked();
        ++state_->receivers;
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { reset(); }

    // Drops this end now; the end is empty afterwards.
    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        // Nothing can receive what is queued any more: it goes now, destroyed outside the lock.
        std::deque<T> orphaned;
        detail::Signals* signals;
        {
            auto lock = state->locked();
            if (--state->receivers != 0) return;
            orphaned.swap(state->queue);
            state->popped = state->pushed;
            signals = &state->signals();
        }
        signals->not_full.notify_all();
    }

    // Waits while the channel is empty. Received, or Disconnected once every sender is gone and the queue
    // is drained (messages queued before the last sender went are still delivered).
    RecvResult<T> recv() const { return recv_impl(std::nullopt); }

    // As recv, waiting at most `timeout` for a message: TimedOut after that.
    RecvResult<T> recv_for(std::chrono::nanoseconds timeout) const {
        return recv_impl(detail::deadline_after(timeout));
    }

    // Waits as recv_for does but takes nothing: Received when a message is queued (another receiver may still
    // take it first), Disconnected or TimedOut as recv_for. For a caller that must check something between
    // the wait and the taking. For its first kPromptWait the receiver is prompt: it then looks at the queue
    // again at the end of that time, woken or not (Sender::try_send_owing_wake).
    RecvStatus wait_for(std::chrono::nanoseconds timeout) const {
        auto& s = state();
        auto lock = s.locked();
        const auto deadline = detail::deadline_after(timeout);
        const auto prompt_end = detail::deadline_after(kPromptWait);
        const auto ready = [&s] { return !s.queue.empty() || s.senders == 0; };
        const bool prompt_only = deadline && *deadline <= *prompt_end;
        {
            detail::Waiting waiting(s.prompt_receivers);
            detail::wait(s.signals().not_empty, lock, prompt_only ? deadline : prompt_end, {}, ready);
        }
        if (!prompt_only && !ready()) {
            detail::Waiting waiting(s.patient_receivers);
            detail::wait(s.signals().not_empty, lock, deadline, {}, ready);
        }
        if (!s.queue.empty()) return RecvStatus::Received;
        return s.senders == 0 ? RecvStatus::Disconnected : RecvStatus::TimedOut;
    }

    // Wakes one receiver waiting for a message, if one is queued: for a receiver whose wait a wake-up ended
    // (Received from wait_for) but that will not take the message, so that it goes to another.
    void pass_wake_up() const {
        auto& s = state();
        auto lock = s.locked();
        if (s.queue.empty()) return;
        detail::Signals& signals = s.signals();
        lock.unlock();
        signals.not_empty.notify_one();
    }

    // Never waits: Received, Empty, or Disconnected when every sender is gone and the queue is drained.
    RecvResult<T> try_recv() const {
        auto& s = state();
        auto lock = s.locked();
        if (!s.queue.empty()) return pop_front(s, lock);
        return {s.senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
    }

    // The number of messages queued at this moment.
    std::size_t size() const {
        auto& s = state();
        auto lock = s.locked();
        return s.queue.size();
    }
    bool empty() const { return size() == 0; }
    std::size_t capacity() const { return state().capacity; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    detail::ChannelState<T>& state() const {
        if (!state_) panic("receive on an empty channel end");
        return *state_;
    }

    RecvResult<T> recv_impl(const std::optional<detail::Clock::time_point>& deadline) const {
        auto& s = state();
        auto lock = s.locked();
        {
            detail::Waiting waiting(s.patient_receivers);
            detail::wait(s.signals().not_empty, lock, deadline, {},
                         [&s] { return !s.queue.empty() || s.senders == 0; });
        }
        if (!s.queue.empty()) return pop_front(s, lock);
        return {s.senders == 0 ? RecvStatus::Disconnected : RecvStatus::TimedOut, std::nullopt};
    }

    // Takes the head of a non-empty queue and wakes one sender waiting for room.
    static RecvResult<T> pop_front(detail::ChannelState<T>& s, std::unique_lock<ObjectLock>& lock) {
        RecvResult<T> result{RecvStatus::Received, std::move(s.queue.front())};
        s.queue.pop_front();
        ++s.popped;
        detail::Signals& signals = s.signals();
        lock.unlock();
        signals.not_full.notify_one();
        return result;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A wake-up that Sender::try_send_owing_wake left owed. It keeps neither an end nor the channel alive: paying
// it once the channel is gone does nothing.
template <class T>
class OwedWake {
public:
    // Wakes one receiver waiting for a message, if a message is queued.
    void pay() const {
        const auto state = state_.lock();
        if (!state) return;
        auto lock = state->locked();
        if (state->queue.empty()) return;
        detail::Signals& signals = state->signals();
        lock.unlock();
        signals.not_empty.notify_one();
    }

private:
    friend class Sender<T>;
    explicit OwedWake(const std::shared_ptr<detail::ChannelState<T>>& state) : state_(state) {}

    std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    if (capacity == 0) panic("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vesk::pipeline
