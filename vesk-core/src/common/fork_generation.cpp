// The fork generation (a counter that a pthread_atfork child handler advances) and the list of what inherited
// copies left behind.
#include "common/fork_generation.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "common/panic.hpp"

namespace vesk {
namespace {

std::atomic<std::uint64_t> fork_generation{0};

void count_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// The head of a list that only grows: every node stays reachable for the life of the process.
std::atomic<detail::KeptNode*> kept{nullptr};

}  // namespace

std::uint64_t process_generation(int* registration_error) {
    static const int registered = pthread_atfork(nullptr, nullptr, count_fork_in_child);
    if (registration_error != nullptr) *registration_error = registered;
    return fork_generation.load(std::memory_order_relaxed);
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
