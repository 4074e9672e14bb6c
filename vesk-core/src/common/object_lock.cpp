// The registry of live object locks, which the fork handlers take and release, and the lock itself.
#include "common/object_lock.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "common/fork_generation.hpp"

namespace vesk {

// The lock of an ObjectLock, in a slot of the registry: a word of three states (0 free, 1 held, 2 held and
// maybe waited for) whose waiters sleep on its futex (atomic wait). Not a pthread mutex: ThreadSanitizer's
// deadlock detector allows one thread 64 of those held at once, and the handlers hold every slot; it still
// sees the acquire and release orderings.
struct ObjectLockSlot {
    std::atomic<int> state{0};
    ObjectLockSlot* next_free = nullptr;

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

// The locks of live ObjectLock objects, packed in chunks that are never freed, with a free list of slots
// threaded through them. The handlers lock and unlock every slot, live or free: packed, those writes after a
// fork touch a few pages, where locks inside their objects would copy one page each on both sides.
// Constant-initialised: usable by objects made during static initialisation. In the unnamed namespace, so
// every library that links this file has its own registry, as it has its own handlers: an inline static
// member of a class with a name outside would be one object shared by all the libraries loaded (a unique
// symbol), and each library's handler would wait for the lock another's had taken.
struct Registry {
    static constexpr std::size_t kChunkSlots = 256;
    struct Chunk {
        std::array<ObjectLockSlot, kChunkSlots> slots;
        Chunk* next = nullptr;
    };

    static inline std::mutex mutex;  // guards all below; held by the handlers across a fork
    static inline Chunk* chunks = nullptr;
    static inline ObjectLockSlot* free_slots = nullptr;
    static inline std::size_t count = 0;  // live slots

    static void take() {
        mutex.lock();
        for (Chunk* c = chunks; c; c = c->next)
            for (ObjectLockSlot& slot : c->slots) slot.lock();
    }
    static void release() {
        for (Chunk* c = chunks; c; c = c->next)
            for (ObjectLockSlot& slot : c->slots) slot.unlock();
        mutex.unlock();
    }

    static ObjectLockSlot* acquire() {
        std::lock_guard lock(mutex);
        if (!free_slots) {
            auto* chunk = new Chunk;
            for (ObjectLockSlot& slot : chunk->slots) slot.next_free = std::exchange(free_slots, &slot);
            chunk->next = std::exchange(chunks, chunk);
        }
        ObjectLockSlot* slot = std::exchange(free_slots, free_slots->next_free);
        ++count;
        return slot;
    }
    static void give_back(ObjectLockSlot* slot) {
        std::lock_guard lock(mutex);
        slot->next_free = std::exchange(free_slots, slot);
        --count;
    }
};

// Registers the fork handlers, should a lock be made before the library's own registration at load (during
// static initialisation). pthread_atfork's error, if any, is ProcessOwner's to report.
void watch_forks() {
    int error = 0;
    process_generation(&error);
}

}  // namespace

namespace detail {

void take_object_locks() { Registry::take(); }
void release_object_locks() { Registry::release(); }

}  // namespace detail

ObjectLock::ObjectLock() : slot_((watch_forks(), Registry::acquire())) {}

ObjectLock::~ObjectLock() { Registry::give_back(slot_); }

void ObjectLock::lock() { slot_->lock(); }
bool ObjectLock::try_lock() { return slot_->try_lock(); }
void ObjectLock::unlock() { slot_->unlock(); }

std::size_t ObjectLock::live_count() {
    std::lock_guard lock(Registry::mutex);
    return Registry::count;
}

}  // namespace vesk
