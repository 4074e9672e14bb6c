// The lock of an object that comes and goes (the queue of a channel), which every fork finds free.
#pragma once

#include <cstddef>

namespace vesk {

// A mutex of an object, held across every fork while it lives: the fork handler takes every live one before
// a fork and releases them in parent and child after it, so a child finds each whole and free, whatever the
// parent's other threads were doing with it. Making and destroying one take one registry lock, which the
// handler also holds for the whole fork, so they are safe beside concurrent forks. A fork costs an
// uncontended lock and unlock of each live one, and a copy of each page that holds one: the locks are packed
// together, 16 bytes each, the most recently freed reused first. Destroyed ones cost a fork only what any
// memory the process keeps does: their slots stay for reuse, in pages of their own outside the C allocator's
// heap, where they would keep the free space of the objects that came and went in pieces.
// Rules for holders, which keep the handler from waiting for ever: hold it briefly and wait for nothing
// else while holding it (a condition variable's wait releases it), take no other object lock while holding
// it, never make or destroy one while holding one, and never fork while holding one. Process-wide locks
// (hold_process_lock_across_forks) may be taken while holding one: the handler takes those only after these.
struct ObjectLockSlot;

class ObjectLock {
public:
    ObjectLock();
    // Must not be held.
    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // The number of live ObjectLock objects in this process.
    static std::size_t live_count();
    // The number of locks the fork handler held across the latest fork seen in this process (in a child, the
    // fork that made it); 0 before any.
    static std::size_t held_at_last_fork();

private:
    ObjectLockSlot* slot_;  // the lock itself, in the registry's packed store
};

namespace detail {
// For the fork handlers (common/fork_generation.cpp) only: before a fork, take the registry and every live
// object lock; after it, in parent and child, release them. Hidden, so that each library's handlers take
// that library's own registry even where another library linking this file exports its names.
[[gnu::visibility("hidden")]] void take_object_locks() noexcept;
[[gnu::visibility("hidden")]] void release_object_locks();
}  // namespace detail

}  // namespace vesk
