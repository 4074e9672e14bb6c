// The fork handlers: the fork generation (a counter the child handler advances) and the mutexes held across
// a fork, process-wide and per object; and the list of what inherited copies left behind.
#include "common/fork_generation.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "common/panic.hpp"

namespace vesk {
namespace {

std::atomic<std::uint64_t> fork_generation{0};

// A list that only grows, of the mutexes held across a fork.
struct HeldMutex {
    std::mutex* mutex;
    HeldMutex* next;
};
std::atomic<HeldMutex*> held{nullptr};
// The list as the prepare handler took it: a mutex registered during the fork is neither taken nor released.
HeldMutex* taken_at_fork = nullptr;

}  // namespace

// The lock of a ForkHeldMutex, in a slot of the registry: a word of three states (0 free, 1 held, 2 held
// and maybe waited for) whose waiters sleep on its futex (atomic wait). Not a pthread mutex: ThreadSanitizer's
// deadlock detector allows one thread 64 of those held at once, and the handlers hold every slot; it still
// sees the acquire and release orderings.
struct ForkHeldSlot {
    std::atomic<int> state{0};
    ForkHeldSlot* next_free = nullptr;

    void lock() noexcept {
        int seen = 0;
        if (state.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        if (seen != 2) seen = state.exchange(2, std::memory_order_acquire);
        while (seen != 0) {
            state.wait(2, std::memory_order_relaxed);
            seen = state.exchange(2, std::memory_order_acquire);
        }
    }
    bool try_lock() noexcept {
        int seen = 0;
        return state.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (state.exchange(0, std::memory_order_release) == 2) state.notify_one();
    }
};

namespace {

// The locks of live ForkHeldMutex objects, packed in chunks that are never freed, with a free list of
// slots threaded through them. The handlers lock and unlock every slot, live or free: packed, those writes
// after a fork touch a few pages, where locks inside their objects would copy one page each on both sides.
// Constant-initialised: usable by objects made during static initialisation. In the unnamed namespace, so
// every library that links this file has its own registry, as it has its own handlers: an inline static
// member of a class with a name outside would be one object shared by all the libraries loaded (a unique
// symbol), and each library's handler would wait for the lock another's had taken.
struct ForkHeldList {
    static constexpr std::size_t kChunkSlots = 256;
    struct Chunk {
        std::array<ForkHeldSlot, kChunkSlots> slots;
        Chunk* next = nullptr;
    };

    static inline std::mutex mutex;  // guards all below; held by the handlers across a fork
    static inline Chunk* chunks = nullptr;
    static inline ForkHeldSlot* free_slots = nullptr;
    static inline std::size_t count = 0;  // live slots

    static void take() {
        mutex.lock();
        for (Chunk* c = chunks; c; c = c->next)
            for (ForkHeldSlot& slot : c->slots) slot.lock();
    }
    static void release() {
        for (Chunk* c = chunks; c; c = c->next)
            for (ForkHeldSlot& slot : c->slots) slot.unlock();
        mutex.unlock();
    }

    static ForkHeldSlot* acquire() {
        std::lock_guard lock(mutex);
        if (!free_slots) {
            auto* chunk = new Chunk;
            for (ForkHeldSlot& slot : chunk->slots) slot.next_free = std::exchange(free_slots, &slot);
            chunk->next = std::exchange(chunks, chunk);
        }
        ForkHeldSlot* slot = std::exchange(free_slots, free_slots->next_free);
        ++count;
        return slot;
    }
    static void give_back(ForkHeldSlot* slot) {
        std::lock_guard lock(mutex);
        slot->next_free = std::exchange(free_slots, slot);
        --count;
    }
};

// The objects' mutexes first: their holders may take a process-wide one, never the other way round.
void take_held() {
    ForkHeldList::take();
    taken_at_fork = held.load(std::memory_order_acquire);
    for (HeldMutex* h = taken_at_fork; h; h = h->next) h->mutex->lock();
}

void release_held() {
    for (HeldMutex* h = taken_at_fork; h; h = h->next) h->mutex->unlock();
    ForkHeldList::release();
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

void hold_across_forks(std::mutex& m) {
    register_fork_handlers();
    auto* node = new HeldMutex{&m, held.load(std::memory_order_relaxed)};
    while (!held.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {}
}

ForkHeldMutex::ForkHeldMutex() : slot_((register_fork_handlers(), ForkHeldList::acquire())) {}

ForkHeldMutex::~ForkHeldMutex() { ForkHeldList::give_back(slot_); }

void ForkHeldMutex::lock() { slot_->lock(); }
bool ForkHeldMutex::try_lock() { return slot_->try_lock(); }
void ForkHeldMutex::unlock() { slot_->unlock(); }

std::size_t ForkHeldMutex::live_count() {
    std::lock_guard lock(ForkHeldList::mutex);
    return ForkHeldList::count;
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
