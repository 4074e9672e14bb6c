// The fork handlers and what they keep: the fork generation, which tells the process that made an object from
// a child forked from it later; process-wide locks that a fork never leaves held (the handlers take object
// locks, common/object_lock.hpp, before these); ProcessOwner; and keep_forever, for what such a child
// inherited but must not release.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <utility>

namespace vesk {

// A number that changes in every child forked after this library was loaded and nowhere else, so a value
// recorded earlier differs from the current one exactly in a process other than the recorder. One relaxed
// load, cheap enough for every call that checks it. The fork handlers are registered when the library
// loads, or by an earlier call (during static initialisation) that asks for `registration_error`, which
// receives pthread_atfork's error.
std::uint64_t process_generation(int* registration_error = nullptr);

// Whether this process is a child forked (at any depth) from a process that had this library loaded. Such a
// child runs only the thread that forked; whatever the parent's other threads were doing at the fork is
// frozen there as they left it.
inline bool forked_after_load() { return process_generation() != 0; }

// Holds the process-wide lock `m` across every later fork(): a handler takes it before the fork and releases
// it in parent and child after, so a child never inherits it held by a thread that does not exist there, nor
// the state it guards half-changed. For a mutex that lives until the process ends and whose holders neither
// wait for anything nor take another such mutex while holding it (the handler takes them in no particular
// order). Register it before a thread can use it: when the library loads. An object that comes and goes
// has an ObjectLock instead (common/object_lock.hpp).
void hold_process_lock_across_forks(std::mutex& m);

// The process an object was made in. In a child forked later, a copy of the object sees made_here() false:
// the threads it names do not exist there, and the locks it shares with them may stay held for good.
class ProcessOwner {
public:
    // The calling process. Panics when the fork handlers could not be registered.
    ProcessOwner();
    bool made_here() const { return generation_ == process_generation(); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    std::uint64_t generation_;
};

namespace detail {
struct KeptNode {
    KeptNode* next = nullptr;
};
void keep_node(KeptNode* node);
}  // namespace detail

// Keeps `value` until the process ends without ever releasing it: for what a forked child inherited and
// must neither join, unlock nor destroy (the handle of a thread that does not exist in the child, whose
// pthread_t a thread started there later may reuse; a lock or condition variable that thread may have held
// or waited on at the fork). Reachable from a global, so a leak checker does not report it. Lock-free.
template <class T>
void keep_forever(T value) {
    struct Node : detail::KeptNode {
        explicit Node(T&& v) : value(std::move(v)) {}
        T value;
    };
    detail::keep_node(new Node(std::move(value)));
}

}  // namespace vesk
