// The fork handlers: the fork generation (a counter the child handler advances) and the locks held across a
// fork, objects' then process-wide ones; and the list of what inherited copies left behind.
#include "common/fork_generation.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "common/object_lock.hpp"
#include "common/panic.hpp"

namespace vesk {
namespace {

std::atomic<std::uint64_t> fork_generation{0};

// A list that only grows, of the process-wide locks held across a fork.
struct HeldMutex {
    std::mutex* mutex;
    HeldMutex* next;
};
std::atomic<HeldMutex*> held{nullptr};
// The list as the prepare handler took it: a mutex registered during the fork is neither taken nor released.
HeldMutex* taken_at_fork = nullptr;

// The objects' locks first: their holders may take a process-wide one, never the other way round.
void take_held() {
    detail::take_object_locks();
    taken_at_fork = held.load(std::memory_order_acquire);
    for (HeldMutex* h = taken_at_fork; h; h = h->next) h->mutex->lock();
}

void release_held() {
    for (HeldMutex* h = taken_at_fork; h; h = h->next) h->mutex->unlock();
    detail::release_object_locks();
}

void after_fork_in_child() {
    release_held();
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

int register_fork_handlers() {
    static const int error = pthread_atfork(take_held, release_held, after_fork_in_child);
    return error;
}

// When the library loads, before any thread can use what it guards: every fork from then on is seen.
[[maybe_unused]] const int registered_at_load = register_fork_handlers();

// The head of a list that only grows: every node stays reachable for the life of the process.
std::atomic<detail::KeptNode*> kept{nullptr};

}  // namespace

std::uint64_t process_generation(int* registration_error) {
    if (registration_error != nullptr) *registration_error = register_fork_handlers();
    return fork_generation.load(std::memory_order_relaxed);
}

void hold_process_lock_across_forks(std::mutex& m) {
    register_fork_handlers();
    auto* node = new HeldMutex{&m, held.load(std::memory_order_relaxed)};
    while (!held.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {}
}

ProcessOwner::ProcessOwner() : pid_(getpid()) {
    int error = 0;
    generation_ = process_generation(&error);
    if (error != 0) panic(std::string("cannot watch for forks: ") + std::strerror(error));
}

namespace detail {

void keep_node(KeptNode* node) {
    node->next = kept.load(std::memory_order_relaxed);
    while (!kept.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {}
}

}  // namespace detail
}  // namespace vesk
