// The lock of a shared policy: readers side by side, one writer at a time, and writers first, so that
// neither the collection thread nor readers looping on other threads can keep a writer waiting for long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace vesk::tensor_policy {

// A writer first announces itself; from then on no new reader enters, and the writer claims the lock once
// the readers inside have left and no other writer holds it. A claim may be taken in bounded slices and held
// for a while before the write (a caller that looks at signals between the wait and the write): its holder
// never waits again to write.
// Code that runs on the announcing or claiming thread between the wait and the write (a signal handler) may
// read and write through the lock: that thread's announcements never keep its own readers out, and a claim
// taken again by its holder is granted at once (held until the last release). Without this, such code would
// wait for ever for its own thread.
// Threads are told apart by this_thread_id(). The lock never calls out while holding its internal mutex.
class PolicyLock {
public:
    // How often a waiting reader looks again without being woken (see withdraw_quietly).
    static constexpr std::chrono::milliseconds kReaderPoll{1};

    // Enters as a reader, waiting while another thread's writer is announced or holds the lock. A stop
    // request through `stop` ends the wait: false, and the caller has not entered.
    bool lock_shared(const std::stop_token& stop = {});
    void unlock_shared();

    // Announces a writer of the calling thread; withdraw() or a claim ends the announcement.
    void announce();
    void withdraw();
    // Withdraws as withdraw() does, without waking the readers that wait: each sees it at its next look,
    // within kReaderPoll. For a writer that steps aside for a moment and announces itself again: a reader
    // waiting for it gets in only if the moment lasts, so most such moments let nobody in.
    void withdraw_quietly();
    // For an announced writer of the calling thread: waits at most `timeout` for the readers inside and any
    // other writer to leave, and then holds the lock (true, the announcement ended). False on timeout, still
    // announced. A thread that holds the lock is granted it again at once.
    bool claim_for(std::chrono::nanoseconds timeout);
    // As claim_for, without a time limit.
    void claim();
    // For an announced writer of the calling thread: waits at most `timeout` until it could claim the lock at
    // once (true), without claiming it, so it stays announced and other threads' readers stay out.
    bool wait_claimable_for(std::chrono::nanoseconds timeout);
    // Ends one claim of the calling thread.
    void release();

private:
    // Whether a reader of thread `self` would have to wait.
    bool readers_held_back(std::uint64_t self) const;
    // Whether a writer of thread `self` may take the claim now.
    bool claimable(std::uint64_t self) const { return holder_ == self || (holder_ == 0 && readers_ == 0); }
    // Turns the announcement of thread `self` into a claim; the mutex is held.
    void take_claim(std::uint64_t self);

    std::mutex mutex_;
    std::condition_variable_any changed_;  // any change that may let a reader or writer go on
    std::size_t readers_ = 0;
    std::uint64_t holder_ = 0;              // the thread holding the write claim, 0 when none
    std::size_t holds_ = 0;                 // how many claims that thread holds
    std::vector<std::uint64_t> announced_;  // one entry per announced writer not yet claiming
};

}  // namespace vesk::tensor_policy
