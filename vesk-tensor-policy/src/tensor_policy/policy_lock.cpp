// The shared policy's writer-first lock.
#include "tensor_policy/policy_lock.hpp"

#include <algorithm>

#include "common/panic.hpp"
#include "common/thread_id.hpp"

namespace vesk::tensor_policy {

// While a claim is held, only the holder's own thread may read. Otherwise any announcement from
// another thread holds readers back. Example: with A and B announced, a reader on A waits because
// of B's entry, and a reader on B waits because of A's.
bool PolicyLock::readers_held_back(std::uint64_t self) const {
    if (holder_ != 0) return holder_ != self;
    return std::any_of(announced_.begin(), announced_.end(), [self](std::uint64_t t) { return t != self; });
}

bool PolicyLock::lock_shared(const std::stop_token& stop) {
    const std::uint64_t self = this_thread_id();
    std::unique_lock lock(mutex_);
    // Each wait ends after kReaderPoll even without a notify, because withdraw_quietly wakes
    // nobody. A false result loops again unless a stop was requested, in which case the reader
    // leaves without entering.
    while (!changed_.wait_for(lock, stop, kReaderPoll, [&] { return !readers_held_back(self); }))
        if (stop.stop_requested()) return false;
    ++readers_;
    return true;
}

// Only the last reader to leave notifies, since only readers_ reaching 0 can make a writer's claim
// possible. The notify happens after the mutex is released.
void PolicyLock::unlock_shared() {
    {
        std::lock_guard lock(mutex_);
        if (--readers_ != 0) return;
    }
    changed_.notify_all();
}

// Each call adds its own entry, so one thread may be announced more than once. Each withdraw or
// claim removes exactly one entry.
void PolicyLock::announce() {
    std::lock_guard lock(mutex_);
    announced_.push_back(this_thread_id());
}

// Unlike withdraw_quietly, this wakes waiting readers at once so they recheck without waiting out
// kReaderPoll.
void PolicyLock::withdraw() {
    withdraw_quietly();
    changed_.notify_all();
}

void PolicyLock::withdraw_quietly() {
    std::lock_guard lock(mutex_);
    const auto it = std::find(announced_.begin(), announced_.end(), this_thread_id());
    // A withdraw with no matching entry would mean the calls are out of balance, which is a broken
    // invariant.
    if (it == announced_.end()) panic("withdrawing a writer that was never announced");
    announced_.erase(it);
}

// The announcement becomes the claim. holds_ counts nested claims by the same thread, so that only
// the last release frees the lock.
void PolicyLock::take_claim(std::uint64_t self) {
    const auto mine = std::find(announced_.begin(), announced_.end(), self);
    if (mine == announced_.end()) panic("claiming the lock for a writer that was never announced");
    announced_.erase(mine);
    holder_ = self;
    ++holds_;
}

// The holder's own readers cannot be inside while it claims again: they run on its thread.
bool PolicyLock::claim_for(std::chrono::nanoseconds timeout) {
    const std::uint64_t self = this_thread_id();
    std::unique_lock lock(mutex_);
    // claimable grants the holder's own thread at once. Other threads wait for readers_ to reach
    // 0. On timeout the announcement stays in place.
    if (!changed_.wait_for(lock, timeout, [&] { return claimable(self); })) return false;
    take_claim(self);
    return true;
}

bool PolicyLock::wait_claimable_for(std::chrono::nanoseconds timeout) {
    const std::uint64_t self = this_thread_id();
    std::unique_lock lock(mutex_);
    // Nothing is changed here. A later claim_for(0ns) still rechecks, because the holder's own
    // thread may have entered as a reader in the meantime.
    return changed_.wait_for(lock, timeout, [&] { return claimable(self); });
}

void PolicyLock::claim() {
    const std::uint64_t self = this_thread_id();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return claimable(self); });
    take_claim(self);
}

// Releasing from a thread that does not hold the claim panics. With two nested claims, the first
// release only brings holds_ to 1; the second clears holder_ and wakes everyone.
void PolicyLock::release() {
    {
        std::lock_guard lock(mutex_);
        if (holder_ != this_thread_id()) panic("releasing a write claim this thread does not hold");
        if (--holds_ != 0) return;
        holder_ = 0;
    }
    changed_.notify_all();
}

}  // namespace vesk::tensor_policy
