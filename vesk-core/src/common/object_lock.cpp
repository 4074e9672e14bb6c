// The registry of live object locks, which the fork handlers take and release, and the lock itself.
#include "common/object_lock.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "common/debug_assert.hpp"
#include "common/fork_generation.hpp"

namespace vesk {

// The lock of an ObjectLock, in a slot of the registry: a word of three states (0 free, 1 held, 2 held and
// maybe waited for) whose waiters sleep on its futex (atomic wait). Not a pthread mutex: ThreadSanitizer's
// deadlock detector allows one thread 64 of those held at once, and the handlers hold every live slot; it
// still sees the acquire and release orderings.
struct ObjectLockSlot {
    std::atomic<int> state{0};
    std::size_t position = 0;  // the slot's index in the registry's table, under the registry's lock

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
static_assert(sizeof(ObjectLockSlot) == 16, "object_lock.hpp states the size");

namespace {

// The slots, made 256 at a time in chunks that are never freed (an unlock's wake-up may reach a slot after
// its object is gone: a spurious wake-up for whoever has the slot next), and a table of every slot made whose
// first `live` entries are the slots in use, so the handlers lock and unlock those alone. Packed, their
// writes after a fork touch few pages, where locks inside their objects would copy one page each on both
// sides. Constant-initialised and never destroyed: usable by objects made during static initialisation and
// destroyed during static destruction.
// In the unnamed namespace, so every library that links this file has its own registry, as it has its own
// handlers: an inline static member of a class with a name outside would be one object shared by all the
// libraries loaded (a unique symbol), and each library's handler would wait for the lock another's had taken.
struct Registry {
    static constexpr std::size_t kChunkSlots = 256;
    using Chunk = std::array<ObjectLockSlot, kChunkSlots>;

    static inline std::mutex mutex;  // guards all below; held by the handlers across a fork
    // Invariants: (*table)[i]->position == i for every i; the slots of live ObjectLocks are the first `live`.
    static inline std::vector<ObjectLockSlot*>* table = nullptr;
    static inline std::size_t live = 0;
    static inline std::size_t held_at_fork = 0;  // the slots the handler held across the latest fork

    // A panic here ends the process (noexcept): it must not unwind through fork().
    static void take() noexcept {
        mutex.lock();
        VESK_DEBUG_ASSERT(live_in_place(), "a live slot of the object-lock registry is out of place");
        held_at_fork = live;
        for (std::size_t i = 0; i < held_at_fork; ++i) (*table)[i]->lock();
    }
    static void release() {
        for (std::size_t i = 0; i < held_at_fork; ++i) (*table)[i]->unlock();
        mutex.unlock();
    }

    // A chunk in pages of its own, outside the C allocator's heap. Chunks are never freed: one placed among
    // the allocations of objects that come and go would split the heap's free space for good, and a forked
    // child's first allocation would then walk those pieces, copying a page for each (some 4 ms after
    // 200,000 channels lived together and went).
    static Chunk* new_chunk() {
        void* pages = mmap(nullptr, sizeof(Chunk), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        return new (pages) Chunk;
    }

    // The invariants, for one slot and for the live range, as debug builds check them under the lock: each
    // time a slot moves, for the slots moved, and at each fork, for every slot the handler takes. A slot out
    // of place leaves a live lock beyond the live range, which a fork would not take, or puts one slot in the
    // range twice, which the handler would wait for while holding it.
    static bool in_place(const ObjectLockSlot* slot) {
        return slot->position < table->size() && (*table)[slot->position] == slot;
    }
    static bool live_in_place() {
        for (std::size_t i = 0; i < live; ++i)
            if ((*table)[i]->position != i) return false;
        return true;
    }

    static ObjectLockSlot* acquire() {
        std::lock_guard lock(mutex);
        if (!table) table = new std::vector<ObjectLockSlot*>;
        if (live == table->size()) {
            Chunk* chunk = new_chunk();
            for (ObjectLockSlot& slot : *chunk) {
                slot.position = table->size();
                table->push_back(&slot);
            }
        }
        ObjectLockSlot* slot = (*table)[live++];
        VESK_DEBUG_ASSERT(slot->position == live - 1, "the slot handed out is out of place");
        return slot;
    }
    // Moves the last live slot into `slot`'s place, and `slot` to the head of the free ones.
    static void give_back(ObjectLockSlot* slot) {
        std::lock_guard lock(mutex);
        VESK_DEBUG_ASSERT(in_place(slot) && slot->position < live,
                          "the slot given back is not a live one in its place");
        ObjectLockSlot* last = (*table)[--live];
        (*table)[slot->position] = last;
        last->position = slot->position;
        (*table)[live] = slot;
        slot->position = live;
        VESK_DEBUG_ASSERT(in_place(last) && in_place(slot), "a slot moved out of place");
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

void take_object_locks() noexcept { Registry::take(); }
void release_object_locks() { Registry::release(); }

}  // namespace detail

ObjectLock::ObjectLock() : slot_((watch_forks(), Registry::acquire())) {}

ObjectLock::~ObjectLock() { Registry::give_back(slot_); }

void ObjectLock::lock() { slot_->lock(); }
bool ObjectLock::try_lock() { return slot_->try_lock(); }
void ObjectLock::unlock() { slot_->unlock(); }

std::size_t ObjectLock::live_count() {
    std::lock_guard lock(Registry::mutex);
    return Registry::live;
}

std::size_t ObjectLock::held_at_last_fork() {
    std::lock_guard lock(Registry::mutex);
    return Registry::held_at_fork;
}

}  // namespace vesk
